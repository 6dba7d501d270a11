// The form's pictures, drawn by the control: the toolbar pairs
// "Function_Up_<n>" and "Function_Down_<n>" (n = 1..16), the bar headers
// "PREVIEW" and "COLOR", the cover "YTCOVER", the colour scale and the
// background of the form.
#pragma once

#include <QPixmap>
#include <QString>

namespace control {

QPixmap FormPicture(const QString& name);

}  // namespace control

// The tool's only window: two paths chosen with a file dialog and a button
// that appends the first file to the second.
#pragma once

#include <QWidget>

#include "merge.h"
#include "ui_unit1.h"

class QFileDialog;
class QLineEdit;

class TForm1 : public QWidget, private Ui::Form1 {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);

    // The text the user is shown after a merge of source onto target.
    static QString mergeMessage(fileweld::MergeStatus status, const QString& source, const QString& target);

private slots:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();

private:
    void browseInto(QLineEdit* edit);
    void showMessage(const QString& text);

    // Shared by both browse buttons, so that the second starts in the folder
    // of the first.
    QFileDialog* OpenDialog1;
};

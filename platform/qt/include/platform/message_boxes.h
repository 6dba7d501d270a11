// The message boxes of the libraries (platform::dialog) shown as Qt message
// boxes, modal, on the GUI thread of the running application; a library
// thread that shows one waits until the user has closed it.
#pragma once

namespace platform::qt {

// Installs the Qt presenter for this process. Call once a QApplication exists.
void installMessageBoxes();

}  // namespace platform::qt

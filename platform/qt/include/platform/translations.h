// The toolkit's own texts (file dialogs, the standard buttons of message
// boxes and dialogs) in the language of the programs' interface, Chinese.
#pragma once

namespace platform::qt {

// Loads Qt's own Chinese translations (qtbase_zh_CN from the toolkit's
// translations folder) into the running application, as Qt applications do.
// False, with a line on standard error, when they are not installed: the
// toolkit's texts then stay English. Call once a QApplication exists.
bool installToolkitTranslations();

}  // namespace platform::qt

/*
 * Installs a translator for Qt's own texts, parented to the application so that it lives as long
 * as the application.
 */
#include "platform/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>

namespace platform::qt {

bool installToolkitTranslations() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // Owned by the application, which keeps using it until it ends.
    auto* translator = new QTranslator(app);
    // A translator that loads but cannot be installed is deleted too, so none is left half set up.
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder) || !QCoreApplication::installTranslator(translator)) {
        delete translator;
        std::fprintf(stderr, "Qt's Chinese translations (qtbase_zh_CN) are not in %s: the toolkit's dialogs stay English\n",
                     qPrintable(folder));
        return false;
    }
    return true;
}

}  // namespace platform::qt

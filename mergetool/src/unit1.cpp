/*
 * Implements the merge window. The two browse buttons fill the path boxes through one shared file
 * dialog. The merge button passes both paths in file-system encoding to fileweld::mergeFiles and
 * shows a modal box whose text mergeMessage builds from the status returned. The close button
 * closes the window.
 */
#include "unit1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

namespace {

// QFile::encodeName gives the bytes Qt uses for file names, so paths with non-ASCII characters
// reach the system calls in mergeFiles as the file system stores them.
std::string nativePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

// The dialog is a child of the form, so Qt deletes it with the window. ExistingFile lets only an
// existing file be chosen, and the object name lets the tests find the dialog.
TForm1::TForm1(QWidget* parent) : QWidget(parent), OpenDialog1(new QFileDialog(this)) {
    setupUi(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
}

// Every MergeStatus has a case; the final return is reached only by a value outside the
// enumeration. For example, Failed with target "/b" gives two lines, the second naming /b as
// unchanged. An empty path leaves only the spaces around it.
QString TForm1::mergeMessage(fileweld::MergeStatus status, const QString& source, const QString& target) {
    using fileweld::MergeStatus;
    switch (status) {
    case MergeStatus::Merged:
        return QStringLiteral("合并成功");
    case MergeStatus::SourceMissing:
        return QStringLiteral("文件   ") + source + QStringLiteral("   不存在。");
    case MergeStatus::TargetMissing:
        return QStringLiteral("文件   ") + target + QStringLiteral("   不存在。");
    case MergeStatus::SourceOpenFailed:
        return QStringLiteral("打开文件  ") + source + QStringLiteral("   失败。");
    case MergeStatus::SourceSizeUnknown:
        return QStringLiteral("文件   ") + source + QStringLiteral("   大小无法读取。");
    case MergeStatus::SourceTooLarge:
        return QStringLiteral("文件   ") + source + QStringLiteral("   太大。");
    case MergeStatus::TargetOpenFailed:
        return QStringLiteral("打开文件  ") + target + QStringLiteral("   失败。");
    case MergeStatus::Failed:
        return QStringLiteral("合并失败\n文件   ") + target + QStringLiteral("   未被改变。");
    case MergeStatus::TargetNotRestored:
        return QStringLiteral("合并失败\n文件   ") + target + QStringLiteral("   无法恢复原状。");
    }
    return QStringLiteral("合并失败");
}

void TForm1::Button1Click() { close(); }

void TForm1::Button2Click() { browseInto(Edit1); }

void TForm1::Button3Click() { browseInto(Edit2); }

void TForm1::Button4Click() {
    const QString source = Edit1->text();
    const QString target = Edit2->text();
    // The message names the paths as shown in the boxes, not the encoded bytes given to the merge.
    showMessage(mergeMessage(fileweld::mergeFiles(nativePath(source), nativePath(target)), source, target));
}

void TForm1::browseInto(QLineEdit* edit) {
    // A cancelled dialog, or one with no selected file, leaves the box as it was.
    if (OpenDialog1->exec() != QDialog::Accepted) return;
    const QStringList files = OpenDialog1->selectedFiles();
    if (!files.isEmpty()) edit->setText(QDir::toNativeSeparators(files.first()));
}

void TForm1::showMessage(const QString& text) {
    // Modal, titled with the application name, and returns only when OK is pressed; the object
    // name lets the tests find the box.
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(), text, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("MergeMessage"));
    box.exec();
}

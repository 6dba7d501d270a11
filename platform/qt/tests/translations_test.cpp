// The toolkit's own dialogs speak the interface's language once the
// programs' start-up has loaded Qt's translations.
#include "platform/translations.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

QString CancelOfMessageBox() {
    QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Ok | QMessageBox::Cancel);
    return box.button(QMessageBox::Cancel)->text();
}

// The texts of the toolkit's own save dialog: its buttons and labels.
QStringList FileDialogTexts() {
    QFileDialog dialog(nullptr, "t");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    QStringList texts;
    for (auto* box : dialog.findChildren<QDialogButtonBox*>())
        for (auto* b : box->buttons()) texts << b->text();
    for (auto* label : dialog.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(ToolkitTranslations, MessageBoxAndFileDialogSpeakChinese) {
    // Before: the toolkit's English.
    EXPECT_EQ(CancelOfMessageBox(), "Cancel");
    EXPECT_TRUE(FileDialogTexts().contains("&Save")) << FileDialogTexts().join('|').toStdString();

    ASSERT_TRUE(platform::qt::installToolkitTranslations());
    EXPECT_EQ(CancelOfMessageBox(), QStringLiteral("取消"));
    const QStringList texts = FileDialogTexts();
    EXPECT_TRUE(texts.contains(QStringLiteral("保存(&S)"))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("取消"))) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.contains("&Save")) << texts.join('|').toStdString();
}

}  // namespace

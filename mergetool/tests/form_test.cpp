// The window driven headless: paths chosen through the real file dialog, the
// merge button pressed, and the text of each message box read back.
#include "unit1.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRawFont>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

// Readable failures: QString printed as its text.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace fs = std::filesystem;
using fileweld::MergeStatus;

namespace {

std::string makeTempDir() {
    std::string templ = (fs::temp_directory_path() / "fileweld-form-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so each fixture gets a fresh
    // folder of its own.
    return ::mkdtemp(templ.data());
}

std::string randomBytes(std::size_t size, unsigned seed) {
    // A fixed seed makes the bytes repeatable, and seeds 1 and 2 give source and target different
    // contents.
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    return data;
}

void writeFile(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A missing file gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Clicks `button` and, from inside the modal loop it starts, hands the modal
// window to `answer`, which must close it.
void clickAndAnswer(QPushButton* button, const std::function<void(QWidget*)>& answer) {
    bool answered = false;
    // Posted before the click, the timer fires inside the modal loop that the click starts. At
    // that point the modal widget exists and the lambda can answer it.
    QTimer::singleShot(0, button, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // ASSERT returns only from the lambda; the missing answer is then reported at the EXPECT
        // below.
        ASSERT_NE(modal, nullptr) << "no modal window opened";
        answer(modal);
        answered = true;
    });
    // Returns only after the modal window closes; an answer that leaves it open blocks here.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(answered);
}

// Each test gets a fresh folder holding a 3000-byte source and a 700-byte target with different
// random bytes, and a shown form. The folder is removed afterwards.
class FormTest : public testing::Test {
protected:
    void SetUp() override {
        form_.show();
        source_ = dir_ / "source.bin";
        target_ = dir_ / "target.bin";
        writeFile(source_, randomBytes(3000, 1));
        writeFile(target_, randomBytes(700, 2));
    }
    void TearDown() override { fs::remove_all(dir_); }

    template <typename T>
    T* control(const char* name) {
        // Controls are found by object name, which the UI design gives them.
        T* found = form_.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Browses with the given button; an empty path cancels the dialog.
    void browse(const char* button, const fs::path& path) {
        clickAndAnswer(control<QPushButton>(button), [&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->objectName(), "OpenDialog1");
            // The default filter of QFileDialog, so every file can be chosen.
            EXPECT_EQ(dialog->nameFilters(), QStringList{"All Files (*)"});  // no filter
            if (path.empty()) {
                dialog->reject();
                return;
            }
            // Typed into the file name box, as a user would; selectFile()
            // leaves the box alone while it has the focus.
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            ASSERT_NE(name, nullptr);
            name->setText(q(path));
            // Invoked by name, as the dialog's own Open button triggers accept.
            QMetaObject::invokeMethod(dialog, "accept");  // as the dialog's Open button does
        });
    }

    void chooseBoth(const fs::path& source, const fs::path& target) {
        // Button2 fills Edit1 (the source) and Button3 fills Edit2 (the target).
        browse("Button2", source);
        browse("Button3", target);
    }

    // Presses the merge button and returns the text of the message shown.
    QString merge() {
        QString text;
        clickAndAnswer(control<QPushButton>("Button4"), [&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr);
            text = box->text();
            // Closing the box ends the modal loop, so the click inside clickAndAnswer returns.
            box->button(QMessageBox::Ok)->click();
        });
        return text;
    }

    // Declared before the paths, so the folder exists before SetUp builds them from it.
    fs::path dir_ = makeTempDir();
    fs::path source_;
    fs::path target_;
    TForm1 form_;
};

TEST_F(FormTest, KeepsTheDesignAndItsChineseTextsRender) {
    EXPECT_EQ(form_.objectName(), "Form1");
    EXPECT_EQ(form_.windowTitle(), "Form1");
    EXPECT_EQ(form_.size(), QSize(524, 196));
    const std::pair<const char*, QString> texts[] = {
        {"Label1", QStringLiteral("把文件：")}, {"Label2", QStringLiteral("合并到：")},
        {"Button2", QStringLiteral("浏览")},   {"Button3", QStringLiteral("浏览")},
        {"Button4", QStringLiteral("开始合并")}, {"Button1", QStringLiteral("关闭")},
    };
    // Every shown text is collected so the font check below covers all its characters.
    QString all;
    for (const auto& [name, text] : texts) {
        QWidget* w = control<QWidget>(name);
        ASSERT_NE(w, nullptr);
        const QString shown = w->property("text").toString();
        EXPECT_EQ(shown, text) << name;
        all += shown;
    }
    EXPECT_TRUE(control<QLineEdit>("Edit1")->isReadOnly());
    EXPECT_TRUE(control<QLineEdit>("Edit2")->isReadOnly());

    // Some installed font must hold every Han character the window shows, or
    // the user sees empty boxes.
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    ASSERT_FALSE(families.isEmpty()) << "no Simplified Chinese font installed";
    // Passes when any one Simplified Chinese family supports every collected character, not just
    // some family for each character.
    const bool covered = std::any_of(families.begin(), families.end(), [&](const QString& family) {
        const QRawFont raw = QRawFont::fromFont(QFont(family), QFontDatabase::SimplifiedChinese);
        return std::all_of(all.begin(), all.end(), [&](QChar c) { return raw.supportsCharacter(c); });
    });
    EXPECT_TRUE(covered);
}

TEST_F(FormTest, BrowseFillsThePathsAndCancelKeepsThem) {
    chooseBoth(source_, target_);
    EXPECT_EQ(control<QLineEdit>("Edit1")->text(), q(source_));
    EXPECT_EQ(control<QLineEdit>("Edit2")->text(), q(target_));
    browse("Button2", {});
    browse("Button3", {});
    EXPECT_EQ(control<QLineEdit>("Edit1")->text(), q(source_));
    EXPECT_EQ(control<QLineEdit>("Edit2")->text(), q(target_));
}

// The merge leaves both paths in place, so a second press appends the source again: target-before
// + source + source.
TEST_F(FormTest, MergesAndSaysSo) {
    const std::string expected = readFile(target_) + readFile(source_);
    chooseBoth(source_, target_);
    EXPECT_EQ(merge(), QStringLiteral("合并成功"));
    EXPECT_TRUE(readFile(target_) == expected);
    // The paths stay for another merge.
    EXPECT_EQ(merge(), QStringLiteral("合并成功"));
    EXPECT_TRUE(readFile(target_) == expected + readFile(source_));
}

TEST_F(FormTest, RefusalsNameTheFile) {
    const QString src = q(source_);
    const QString tgt = q(target_);
    const std::string targetBefore = readFile(target_);
    struct Step {
        const char* what;
        std::function<void()> arrange;  // after both paths are chosen
        QString message;
        std::function<void()> undo;
    };
    // The steps run one after another and each undoes its own arrangement, so one spare name
    // serves them all.
    const fs::path moved = dir_ / "moved";
    const Step steps[] = {
        {"source missing", [&] { fs::rename(source_, moved); }, "文件   " + src + "   不存在。",
         [&] { fs::rename(moved, source_); }},
        {"target missing", [&] { fs::rename(target_, moved); }, "文件   " + tgt + "   不存在。",
         [&] { fs::rename(moved, target_); }},
        {"source too large", [&] { fs::resize_file(source_, 1'000'001); }, "文件   " + src + "   太大。",
         [&] { fs::resize_file(source_, 3000); }},
        {"source size unreadable",
         [&] {
             // lseek on a FIFO fails, so the merge cannot learn the source's length.
             fs::rename(source_, moved);
             ::mkfifo(source_.c_str(), 0666);
         },
         "文件   " + src + "   大小无法读取。",
         [&] {
             fs::remove(source_);
             fs::rename(moved, source_);
         }},
    };
    chooseBoth(source_, target_);
    for (const Step& step : steps) {
        step.arrange();
        EXPECT_EQ(merge(), step.message) << step.what;
        step.undo();
        // Each refusal must leave the target byte for byte as it was.
        EXPECT_TRUE(readFile(target_) == targetBefore) << step.what;
    }
}

TEST_F(FormTest, NoPathChosenNamesAnEmptyPath) {
    browse("Button3", target_);
    // Edit1 was never filled, so the source path is empty and the message has nothing between its
    // spaces.
    EXPECT_EQ(merge(), QStringLiteral("文件      不存在。"));
}

TEST_F(FormTest, SameFileTwiceIsRefusedForTheTarget) {
    const std::string before = readFile(source_);
    chooseBoth(source_, source_);
    // The source's exclusive lock is already held when the same file is opened as target, so the
    // target open is the one that fails.
    EXPECT_EQ(merge(), "打开文件  " + q(source_) + "   失败。");
    EXPECT_TRUE(readFile(source_) == before);
}

TEST_F(FormTest, SourceHeldOpenByAnotherIsRefused) {
    chooseBoth(source_, target_);
    // A reader elsewhere holding a shared lock keeps the merge out.
    const int held = ::open(source_.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    EXPECT_EQ(merge(), "打开文件  " + q(source_) + "   失败。");
    ::close(held);
    // Once the lock is released, the same paths merge.
    EXPECT_EQ(merge(), QStringLiteral("合并成功"));
}

TEST_F(FormTest, FailedWriteLeavesTheTargetAsItWasAndSaysSo) {
    const std::string before = readFile(target_);
    chooseBoth(source_, target_);
    // Files may grow to 1000 bytes only: the write stops part-way.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With a 700-byte target and a 3000-byte source, the write stops after 300 bytes and the next
    // write fails. The merge then cuts the target back to 700.
    const rlimit small{1000, old.rlim_max};
    // Ignored, since the signal's default action would end the test process when the limit is hit.
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and handler are restored right after the merge, before any check can stop the
    // test.
    const QString text = merge();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(text, "合并失败\n文件   " + q(target_) + "   未被改变。");
    EXPECT_TRUE(readFile(target_) == before);
}

TEST(FormMessages, UnrestoredTargetIsReported) {
    // mergeMessage is static, so it runs without a window.
    EXPECT_EQ(TForm1::mergeMessage(MergeStatus::TargetNotRestored, "/a", "/b"),
              QStringLiteral("合并失败\n文件   /b   无法恢复原状。"));
}

TEST_F(FormTest, CloseButtonClosesTheWindow) {
    ASSERT_TRUE(form_.isVisible());
    QTest::mouseClick(control<QPushButton>("Button1"), Qt::LeftButton);
    EXPECT_FALSE(form_.isVisible());
}

}  // namespace

int main(int argc, char** argv) {
    // The tests run headless, also when listed at build time.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The same name as the program, so message boxes carry the same title.
    QApplication::setApplicationName(QStringLiteral("Fileweld"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

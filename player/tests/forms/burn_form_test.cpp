// The burning dialog offscreen: the day's recordings and the time range, the
// folder tree and its sizes, the speed list, the capacity tests on a fake
// recorder, burns and ISO saves read back by xorriso, errors and closing
// while a write runs.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QToolButton>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimeEdit>
#include <QHeaderView>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cstdio>

#include "BurnForm.h"
#include "PlayerResources.h"
#include "fixture.h"
#include "globals.h"
#include "platform/dialog.h"
#include "qt_main.h"
#include "search.h"
#include "search_date.h"

namespace {

using kestrel::test::Drives;
using kestrel::test::localSeconds;
using kestrel::test::makeFile;
namespace fs = std::filesystem;
namespace burner = platform::burner;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

// Runs the event loop until the condition holds (the writes report through it).
template <class Pred>
bool waitFor(Pred pred) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > 120000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
}

// Recordings of 2026-01-15 on drive D, the index, and the dialog on chosen recorders.
struct Fixture {
    Drives drives;
    std::unique_ptr<kestrel::TSearch> search;
    kestrel::TSearchDate dates;
    std::vector<platform::dialog::MessageBox> boxes;
    std::unique_ptr<TBurnForm> form;

    Fixture() {
        kestrel::MakeChannelList(8);
        platform::dialog::setPresenter([this](const platform::dialog::MessageBox& b) { boxes.push_back(b); });
        search = std::make_unique<kestrel::TSearch>(&kestrel::ChannelList);
    }
    ~Fixture() {
        form.reset();
        platform::dialog::setPresenter({});
    }
    fs::path record(int channel, const std::string& type, int h, int m, int eh, int em, std::uint64_t size,
                    int endDay = 15) {
        char name[64];
        std::snprintf(name, sizeof name, "%d-%d-20260115%02d%02d00.MPG", channel, type == "CC" ? 0 : 1, h, m);
        fs::path p = drives.d.path / "DVRDat" / "20260115" / std::to_string(channel + 1) / type / name;
        makeFile(p, size, localSeconds(2026, 1, endDay, eh, em, 0));
        return p;
    }
    void open(burner::Options options) {
        dates.AddDates({"20260115"});
        TBurnContext c;
        c.Search = search.get();
        c.SearchDate = &dates;
        c.BurnerOptions = std::move(options);
        form = std::make_unique<TBurnForm>(std::move(c));
        form->AskYesNo = [](const QString&, const QString&) { return true; };
        form->FormShow();
    }
    void pickDay(int channelIndex) {
        form->lv_DateList->setCurrentRow(0);
        form->clb_ChannelList->item(channelIndex)->setCheckState(Qt::Checked);
    }
    QString log() const { return form->Memo1->toPlainText(); }
    bool logHas(const QString& line) { return waitFor([&] { return log().split('\n').contains(line); }); }
};

burner::Options fakeOptions(std::shared_ptr<burner::FakeRecorder> fake) {
    burner::Options o;
    o.fakes = {std::move(fake)};
    return o;
}

TEST(BurnForm, TimeRangeListsRecordsWithinIt) {
    Fixture f;
    f.record(3, "CC", 8, 30, 8, 50, 5000);
    f.record(3, "AC", 8, 31, 1, 0, 6000, 16);  // ends the next day
    f.record(3, "CC", 8, 32, 9, 10, 7000);
    f.record(3, "CC", 7, 50, 8, 10, 8000);
    f.open(fakeOptions(std::make_shared<burner::FakeRecorder>(burner::FakeRecorderConfig{})));
    f.form->dtp_bTime->setTime(QTime(8, 0));
    f.form->dtp_eTime->setTime(QTime(9, 0));
    f.pickDay(3);
    ASSERT_EQ(f.form->lv_FileList->topLevelItemCount(), 2);
    QStringList rows;
    for (int i = 0; i < 2; ++i) {
        auto* r = f.form->lv_FileList->topLevelItem(i);
        rows << QStringList{r->text(0), r->text(1), r->text(2), r->text(4), r->text(5)}.join('|');
    }
    rows.sort();
    EXPECT_EQ(rows, (QStringList{"4|2026-01-15 08:30:00|2026-01-15 08:50:00|" + LoadStr(65261) + "|00:20:00",
                                 "4|2026-01-15 08:31:00|2026-01-16 01:00:00|" + LoadStr(65262) + "|16:29:00"}));
    // Alarm recordings unticked: only the normal one.
    f.form->clb_RecordType->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(f.form->lv_FileList->topLevelItemCount(), 1);
    // An end before the begin lists nothing.
    f.form->dtp_eTime->setTime(QTime(7, 0));
    EXPECT_EQ(f.form->lv_FileList->topLevelItemCount(), 0);
    // A search running in the main window: the wait text, nothing searched.
    f.search->Busy = true;
    f.search->SearchingDay = kestrel::EncodeDateTime(2026, 1, 15);
    f.form->RefreshDayFiles();
    ASSERT_EQ(f.boxes.size(), 1u);
    EXPECT_EQ(f.boxes[0].text, "正在搜索 2026-01-15 的数据！请稍等...");
}

TEST(BurnForm, TreeEditsKeepTheTotalRight) {
    Fixture f;
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 10000);
    fs::path b = f.record(1, "CC", 11, 0, 11, 30, 20000);
    f.open(fakeOptions(std::make_shared<burner::FakeRecorder>(burner::FakeRecorderConfig{})));
    auto* root = f.form->tv_DirTree->topLevelItem(0);
    EXPECT_EQ(root->text(0), "20260115");
    // The same file twice: shown once, counted once.
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    EXPECT_EQ(f.form->TotalSize, 10000);
    EXPECT_EQ(f.form->lv_Burner_FileList->topLevelItemCount(), 1);
    EXPECT_EQ(f.form->Edit_Size->text(), "10000");
    // A folder with two files, deleted: both sizes go.
    f.form->NewFolderClick();
    auto* folder = f.form->tv_DirTree->currentItem();
    ASSERT_NE(folder, root);
    EXPECT_EQ(folder->text(0), "新建文件夹");
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->AddToBurnList(QString::fromStdString(b.string()), true);
    EXPECT_EQ(f.form->TotalSize, 40000);
    f.form->tv_DirTree->setCurrentItem(root);
    f.form->NewFolderClick();
    auto* sibling = f.form->tv_DirTree->currentItem();
    EXPECT_EQ(sibling->text(0), "新建文件夹1");
    // A sibling's name, or none, keeps the old name; the root's name is free.
    EXPECT_FALSE(f.form->RenameFolder(sibling, "新建文件夹"));
    EXPECT_FALSE(f.form->RenameFolder(sibling, ""));
    EXPECT_EQ(sibling->text(0), "新建文件夹1");
    sibling->setText(0, "新建文件夹");  // an edit in the tree
    EXPECT_EQ(sibling->text(0), "新建文件夹1");
    EXPECT_TRUE(f.form->RenameFolder(root, "DISC"));
    f.form->DeleteFolder(folder);
    EXPECT_EQ(f.form->TotalSize, 10000);
    f.form->DeleteFolder(root);  // the root stays
    EXPECT_EQ(f.form->tv_DirTree->topLevelItemCount(), 1);
    f.form->tb_NewCDClick();
    EXPECT_EQ(f.form->TotalSize, 0);
    EXPECT_EQ(f.form->tv_DirTree->topLevelItem(0)->text(0), "20260115");
}

TEST(BurnForm, SpeedListAndParseSpeed) {
    burner::FakeRecorderConfig cd;
    cd.maxSpeed = 7056;
    cd.speeds = {1764, 3528, 5292, 7056};
    cd.mediumKind = 1;
    burner::FakeRecorderConfig dvd;
    dvd.name = "FAKE DVD";
    dvd.maxSpeed = 22160;
    dvd.speeds = {5540, 11080, 22160};
    dvd.mediumKind = 7;
    burner::Options o;
    o.fakes = {std::make_shared<burner::FakeRecorder>(cd), std::make_shared<burner::FakeRecorder>(dvd)};
    Fixture f;
    f.open(o);
    ASSERT_EQ(f.form->cbDrives->count(), 2);
    EXPECT_EQ(f.form->lb_Drive->text(), "  Drive :");
    EXPECT_TRUE(f.form->tb_StartBurn->isEnabled());
    f.form->cb_SpeedDropDown();
    QStringList texts;
    for (int i = 0; i < f.form->cb_Speed->count(); ++i) texts << f.form->cb_Speed->itemText(i);
    EXPECT_EQ(texts, (QStringList{"Max", "40X (7,056 KB/s)", "30X (5,292 KB/s)", "20X (3,528 KB/s)", "10X (1,764 KB/s)"}));
    f.form->cb_Speed->setCurrentIndex(2);
    f.form->cb_SpeedDropDown();
    EXPECT_EQ(f.form->cb_Speed->currentText(), "30X (5,292 KB/s)");  // still listed: kept
    f.form->cbDrives->setCurrentIndex(1);
    f.form->cb_SpeedDropDown();
    texts.clear();
    for (int i = 0; i < f.form->cb_Speed->count(); ++i) texts << f.form->cb_Speed->itemText(i);
    EXPECT_EQ(texts, (QStringList{"Max", "16.0X (22,160 KB/s)", "8.0X (11,080 KB/s)", "4.0X (5,540 KB/s)"}));
    EXPECT_EQ(f.form->cb_Speed->currentText(), "Max");

    struct Case {
        const char* text;
        int kind, kbps;
    } cases[] = {{"Max", 1, 0}, {"40X (7,056 KB/s)", 1, 7080}, {"16.0X (22,160 KB/s)", 7, 22160}, {"4.0X (5,540 KB/s)", 5, 5540}};
    for (const auto& c : cases) EXPECT_EQ(TBurnForm::ParseSpeed(c.text, c.kind), c.kbps) << c.text;
}

TEST(BurnForm, CapacityIsTestedOnTheImage) {
    auto fake = std::make_shared<burner::FakeRecorder>(burner::FakeRecorderConfig{});
    Fixture f;
    f.open(fakeOptions(fake));
    // Two files of 700 MB on 1200 MB free.
    fake->config().freeSectors = 1200LL * 1048576 / 2048;
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 700LL * 1048576);
    fs::path b = f.record(1, "CC", 11, 0, 11, 30, 700LL * 1048576);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->AddToBurnList(QString::fromStdString(b.string()), true);
    f.form->tb_StartBurnClick();
    ASSERT_EQ(f.boxes.size(), 1u);
    EXPECT_EQ(f.boxes[0].text, "文件总大小超过光盘容量,无法正常刻录!");
    EXPECT_EQ(f.boxes[0].caption, "Burn CD / DVD");
    EXPECT_FALSE(f.form->Burning);

    // Fits by file sizes (1 MB free, less than 1 MB of files), not with the image's own sectors.
    f.form->tb_NewCDClick();
    fake->config().freeSectors = 512;
    fs::path c = f.record(2, "CC", 10, 0, 10, 30, 1048000);
    f.form->AddToBurnList(QString::fromStdString(c.string()), true);
    bool asked = false;
    f.form->AskYesNo = [&](const QString&, const QString&) { return asked = true; };
    f.form->tb_StartBurnClick();
    ASSERT_EQ(f.boxes.size(), 2u);
    EXPECT_EQ(f.boxes[1].text, "文件总大小超过光盘容量,无法正常刻录!");
    EXPECT_FALSE(asked);
    EXPECT_FALSE(f.form->Burning);
    EXPECT_EQ(fake->log().bytesWritten, 0);
}

TEST(BurnForm, BurnsToAPseudoDriveAndSavesAnIsoFile) {
    Fixture f;
    fs::path disc = f.drives.c.path / "disc.img";
    burner::Options o;
    o.scanDrives = false;
    o.pseudoDrives = {"stdio:" + disc.string()};
    fs::path a = f.record(3, "CC", 8, 30, 8, 50, 300000);
    fs::path bmp = f.drives.d.path / "DVRDat" / "20260115" / "4" / "PB" / "3-2-20260115083100.BMP";
    makeFile(bmp, 304182, localSeconds(2026, 1, 15, 8, 31, 0));
    f.open(o);
    f.pickDay(3);
    ASSERT_EQ(f.form->lv_FileList->topLevelItemCount(), 1);
    f.form->N1Click();
    f.form->sb_AddListToBurnerClick();  // into the root
    f.form->NewFolderClick();
    f.form->AddToBurnList(QString::fromStdString(bmp.string()), true);
    QString question;
    f.form->AskYesNo = [&](const QString& text, const QString& caption) {
        question = caption + "|" + text;
        return true;
    };
    f.form->tb_StartBurnClick();
    EXPECT_TRUE(question.startsWith("需要开始刻录吗？|开始刻录 ")) << question.toStdString();
    EXPECT_TRUE(question.endsWith(" MB"));
    EXPECT_TRUE(f.form->Burning);
    ASSERT_TRUE(f.logHas(">>> 刻录完毕！")) << f.log().toStdString();
    EXPECT_TRUE(f.log().contains(">>> 开始刻录stdio:"));
    EXPECT_TRUE(f.form->Burning);  // until Stop or New CD
    std::string listing = run("xorriso -indev '" + disc.string() + "' -find / -exec echo");
    EXPECT_NE(listing.find("'/3-0-20260115083000.MPG'"), std::string::npos) << listing;
    EXPECT_NE(listing.find("'/20260115/新建文件夹/3-2-20260115083100.BMP'"), std::string::npos) << listing;

    // While Burning stays set an ISO save is refused; after Stop it runs.
    QString asked;
    f.form->AskText = [&](const QString& caption, const QString& prompt, QString& value) {
        asked = caption + "|" + prompt;
        value = QStringLiteral("C:\\day.iso");
        return true;
    };
    f.form->tb_SaveAsISOClick();
    EXPECT_TRUE(asked.isEmpty());
    f.form->tb_StopClick();
    f.form->tb_SaveAsISOClick();
    EXPECT_EQ(asked, "刻录ISO文件|输入要刻录的ISO文件路径");
    ASSERT_TRUE(f.logHas(">>> 刻录完毕！") && waitFor([&] { return f.log().count(">>> 刻录完毕！") == 2; }));
    EXPECT_TRUE(f.log().contains(">>> 添加刻录列表到ISO文件\n>>> 开始刻录ISO文件"));
    const fs::path iso = f.drives.c.path / "day.iso";
    ASSERT_TRUE(fs::exists(iso));
    // The disc's earlier session was imported: the ISO holds it and the new tree.
    std::string isoList = run("xorriso -indev '" + iso.string() + "' -find / -exec echo");
    EXPECT_NE(isoList.find("'/3-0-20260115083000.MPG'"), std::string::npos) << isoList;
    EXPECT_NE(isoList.find("Volume id    : '20260115'"), std::string::npos) << isoList;
    EXPECT_EQ(f.form->mcdb->ISOFileName, "C:\\day.iso");
}

// A recording cut short or removed while the dialog asks whether to start
// (the recorder and the disk cleaner keep running) fails the burn with its
// reason in the log; nothing reads "done" and the disc gets no session.
TEST(BurnForm, ARecordingChangedDuringTheQuestionFailsTheBurn) {
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "cut short");
        Fixture f;
        const fs::path disc = f.drives.c.path / "disc.img";
        burner::Options o;
        o.scanDrives = false;
        o.pseudoDrives = {"stdio:" + disc.string()};
        // Larger than what the image's maker reads ahead before the burn.
        const fs::path a = f.record(3, "CC", 8, 30, 8, 50, 16 << 20);
        f.open(o);
        f.form->AddToBurnList(QString::fromStdString(a.string()), true);
        f.form->AskYesNo = [&](const QString&, const QString&) {
            if (removed) fs::remove(a);
            else fs::resize_file(a, 4096);
            return true;
        };
        f.form->tb_StartBurnClick();
        ASSERT_TRUE(f.logHas(">>> 刻录意外终止！")) << f.log().toStdString();
        // The reason names the file (what it says depends on how far the
        // maker had read it).
        EXPECT_TRUE(f.log().contains(QStringLiteral(">>> 刻录意外终止！\n>>> ") + QString::fromStdString(a.string()) + ": "))
            << f.log().toStdString();
        EXPECT_FALSE(f.log().contains(">>> 刻录完毕！")) << f.log().toStdString();
        EXPECT_EQ(run("xorriso -indev '" + disc.string() + "' -toc").find("ISO session"), std::string::npos);
        // Found before the write began: not a byte reached the disc.
        EXPECT_TRUE(!fs::exists(disc) || fs::file_size(disc) == 0) << fs::file_size(disc);
    }
}

// A recorder that cannot write says so, and 开始刻录 neither is offered nor
// starts (never the capacity text).
TEST(BurnForm, ARecorderThatCannotWriteSaysSoAndDoesNotStart) {
    burner::FakeRecorderConfig cfg;
    cfg.writable = false;
    cfg.freeSectors = 0;
    auto fake = std::make_shared<burner::FakeRecorder>(cfg);
    Fixture f;
    f.open(fakeOptions(fake));
    const QString says = QStringLiteral(">>> ") + QString::fromStdString(cfg.name) + " 无法写入光盘，不能刻录！";
    ASSERT_TRUE(f.logHas(says)) << f.log().toStdString();
    EXPECT_FALSE(f.form->tb_StartBurn->isEnabled());
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 300000);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    bool asked = false;
    f.form->AskYesNo = [&](const QString&, const QString&) { return asked = true; };
    f.form->tb_StartBurnClick();
    f.form->tb_BurnISOClick();
    ASSERT_TRUE(waitFor([&] { return f.log().count(says) == 3; })) << f.log().toStdString();
    EXPECT_TRUE(f.boxes.empty());
    EXPECT_FALSE(asked);
    EXPECT_FALSE(f.form->Burning);
    EXPECT_EQ(fake->log().bytesWritten, 0);
}

// At 1024 x 768 and larger the lists show their texts whole: the days, the
// record types and all six columns of the recordings, sized by the font's
// metrics.
TEST(BurnForm, ListsShowTheirTextsWholeFrom1024x768) {
    Fixture f;
    f.record(7, "AC", 23, 0, 23, 59, 1023LL * 1048576);
    f.record(7, "CC", 8, 30, 8, 50, 5000);
    f.dates.AddDates({"20261217"});
    burner::FakeRecorderConfig cfg;
    cfg.name = "stdio:/media/operator/evidence/cases/2026/disc-image.iso";  // a pseudo-drive's long name
    f.open(fakeOptions(std::make_shared<burner::FakeRecorder>(cfg)));
    f.pickDay(7);
    ASSERT_EQ(f.form->lv_FileList->topLevelItemCount(), 2);
    for (const QSize screen : {QSize(1024, 768), QSize(1280, 1024)}) {
        SCOPED_TRACE(screen.width());
        f.form->show();
        f.form->resize(screen);
        // The widest figures a burn shows: a double-layer DVD's.
        f.form->Edit_Size->setText(QStringLiteral("8547991552"));
        f.form->lb_BurnSize->setText(QStringLiteral("8,152.00/8,152.00 MB"));
        QCoreApplication::processEvents();
        EXPECT_EQ(f.form->size(), screen);  // its least size fits the screen, whatever it shows
        const QFontMetrics sizeFm = f.form->Edit_Size->fontMetrics();
        EXPECT_GE(f.form->Edit_Size->width(), sizeFm.horizontalAdvance(f.form->Edit_Size->text()) + 8);
        EXPECT_GE(f.form->lb_BurnSize->width(), f.form->lb_BurnSize->fontMetrics().horizontalAdvance(f.form->lb_BurnSize->text()));
        const QFontMetrics fm = f.form->lv_FileList->fontMetrics();
        auto wholeRows = [&](QListWidget* list) {
            for (int i = 0; i < list->count(); ++i) {
                SCOPED_TRACE(list->item(i)->text().toStdString());
                EXPECT_GE(list->viewport()->width(), fm.horizontalAdvance(list->item(i)->text()));
                EXPECT_GE(list->viewport()->width(), list->sizeHintForColumn(0));
            }
        };
        ASSERT_EQ(f.form->lv_DateList->item(1)->text(), "2026-12-17");
        wholeRows(f.form->lv_DateList);
        wholeRows(f.form->clb_RecordType);
        QTreeWidget* files = f.form->lv_FileList;
        int used = 0;
        for (int c = 0; c < 6; ++c) {
            SCOPED_TRACE(c);
            EXPECT_FALSE(files->isColumnHidden(c));
            EXPECT_GE(files->columnWidth(c), files->header()->sectionSizeHint(c));
            EXPECT_GE(files->columnWidth(c), static_cast<QAbstractItemView*>(files)->sizeHintForColumn(c));
            for (int r = 0; r < files->topLevelItemCount(); ++r)
                EXPECT_GE(files->columnWidth(c), fm.horizontalAdvance(files->topLevelItem(r)->text(c)));
            used += files->columnWidth(c);
        }
        // All six side by side in the list, none scrolled out of sight.
        EXPECT_LE(used, files->viewport()->width());
    }
}

TEST(BurnForm, WriteErrorIsLogged) {
    burner::FakeRecorderConfig cfg;
    cfg.failAtByte = 40960;
    cfg.failText = "medium error at sector 20";
    cfg.bufferSize = 0;  // a recorder that tells no buffer size
    auto fake = std::make_shared<burner::FakeRecorder>(cfg);
    Fixture f;
    f.open(fakeOptions(fake));
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 300000);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->tb_StartBurnClick();
    // Its buffer bar is an empty bar, not the toolkit's busy bar (a range of 0..0).
    EXPECT_GT(f.form->pHBuf->maximum(), 0);
    ASSERT_TRUE(f.logHas(">>> medium error at sector 20")) << f.log().toStdString();
    EXPECT_TRUE(f.log().contains(">>> 刻录意外终止！\n>>> medium error at sector 20"));
    EXPECT_EQ(f.form->pcd->value(), 0);
    EXPECT_GT(f.form->pHBuf->maximum(), 0);
    EXPECT_EQ(fake->log().sessions, 0);
}

TEST(BurnForm, AFileGoneOrAnUnwritableIsoStopsWithItsReason) {
    auto fake = std::make_shared<burner::FakeRecorder>(burner::FakeRecorderConfig{});
    Fixture f;
    f.open(fakeOptions(fake));
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 300000);
    fs::path b = f.record(1, "CC", 11, 0, 11, 30, 300000);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->AddToBurnList(QString::fromStdString(b.string()), true);
    // An ISO save into a folder that is not there: the reason after the failure line, no file.
    f.form->AskText = [](const QString&, const QString&, QString& value) {
        value = QStringLiteral("C:\\missing\\day.iso");
        return true;
    };
    f.form->tb_SaveAsISOClick();
    ASSERT_TRUE(f.logHas(">>> 刻录意外终止！")) << f.log().toStdString();
    EXPECT_TRUE(f.log().contains(QStringLiteral(">>> 刻录意外终止！\n>>> ") + QString::fromStdString((f.drives.c.path / "missing" / "day.iso").string()) + ": No such file or directory")) << f.log().toStdString();
    EXPECT_FALSE(fs::exists(f.drives.c.path / "missing"));
    // A listed recording removed meanwhile: the burn does not start.
    fs::remove(b);
    bool asked = false;
    f.form->AskYesNo = [&](const QString&, const QString&) { return asked = true; };
    f.form->tb_StartBurnClick();
    ASSERT_TRUE(waitFor([&] { return f.log().contains(QString::fromStdString(b.string()) + ": No such file or directory"); }))
        << f.log().toStdString();
    EXPECT_FALSE(asked);
    EXPECT_FALSE(f.form->Burning);
    EXPECT_EQ(fake->log().bytesWritten, 0);
}

TEST(BurnForm, OneWriteAtATimeAndClosingAborts) {
    burner::FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    auto fake = std::make_shared<burner::FakeRecorder>(cfg);
    Fixture f;
    f.open(fakeOptions(fake));
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 300000);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    // An ISO file burning (which does not set Burning) holds off a burn of the list.
    fs::path iso = f.drives.c.path / "given.iso";
    makeFile(iso, 65536, localSeconds(2026, 1, 15, 8, 0, 0));
    f.form->AskOpenFiles = [&](const QString&, bool) { return QStringList{QString::fromStdString(iso.string())}; };
    f.form->tb_BurnISOClick();
    ASSERT_TRUE(f.form->mcdb->writing());
    EXPECT_FALSE(f.form->Burning);
    int asked = 0;
    f.form->AskYesNo = [&](const QString&, const QString&) { return ++asked, true; };
    f.form->tb_StartBurnClick();
    f.form->tb_SaveAsISOClick();
    EXPECT_EQ(asked, 0);
    // Progress while it waits: the first 64 KiB are written.
    ASSERT_TRUE(waitFor([&] { return fake->log().bytesWritten == 65536; }));
    f.form->Timer1Timer();
    EXPECT_EQ(f.form->lb_BurnSize->text(), "0.06/0.06 MB");
    EXPECT_EQ(f.form->pcd->value(), 32);
    // Closing aborts the write and waits for its end.
    f.form->close();
    EXPECT_FALSE(f.form->mcdb->writing());
    EXPECT_EQ(fake->log().sessions, 0);
    ASSERT_TRUE(f.logHas(">>> write aborted"));
}

TEST(BurnForm, StartDuringAnIsoSaveIsRefusedAndStopLeavesNoFile) {
    auto fake = std::make_shared<burner::FakeRecorder>(burner::FakeRecorderConfig{});
    Fixture f;
    f.open(fakeOptions(fake));
    // A recording of 5 GiB (sparse): it goes into the image whole, and its
    // save runs far longer than the clicks below.
    fs::path big = f.record(1, "CC", 10, 0, 10, 30, 5ull << 30);
    f.form->AddToBurnList(QString::fromStdString(big.string()), true);
    f.form->AskText = [](const QString&, const QString&, QString& value) {
        value = QStringLiteral("C:\\big.iso");
        return true;
    };
    f.form->tb_SaveAsISOClick();
    ASSERT_TRUE(f.form->mcdb->writing());
    EXPECT_GT(f.form->mcdb->imageSectors(), (5ll << 30) / 2048);
    bool asked = false;
    f.form->AskYesNo = [&](const QString&, const QString&) { return asked = true; };
    f.form->tb_StartBurnClick();
    EXPECT_FALSE(asked);
    EXPECT_FALSE(f.form->Burning);
    f.form->tb_StopClick();
    ASSERT_TRUE(f.logHas(">>> write aborted")) << f.log().toStdString();
    EXPECT_FALSE(f.form->mcdb->writing());
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(f.drives.c.path)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(fake->log().bytesWritten, 0);
}

TEST(BurnForm, DestroyedWhileBurning) {
    burner::FakeRecorderConfig cfg;
    cfg.holdWrites = true;
    auto fake = std::make_shared<burner::FakeRecorder>(cfg);
    Fixture f;
    f.open(fakeOptions(fake));
    fs::path a = f.record(1, "CC", 10, 0, 10, 30, 300000);
    f.form->AddToBurnList(QString::fromStdString(a.string()), true);
    f.form->tb_StartBurnClick();
    ASSERT_TRUE(f.form->Burning);
    f.form.reset();  // aborts, waits; the late event finds no dialog
    QCoreApplication::processEvents();
    EXPECT_EQ(fake->log().sessions, 0);
}

}  // namespace

KESTREL_QT_TEST_MAIN

// File mode offscreen on real recordings through the real library: the file
// list (range, ticks, sort), play of ticked files with and without
// continuous play, the backup and its name rules, files opened by hand, and
// the clip marks, cut and snapshot buttons. The dialogs are answered by the
// test through the form's hooks; message boxes are recorded.
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <QSlider>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <thread>
#include <fstream>
#include <iterator>

#include "ClipCut.h"
#include "LocalReplayForm.h"
#include "Snapshots.h"
#include "PlayContainer.h"
#include "PlayWindow.h"
#include "PlayerResources.h"
#include "clip_cut.h"
#include "record_names.h"
#include "time_bars.h"
#include "globals.h"
#include "platform/sound.h"
#include "play_fixture.h"
#include "qt_main.h"

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct FileMode : test::PlayFixture {
    void SetUp() override {
        PlayFixture::SetUp();
        ::setenv("DVR_KESTREL_DIR", dir_.c_str(), 1);
        static const fs::path runtime =
            fs::temp_directory_path() / ("kestrel-filemode-rt-" + std::to_string(::getpid()));
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("DVR_RUNTIME_DIR", runtime.c_str(), 1);
        MakeChannelList(4);
        TLocalReplayForm::SetScreenSizeForTests({1024, 768});
    }
    void TearDown() override {
        ::unsetenv("DVR_KESTREL_DIR");
        PlayFixture::TearDown();
    }
    static TDateTime At(int h, int m, int s) { return DayAt(2026, 1, 15, h, m, s); }
    std::unique_ptr<TLocalReplayForm> MakeForm() {
        auto form = std::make_unique<TLocalReplayForm>();
        form->PlayTimer->setInterval(1 << 30);  // the test calls the handler
        form->SelYear = 2026;
        form->SelMonth = 1;
        form->SelDay = 15;
        form->show();
        form->ImgBtn_ChangeModeClick();  // file mode
        return form;
    }
    // A form listing one file of the first channel, recorded from 10:00:00
    // for `seconds`, ticked for play or backup.
    std::unique_ptr<TLocalReplayForm> MakeFormWithOneTicked(int seconds) {
        auto form = MakeForm();
        form->ChannelRecords[0]->Add(Rec(0, At(10, 0, 0), seconds));
        Tick(*form, 0);
        form->lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
        return form;
    }
    // Files opened by hand that are listed already and deleted since are
    // skipped silently: no message, the list as it was.
    void ExpectListedAndDeletedSkipped(TLocalReplayForm& form, int listed) {
        boxes_.clear();
        form.tb_OpenFileClick();
        EXPECT_TRUE(boxes_.empty());
        EXPECT_EQ(form.lv_ReplayFileList->topLevelItemCount(), listed);
    }
    // A record of channel `channel` (0-based) with a file of that name.
    TFileInfo Rec(int channel, TDateTime begin, int seconds, const char* type = "CC") {
        const auto p = DecodeDateTime(begin);
        char name[64];
        std::snprintf(name, sizeof name, "%d-%d-%04d%02d%02d%02d%02d%02d.MPG", channel,
                      std::string(type) == "CC" ? 0 : 1, p.year, p.month, p.day, p.hour, p.minute, p.second);
        TFileInfo r = Record(name, std::uint32_t(seconds * 25), begin, seconds);
        r.RecType = type;
        r.Size = std::int64_t(fs::file_size(dir_ / name));
        return r;
    }
    static void Tick(TLocalReplayForm& form, int channel) {
        form.clb_Channel->item(channel)->setCheckState(Qt::Checked);
    }
    static QStringList Column(TLocalReplayForm& form, int k) {
        QStringList texts;
        for (int i = 0; i < form.lv_ReplayFileList->topLevelItemCount(); ++i)
            texts << form.lv_ReplayFileList->topLevelItem(i)->text(k);
        return texts;
    }
    // Runs events until `done`; the clock moves while nothing waits on it.
    void RunUntil(const std::function<bool()>& done, int maxMs = 60000) {
        test::ProcessUntil(done, maxMs);
    }
    bool SawBox(const QString& text) const {
        for (const auto& b : boxes_)
            if (QString::fromStdString(b.text) == text) return true;
        return false;
    }
    platform::sound::VirtualSound sound_;
};

TEST_F(FileMode, ListsTheRangeKeepsTicksAndSorts) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec(0, At(7, 59, 59), 2));  // ends 08:00:01... begins too early
    form->ChannelRecords[0]->Items.back().EndTime = At(8, 30, 0);
    form->ChannelRecords[0]->Add(Rec(0, At(8, 0, 0), 2));
    form->ChannelRecords[0]->Items.back().EndTime = At(8, 59, 59);
    form->ChannelRecords[1]->Add(Rec(1, At(23, 30, 0), 2));
    form->ChannelRecords[1]->Items.back().EndTime = DayAt(2026, 1, 16, 0, 30, 0);
    TFileInfo alarm = Rec(1, At(8, 10, 0), 40, "AC");
    form->ChannelRecords[1]->Add(alarm);
    form->dtp_bt->setTime(QTime(8, 0, 0));
    Tick(*form, 0);
    Tick(*form, 1);
    form->dtp_et->setTime(QTime(9, 0, 0));
    // 23:30 is after the end but runs past midnight: listed.
    EXPECT_EQ(Column(*form, 1), QStringList({"2026-01-15 08:00:00", "2026-01-15 08:10:00", "2026-01-15 23:30:00"}));
    EXPECT_EQ(Column(*form, 0), QStringList({"1", "2", "2"}));
    EXPECT_EQ(Column(*form, 4), QStringList({LoadStr(65261), LoadStr(65262), LoadStr(65261)}));
    // Ticks stay with their files across a refill; an end before the begin
    // leaves the list as it is.
    form->lv_ReplayFileList->topLevelItem(1)->setCheckState(0, Qt::Checked);
    form->dtp_et->setTime(QTime(7, 0, 0));
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 3);
    form->dtp_et->setTime(QTime(10, 0, 0));
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 3);
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItem(1)->checkState(0), Qt::Checked);
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItem(0)->checkState(0), Qt::Unchecked);
    // A file that leaves the range loses its tick for good.
    form->dtp_bt->setTime(QTime(8, 20, 0));
    form->dtp_bt->setTime(QTime(8, 0, 0));
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItem(1)->checkState(0), Qt::Unchecked);
    // Size: a first click sorts descending, the unit first.
    form->lv_ReplayFileList->topLevelItem(0)->setText(3, "900.00 KB");
    form->lv_ReplayFileList->topLevelItem(1)->setText(3, "1.00 MB");
    form->lv_ReplayFileList->topLevelItem(2)->setText(3, "2.00 KB");
    form->lv_ReplayFileListColumnClick(3);
    EXPECT_EQ(Column(*form, 3), QStringList({"1.00 MB", "900.00 KB", "2.00 KB"}));
    form->lv_ReplayFileListColumnClick(3);
    EXPECT_EQ(Column(*form, 3), QStringList({"2.00 KB", "900.00 KB", "1.00 MB"}));
    // No record type: the list empties.
    form->cb_Normal->setChecked(false);
    form->cb_Alarm->setChecked(false);
    form->FillFileList();
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 0);
}

TEST_F(FileMode, ContinuousPlayRunsTheChannelsFilesInListOrder) {
    for (const bool concatenate : {true, false}) {
        MakeChannelList(4);  // the form's close empties it
        auto form = MakeForm();
        for (int i = 0; i < 3; ++i) form->ChannelRecords[1]->Add(Rec(1, At(10, i, 0), 3));
        Tick(*form, 1);
        ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 3);
        form->lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
        form->cb_concatenation->setChecked(concatenate);
        form->tb_PlayClick();
        ASSERT_EQ(form->Container->Windows().Count(), 1);
        TPlayWindow* w = form->Container->Windows().GetWindow(0);
        EXPECT_EQ(w->Channel, 1);  // the name's channel
        ASSERT_EQ(w->Records.Count(), concatenate ? 3 : 1);
        for (int i = 0; i < w->Records.Count(); ++i)
            EXPECT_EQ(w->Records.Items[std::size_t(i)].FilePath,
                      form->ItemPath(form->lv_ReplayFileList->topLevelItem(i)));
        EXPECT_FALSE(form->tb_Play->isEnabled());
        EXPECT_TRUE(form->tb_Pause->isEnabled());
        if (concatenate) {
            RunUntil([&] { return w->RecordIndex == 2 && !w->FileOpened; });
            EXPECT_EQ(w->RecordIndex, 2);
        } else {
            RunUntil([&] { return !w->FileOpened; });
            EXPECT_EQ(w->RecordIndex, 0);
        }
        EXPECT_FALSE(w->FileOpened);
        form->FilePlayTimerTimer();
        EXPECT_FALSE(form->PlayTimer->isActive());
        EXPECT_TRUE(form->tb_Play->isEnabled());
    }
}

TEST_F(FileMode, RefusesNoneAndMoreThanSixteenBeforeTouchingWindows) {
    auto form = MakeForm();
    form->tb_PlayClick();
    EXPECT_TRUE(SawBox(LoadStr(65256)));
    for (int i = 0; i < 17; ++i) form->ChannelRecords[0]->Add(Rec(0, At(10, i, 0), 3));
    Tick(*form, 0);
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 17);
    form->lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
    form->tb_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    TPlayWindow* kept = form->Container->Windows().GetWindow(0);
    ASSERT_EQ(form->SelectedWindow, kept);
    // Seventeen files would fill seventeen windows: refused, and the play
    // of now goes on as it was, followed by the play timer.
    form->btn_SelectAllFileClick();
    const auto before = boxes_.size();
    form->tb_PlayClick();
    EXPECT_EQ(boxes_.size(), before + 1);  // the layout error
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    EXPECT_EQ(form->Container->Windows().GetWindow(0), kept);
    EXPECT_EQ(form->SelectedWindow, kept);
    EXPECT_EQ(form->Container->GetSelectedWindow(), kept);
    EXPECT_TRUE(form->PlayTimer->isActive());
    // One of them deleted since: sixteen windows, each playing its file.
    const std::string gone = form->ItemPath(form->lv_ReplayFileList->topLevelItem(16));
    ASSERT_TRUE(fs::remove(dir_ / "0-0-20260115101600.MPG"));
    form->tb_PlayClick();
    EXPECT_EQ(boxes_.size(), before + 1);
    ASSERT_EQ(form->Container->Windows().Count(), 16);
    for (int i = 0; i < 16; ++i) {
        TPlayWindow* w = form->Container->Windows().GetWindow(i);
        EXPECT_TRUE(w->FileOpened) << i;
        EXPECT_NE(w->CurrentRecord.FilePath, gone) << i;
    }
    EXPECT_TRUE(form->PlayTimer->isActive());
}

TEST_F(FileMode, BackupNamesIdentityAndFilesOpenedByHand) {
    auto form = MakeFormWithOneTicked(2);
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    QString chosen;
    QStringList presets;
    form->ChooseSaveFile = [&](const QString& preset) -> std::optional<QString> {
        presets << preset;
        return chosen;
    };
    int asked = 0;
    form->AskOkCancel = [&](const QString&, const QString&) { return ++asked, true; };
    // Plain copy: the same bytes; a lower-case ending gets ".MPG".
    chosen = QString::fromStdString((dir_ / "copy.mpg").string());
    form->tb_SaveFileClick();
    // The dialog is preset with the file's own folder and name, not with
    // the drive path, which it would take for a name in the current folder.
    EXPECT_EQ(presets.back(), QString::fromStdString(source.string()));
    EXPECT_EQ(ReadAll(dir_ / "copy.mpg.MPG"), ReadAll(source));
    EXPECT_FALSE(fs::exists(dir_ / "copy.mpg"));
    EXPECT_TRUE(SawBox(LoadStr(65266)));
    // Replacing asks first.
    form->tb_SaveFileClick();
    EXPECT_EQ(asked, 1);
    // The source under another spelling: reported done, nothing copied.
    fs::create_symlink(source, dir_ / "link.MPG");
    fs::create_hard_link(source, dir_ / "hard.MPG");
    const auto size = fs::file_size(source);
    for (const std::string& other : {std::string("d:\\0-0-20260115100000.mpg"), (dir_ / "link.MPG").string(),
                                     (dir_ / "hard.MPG").string()}) {
        boxes_.clear();
        chosen = QString::fromStdString(other);
        form->tb_SaveFileClick();
        EXPECT_TRUE(SawBox(LoadStr(65266))) << other;
        EXPECT_EQ(fs::file_size(source), size) << other;
    }
    EXPECT_EQ(ReadAll(source), ReadAll(dir_ / "copy.mpg.MPG"));
    // An invalid name warns and asks again; a cancel ends.
    int calls = 0;
    form->ChooseSaveFile = [&](const QString&) -> std::optional<QString> {
        if (++calls == 1) return QString::fromStdString((dir_ / "a?b").string());
        return std::nullopt;
    };
    boxes_.clear();
    form->tb_SaveFileClick();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(SawBox(LoadStr(65264)));

    // Opened by hand: a sparse 5 GiB file's size in full, unknown channel
    // and type, no refill of the list.
    const fs::path big = dir_ / "big.MPG";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 5ull << 30);
    form->ChooseOpenFiles = [&] { return QStringList{QString::fromStdString(big.string())}; };
    form->tb_OpenFileClick();
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 2);
    QTreeWidgetItem* item = form->lv_ReplayFileList->topLevelItem(1);
    EXPECT_EQ(item->text(0), LoadStr(65198));
    EXPECT_EQ(item->text(3), "5.00 GB");
    EXPECT_EQ(item->text(4), LoadStr(65199));
    EXPECT_EQ(item->text(1).size(), 8);  // HH:MM:SS
    EXPECT_EQ(form->clb_Channel->item(0)->checkState(), Qt::Unchecked);
    form->tb_OpenFileClick();  // listed already
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 2);
    // Listed already and deleted since: skipped as silently.
    fs::remove(big);
    ExpectListedAndDeletedSkipped(*form, 2);
}

TEST_F(FileMode, TheSaveDialogMapsDrivePathsAndNamesKeepTheirBytes) {
    auto form = MakeFormWithOneTicked(4);
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    // The real dialog, short of its modal loop: preset in the source's
    // folder with its name; what is typed into it comes back mapped.
    auto* edit = form->sd_File->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    QString typed;
    form->ChooseSaveFile = [&](const QString& preset) -> std::optional<QString> {
        form->PresetSaveDialog(preset);
        EXPECT_EQ(form->sd_File->directory().absolutePath(), QString::fromStdString(dir_.string()));
        if (!typed.isEmpty()) edit->setText(typed);
        return typed == "cancel" ? std::nullopt : form->SaveDialogChoice();
    };
    form->AskOkCancel = [](const QString&, const QString&) { return true; };
    const fs::path cwd = fs::current_path();
    fs::create_directories(dir_ / "cwd");
    fs::current_path(dir_ / "cwd");
    struct Case {
        QString typed;
        fs::path expect;  // empty: nothing written
    } cases[] = {
        {"D:\\sub\\copy", dir_ / "sub" / "copy.MPG"},    // a drive path, mapped
        {"d:/other.MPG", dir_ / "other.MPG"},             // either slash
        {QString::fromStdString((dir_ / "picked.MPG").string()), dir_ / "picked.MPG"},  // a file picked
        {"plain.MPG", dir_ / "plain.MPG"},                // a name in the dialog's folder
    };
    fs::create_directories(dir_ / "sub");
    for (const Case& c : cases) {
        typed = c.typed;
        boxes_.clear();
        form->tb_SaveFileClick();
        EXPECT_TRUE(SawBox(LoadStr(65266))) << c.typed.toStdString();
        EXPECT_TRUE(fs::exists(c.expect) && ReadAll(c.expect) == ReadAll(source)) << c.typed.toStdString();
    }
    // The preset alone names the source: reported done, nothing copied.
    typed.clear();
    boxes_.clear();
    form->tb_SaveFileClick();
    EXPECT_TRUE(SawBox(LoadStr(65266)));
    // A drive the map does not hold is refused as a name and asked again.
    int calls = 0;
    form->ChooseSaveFile = [&](const QString&) -> std::optional<QString> {
        if (++calls == 1) return QStringLiteral("Q:\\x.MPG");
        return std::nullopt;
    };
    boxes_.clear();
    form->tb_SaveFileClick();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(SawBox(LoadStr(65264)));
    // Nothing landed in the current folder under a drive path's name.
    EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));
    fs::current_path(cwd);

    // A name that is not UTF-8 reaches the form decoded (the toolkit's
    // dialog itself lists no such name; a caller may still hand one over):
    // the list keeps its bytes and the window plays that very file.
    const std::string odd = (dir_ / "\xff\xfe.MPG").string();
    fs::copy_file(source, odd);
    const QString shown = QFile::decodeName(QByteArray::fromStdString(odd));
    ASSERT_NE(QFile::encodeName(shown).toStdString(), odd);  // the decoding loses the bytes
    form->ChooseOpenFiles = [&] { return QStringList{shown}; };
    form->tb_OpenFileClick();
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 2);
    EXPECT_EQ(form->ItemPath(form->lv_ReplayFileList->topLevelItem(1)), odd);
    form->btn_SelectNoneFileClick();
    form->lv_ReplayFileList->topLevelItem(1)->setCheckState(0, Qt::Checked);
    form->tb_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    TPlayWindow* w = form->Container->Windows().GetWindow(0);
    EXPECT_TRUE(w->FileOpened);
    EXPECT_EQ(w->CurrentRecord.FilePath, odd);
    // It backs up as that file too.
    form->ChooseSaveFile = [&](const QString&) -> std::optional<QString> {
        return QString::fromStdString((dir_ / "oddcopy.MPG").string());
    };
    boxes_.clear();
    form->tb_SaveFileClick();
    EXPECT_TRUE(SawBox(LoadStr(65266)));
    EXPECT_EQ(ReadAll(dir_ / "oddcopy.MPG"), ReadAll(odd));
    // Two names that decode alike cannot be told apart: said, not dropped.
    fs::copy_file(source, (dir_ / "\xfd\xfe.MPG").string());
    boxes_.clear();
    form->tb_OpenFileClick();
    EXPECT_TRUE(SawBox(LoadStr(65278).replace("%s", shown)));
    EXPECT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 2);
    // Both gone: the listed one is skipped silently, as a listed file is.
    fs::remove(odd);
    fs::remove((dir_ / "\xfd\xfe.MPG").string());
    ExpectListedAndDeletedSkipped(*form, 2);
}

// While it lives, files of this process may not grow past `bytes`: a full disk
// for the copy (which must not grow its file past the limit).
struct FileSizeLimit {
    struct sigaction old {};
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old, nullptr);
    }
};

// A backup that fails says so and why, and leaves no file; the window's
// backup panel is gone as after any copy.
TEST_F(FileMode, AFailedBackupSaysWhyAndLeavesNoFile) {
    auto form = MakeFormWithOneTicked(4);
    const std::string source = form->ChannelRecords[0]->Items[0].FilePath;
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    form->AskOkCancel = [](const QString&, const QString&) { return true; };
    const QString failed = LoadStr(65290) + "\r";
    enum Fault { FolderMissing, DiskFull, SourceGone };
    struct Case {
        Fault fault;
        fs::path target;
        QString reason;
    } cases[] = {
        {FolderMissing, dir_ / "missing" / "copy.MPG",
         LoadStr(65292).replace("%s", QString::fromStdString((dir_ / "missing").string()))},
        {DiskFull, out / "copy.MPG", LoadStr(65293)},
        {SourceGone, out / "copy.MPG", LoadStr(65278).replace("%s", QString::fromStdString(source))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        form->ChooseSaveFile = [&](const QString&) -> std::optional<QString> {
            return QString::fromStdString(c.target.string());
        };
        boxes_.clear();
        {
            std::optional<FileSizeLimit> full;
            if (c.fault == DiskFull) full.emplace(4096);
            if (c.fault == SourceGone) fs::remove(*platform::drives::toNative(source));
            form->tb_SaveFileClick();
        }
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(QString::fromStdString(boxes_[0].text), failed + c.reason);
        EXPECT_EQ(boxes_[0].caption, LoadStr(65295).toStdString());
        EXPECT_FALSE(form->pn_BackupPgbar->isVisible());
        EXPECT_FALSE(fs::exists(dir_ / "missing"));
        EXPECT_TRUE(fs::is_empty(out));
    }
}

TEST_F(FileMode, ASecondBackupIsRefusedAndCloseCancelsTheCopy) {
    auto form = MakeFormWithOneTicked(4);
    const fs::path target = dir_ / "old.MPG";
    { std::ofstream(target) << "old target"; }
    form->AskOkCancel = [](const QString&, const QString&) { return true; };
    int dialogs = 0;
    form->ChooseSaveFile = [&](const QString&) -> std::optional<QString> {
        ++dialogs;
        return QString::fromStdString(target.string());
    };
    bool once = false;
    SetMessagePump([&] {
        if (once) return;
        once = true;
        EXPECT_TRUE(form->BackupRunning());
        EXPECT_TRUE(form->pn_BackupPgbar->isVisible());
        // Nothing ticked: nothing to back up, nothing said.
        form->btn_SelectNoneFileClick();
        form->tb_SaveFileClick();
        EXPECT_FALSE(SawBox(LoadStr(65275)));
        form->btn_SelectAllFileClick();
        form->tb_SaveFileClick();  // refused, and said so
        EXPECT_TRUE(SawBox(LoadStr(65275)));
        form->close();             // cancels the copy first
    });
    form->tb_SaveFileClick();
    SetMessagePump({});
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(form->BackupRunning());
    EXPECT_EQ(ReadAll(target), "old target");
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".old.MPG."), std::string::npos) << e.path();
    RunUntil([&] { return form->Closed(); }, 5000);
    EXPECT_TRUE(form->Closed());
}

// Plays channel 1's file and pauses it at once (on the test clock a file
// can play to its end while the test waits), its index built.
TPlayWindow* PlayOne(FileMode& t, TLocalReplayForm& form) {
    (void)t;
    FileMode::Tick(form, 0);
    form.lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
    form.tb_PlayClick();
    TPlayWindow* w = form.SelectedWindow;
    if (!w) return nullptr;
    form.tb_PauseClick();
    test::ProcessUntil([&] { return w->IndexReady; });
    return w;
}

// Plays channel 1's file of 8 s as PlayOne does and holds it paused; cuts
// go to drive C.
TPlayWindow* PlayForCut(FileMode& t, TLocalReplayForm& form) {
    form.ChannelRecords[0]->Add(t.Rec(0, FileMode::At(10, 0, 0), 8));
    form.ChooseCutDrive = [] { return std::optional<char>('C'); };
    TPlayWindow* w = PlayOne(t, form);
    if (w && w->IndexReady) w->Pause(true);
    return w;
}

struct Keys {
    std::vector<std::pair<std::int64_t, std::uint32_t>> list;  // offset, frame
    std::vector<std::uint32_t> frames;                          // every video frame, in file order
    std::int64_t AtOrBefore(std::uint32_t frame) const {
        std::int64_t off = -1;
        for (const auto& k : list)
            if (k.second <= frame) off = k.first;
        return off;
    }
    // The first key frame after `frame`; -1 when none follows.
    std::int64_t After(std::uint32_t frame) const {
        for (const auto& k : list)
            if (k.second > frame) return k.first;
        return -1;
    }
};
// The video packs of a recording as tests/core/rec_packs.py reads them.
Keys KeysOf(const fs::path& p) {
    Keys keys;
    std::FILE* f = ::popen(("python3 '" KESTREL_PACKS "' '" + p.string() + "'").c_str(), "r");
    long long off;
    unsigned frame;
    int key;
    while (f && std::fscanf(f, "%lld %u %d", &off, &frame, &key) == 3) {
        keys.frames.push_back(frame);
        if (key) keys.list.push_back({off, frame});
    }
    if (f) ::pclose(f);
    return keys;
}

// Whether a clip's frames run without a gap over every frame from `first`
// to `last` (0-based, as the fixture numbers them).
::testing::AssertionResult Covers(const Keys& clip, std::uint32_t first, std::uint32_t last) {
    if (clip.frames.empty()) return ::testing::AssertionFailure() << "the clip holds no frame";
    for (std::size_t i = 1; i < clip.frames.size(); ++i)
        if (clip.frames[i] != clip.frames[i - 1] + 1)
            return ::testing::AssertionFailure() << "frame " << clip.frames[i] << " follows " << clip.frames[i - 1];
    if (clip.frames.front() > first || clip.frames.back() < last)
        return ::testing::AssertionFailure() << "the clip holds frames " << clip.frames.front() << ".."
                                             << clip.frames.back() << ", not " << first << ".." << last;
    return ::testing::AssertionSuccess();
}

// Steps the paused window on to frame `n` or beyond, however long the steps
// take on a busy machine; fails when a step brings no later frame at all.
::testing::AssertionResult StepTo(TPlayWindow* w, std::int64_t n) {
    std::int64_t at = w->GetCurrentFrame();
    while (at < n) {
        const std::int64_t before = at;
        // The library drops a step asked for while it decodes the one
        // before, or before a frame is ready: ask until the frame moves.
        test::ProcessUntil([&] {
            at = w->GetCurrentFrame();
            if (at != before) return true;
            w->StepForward();
            return false;
        });
        if (at <= before)
            return ::testing::AssertionFailure() << "a step from frame " << before << " gave frame " << at
                                                 << " (on the way to " << n << ")";
    }
    return ::testing::AssertionSuccess();
}

TEST_F(FileMode, AClickOnTheBarsTrackSeeksThere) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec(0, At(10, 0, 0), 8));
    QSlider* bar = form->tbx_PlayPos;
    auto clickAt = [&](double f) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(int(bar->width() * f), bar->height() / 2));
    };
    // Nothing plays yet: the handle stays where it is.
    ASSERT_EQ(form->SelectedWindow, nullptr);
    clickAt(0.75);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(form->PlayPosTag, 0);
    TPlayWindow* w = PlayOne(*this, *form);
    ASSERT_NE(w, nullptr);
    // Paused before the click: moved there, still paused.
    clickAt(0.75);
    EXPECT_NEAR(w->GetPlayPos(), 0.75, 0.1);
    EXPECT_TRUE(w->Paused);
    EXPECT_EQ(form->PlayPosTag, 0);
    EXPECT_TRUE(form->PlayTimer->isActive());
    // Playing before the click: moved there, playing on.
    form->tb_PlayBeginClick();
    w->Pause(false);
    form->UpdatePlayButtons(w);
    clickAt(0.5);
    EXPECT_NEAR(w->GetPlayPos(), 0.5, 0.1);
    EXPECT_FALSE(w->Paused);
    EXPECT_TRUE(w->Playing);
    // The play timer runs on without a selected window and stops when the
    // selected window does not play.
    form->SelectedWindow = nullptr;
    form->FilePlayTimerTimer();
    EXPECT_TRUE(form->PlayTimer->isActive());
    form->SelectedWindow = w;
    ASSERT_TRUE(w->Stop());
    form->FilePlayTimerTimer();
    EXPECT_FALSE(form->PlayTimer->isActive());
    // The selected window does not play: a click leaves the handle alone.
    const int stays = bar->value();
    clickAt(stays < bar->maximum() / 2 ? 0.8 : 0.2);
    EXPECT_EQ(bar->value(), stays);
    EXPECT_FALSE(w->Playing);
}

// The frame a window shows, by its picture's grey level.
int ShownFrame(TPlayWindow* w) {
    return test::NearestFrame(w->framebuffer()->pixel(w->width() / 2, w->height() / 2), 200);
}

// Marks at frames 48 and 119 of a recording with a key frame every 25: the
// clip runs from the key frame at or before the begin (25) up to the first
// key frame after the end (125), so that it holds every marked picture; read
// back by the independent pack reader.
TEST_F(FileMode, CutsTheWholeMarkedPieceFromKeyFrameToKeyFrame) {
    auto form = MakeForm();
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    ASSERT_TRUE(StepTo(w, 48));
    form->ClipCut->ImgBtn_ClipBeginClick();
    const int shownAtBegin = ShownFrame(w);
    ASSERT_GT(w->Clip.BeginFrame, 0);
    EXPECT_EQ(w->Clip.FileName, "D:\\0-0-20260115100000.MPG");
    EXPECT_EQ(form->PlayPosSelEnd(), form->tbx_PlayPos->maximum());
    ASSERT_TRUE(StepTo(w, 119));
    form->ClipCut->ImgBtn_ClipEndClick();
    const int shownAtEnd = ShownFrame(w);
    ASSERT_GE(w->Clip.EndFrame, 119);
    ASSERT_LE(w->Clip.EndFrame, 125);  // the picture shown lies before the key frame 125
    form->ClipCut->ImgBtn_CaptureRecClick();
    const QString done = LoadStr(65273);
    RunUntil([&] { return !boxes_.empty(); });
    ASSERT_EQ(boxes_.size(), 1u);
    const QString text = QString::fromStdString(boxes_[0].text);
    ASSERT_TRUE(text.startsWith(done)) << boxes_[0].text;
    EXPECT_TRUE(text.mid(done.size()).startsWith("C:\\CaptureCut\\2026-01-15 ")) << boxes_[0].text;
    EXPECT_TRUE(text.endsWith(".MPG")) << boxes_[0].text;
    const fs::path clip = *platform::drives::toNative(text.mid(done.size()).toStdString());
    // Every picture the user saw between the marks is in the clip.
    const Keys cut = KeysOf(clip);
    EXPECT_TRUE(Covers(cut, std::uint32_t(w->Clip.BeginFrame - 1), std::uint32_t(w->Clip.EndFrame - 1)));
    EXPECT_TRUE(Covers(cut, std::uint32_t(shownAtBegin), std::uint32_t(shownAtEnd)));
    ASSERT_FALSE(cut.frames.empty());
    EXPECT_EQ(cut.frames.front(), 25u);
    EXPECT_EQ(cut.frames.back(), 124u);
    // Byte for byte: the head, then the source from one key frame to the next.
    const Keys keys = KeysOf(source);
    const std::int64_t start = keys.AtOrBefore(std::uint32_t(w->Clip.BeginTime / 40));
    const std::int64_t end = keys.After(std::uint32_t(w->Clip.EndTime / 40));
    ASSERT_GT(end, start);
    const std::string bytes = ReadAll(source);
    EXPECT_TRUE(ReadAll(clip) == bytes.substr(0, 64) + bytes.substr(std::size_t(start), std::size_t(end - start)));

    // A second cut in the same second takes a free name; the first stays.
    boxes_.clear();
    form->ClipCut->ImgBtn_CaptureRecClick();
    RunUntil([&] { return !boxes_.empty(); });
    ASSERT_EQ(boxes_.size(), 1u);
    const QString second = QString::fromStdString(boxes_[0].text).mid(done.size());
    EXPECT_NE(second, text.mid(done.size()));
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_EQ(ReadAll(*platform::drives::toNative(second.toStdString())), ReadAll(clip));

    // The clip plays in the library.
    form->ChooseOpenFiles = [&] { return QStringList{QString::fromStdString(clip.string())}; };
    form->btn_SelectNoneFileClick();
    form->tb_OpenFileClick();
    form->lv_ReplayFileList->topLevelItem(form->lv_ReplayFileList->topLevelItemCount() - 1)
        ->setCheckState(0, Qt::Checked);
    form->tb_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    TPlayWindow* c = form->Container->Windows().GetWindow(0);
    // It started (a short clip may have played to its end since, on the
    // test clock).
    EXPECT_TRUE(form->tb_Pause->isEnabled());
    EXPECT_EQ(c->Channel, -1);
    // The library counts a file's frames from its first to one before its
    // last: 100 frames, 25 to 124.
    EXPECT_EQ(c->TotalFrames, 124 - 1 - 25);
}

// An end mark in the file's last group of pictures (no key frame follows)
// cuts to the file's end; marks within one group of pictures cut that group,
// the last one too (the library finds no key frame at or before a mark
// there).
TEST_F(FileMode, AnEndMarkWithNoKeyFrameAfterItCutsToTheFilesEnd) {
    auto form = MakeForm();
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    TPlayWindow* w = PlayForCut(*this, *form);  // 200 frames, key frames 0, 25, ..., 175
    ASSERT_TRUE(w && w->IndexReady);
    const struct {
        std::int64_t begin, end;
        std::uint32_t first, last;
    } cases[] = {{60, 62, 50, 74}, {105, 190, 100, 199}, {180, 195, 175, 199}};
    const QString done = LoadStr(65273);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        ASSERT_TRUE(StepTo(w, c.begin));
        form->ClipCut->ImgBtn_ClipBeginClick();
        ASSERT_TRUE(StepTo(w, c.end));
        form->ClipCut->ImgBtn_ClipEndClick();
        ASSERT_LE(w->Clip.EndFrame, std::int32_t(c.last) + 1);
        boxes_.clear();
        form->ClipCut->ImgBtn_CaptureRecClick();
        RunUntil([&] { return !boxes_.empty(); });
        ASSERT_EQ(boxes_.size(), 1u);
        const QString text = QString::fromStdString(boxes_[0].text);
        ASSERT_TRUE(text.startsWith(done)) << boxes_[0].text;
        const Keys cut = KeysOf(*platform::drives::toNative(text.mid(done.size()).toStdString()));
        EXPECT_TRUE(Covers(cut, std::uint32_t(w->Clip.BeginFrame - 1), std::uint32_t(w->Clip.EndFrame - 1)));
        ASSERT_FALSE(cut.frames.empty());
        EXPECT_EQ(cut.frames.front(), c.first);
        EXPECT_EQ(cut.frames.back(), c.last);
    }
    // The last case's clip ends with the source's last byte.
    const std::string bytes = ReadAll(source);
    const std::int64_t start = KeysOf(source).AtOrBefore(std::uint32_t(w->Clip.BeginFrame - 1));
    const std::string clip = ReadAll(*platform::drives::toNative(form->ClipCut->Worker()->LastJob().DestFile));
    EXPECT_TRUE(clip == bytes.substr(0, 64) + bytes.substr(std::size_t(start))) << clip.size() << " bytes";
}

TEST_F(FileMode, CutRefusalsAndTheBeginMarkAlone) {
    auto form = MakeForm();
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    // No window: the snapshot button says so.
    form->Snapshots->ImgBtn_CaptureBMPClick();
    EXPECT_TRUE(SawBox(LoadStr(65258)));
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    ASSERT_TRUE(StepTo(w, 60));
    form->ClipCut->ImgBtn_ClipBeginClick();
    // The index not built yet.
    w->IndexReady = false;
    boxes_.clear();
    form->ClipCut->ImgBtn_CaptureRecClick();
    EXPECT_TRUE(SawBox(LoadStr(65276)));
    w->IndexReady = true;
    // A cut running: refused.
    w->Clip.EndFrame = std::int32_t(w->GetTotalFrames());
    w->Clip.SelEnd = form->tbx_PlayPos->maximum();
    std::atomic<bool> release{false};
    kestrel::CutFaults hold;
    hold.eachBlock = [&] {
        while (!release) std::this_thread::yield();
    };
    form->ClipCut->Worker()->SetFaultsForTests(hold);
    boxes_.clear();
    form->ClipCut->ImgBtn_CaptureRecClick();
    ASSERT_TRUE(form->ClipCut->Worker()->Busy());
    form->ClipCut->ImgBtn_CaptureRecClick();
    EXPECT_TRUE(SawBox(LoadStr(65275)));
    release = true;
    // The begin mark alone reaches the file's end.
    RunUntil([&] { return SawBox(LoadStr(65273) + QString::fromStdString(form->ClipCut->Worker()->LastJob().DestFile)); });
    const std::string dest = form->ClipCut->Worker()->LastJob().DestFile;
    const Keys keys = KeysOf(source);
    const std::int64_t start = keys.AtOrBefore(std::uint32_t(w->Clip.BeginTime / 40));
    const std::string bytes = ReadAll(source);
    EXPECT_EQ(ReadAll(*platform::drives::toNative(dest)), bytes.substr(0, 64) + bytes.substr(std::size_t(start)));

    // Marks cleared: the whole file.
    form->ClipCut->ImgBtn_CaptureClearClick();
    EXPECT_EQ(form->PlayPosSelEnd(), 0);
    boxes_.clear();
    form->ClipCut->ImgBtn_CaptureRecClick();
    ASSERT_EQ(boxes_.size(), 1u);
    const QString text = QString::fromStdString(boxes_[0].text);
    ASSERT_TRUE(text.startsWith(LoadStr(65273)));
    EXPECT_EQ(ReadAll(*platform::drives::toNative(text.mid(LoadStr(65273).size()).toStdString())), bytes);
}

// So does the scissors' copy of a whole file.
TEST_F(FileMode, AFailedWholeFileCopySaysWhyAndLeavesNoFile) {
    auto form = MakeForm();
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    // Marks set on the file and cleared: the scissors copy the whole file.
    ASSERT_TRUE(StepTo(w, 30));
    form->ClipCut->ImgBtn_ClipBeginClick();
    form->ClipCut->ImgBtn_CaptureClearClick();
    boxes_.clear();
    {
        FileSizeLimit full(4096);
        form->ClipCut->ImgBtn_CaptureRecClick();  // no marks: the whole file
    }
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(QString::fromStdString(boxes_[0].text), LoadStr(65291) + "\r" + LoadStr(65293));
    const fs::path cuts = *platform::drives::toNative("C:\\CaptureCut");
    EXPECT_TRUE(!fs::exists(cuts) || fs::is_empty(cuts));
}

TEST_F(FileMode, ACutStartedDuringAWholeFileCopyTakesAnotherName) {
    auto form = MakeForm();
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    ASSERT_TRUE(StepTo(w, 30));
    form->ClipCut->ImgBtn_ClipBeginClick();
    form->ClipCut->ImgBtn_CaptureClearClick();
    // No marks: a whole-file copy, during which the user marks a begin and
    // cuts in the same second (the copy's target exists only under a
    // temporary name then).
    struct OneSecond : platform::clock::Clock {
        platform::clock::Clock& inner;
        platform::clock::LocalTime at;
        explicit OneSecond(platform::clock::Clock& c) : inner(c), at(c.localTime()) {}
        std::uint32_t tickCount() override { return inner.tickCount(); }
        platform::clock::LocalTime localTime() override { return at; }
        bool sleepFor(std::uint32_t ms, std::stop_token stop) override { return inner.sleepFor(ms, stop); }
    } oneSecond(clock_);
    platform::clock::install(&oneSecond);
    struct Restore {
        platform::clock::Clock& clock;
        ~Restore() { platform::clock::install(&clock); }
    } restore{clock_};
    bool once = false;
    SetMessagePump([&] {
        if (once) return;
        once = true;
        form->ClipCut->ImgBtn_ClipBeginClick();
        form->ClipCut->ImgBtn_CaptureRecClick();
    });
    form->ClipCut->ImgBtn_CaptureRecClick();
    SetMessagePump({});
    ASSERT_TRUE(once);
    const QString done = LoadStr(65273);
    RunUntil([&] { return boxes_.size() >= 2; });
    ASSERT_EQ(boxes_.size(), 2u);
    std::vector<std::string> names;
    for (const auto& b : boxes_) {
        const QString text = QString::fromStdString(b.text);
        ASSERT_TRUE(text.startsWith(done)) << b.text;
        names.push_back(text.mid(done.size()).toStdString());
    }
    EXPECT_NE(names[0], names[1]);
    const std::string copy = form->ClipCut->Worker()->LastJob().DestFile == names[0] ? names[1] : names[0];
    const std::string bytes = ReadAll(source);
    EXPECT_EQ(ReadAll(*platform::drives::toNative(copy)), bytes);
    const std::string clip = ReadAll(*platform::drives::toNative(form->ClipCut->Worker()->LastJob().DestFile));
    EXPECT_LT(clip.size(), bytes.size());
    EXPECT_EQ(clip.substr(0, 64), bytes.substr(0, 64));
}

TEST_F(FileMode, AMarkedCutOfAFileOfFourGiBIsRefused) {
    auto form = MakeForm();
    const fs::path source = dir_ / "0-0-20260115100000.MPG";
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    int dialogs = 0;
    form->ChooseCutDrive = [&] {
        ++dialogs;
        return std::optional<char>('C');
    };
    ASSERT_TRUE(StepTo(w, 30));
    form->ClipCut->ImgBtn_ClipBeginClick();
    ASSERT_GT(w->Clip.BeginFrame, 0);
    // The file grown (sparse) to 4 GiB: its key-frame positions no longer
    // reach every byte.
    fs::resize_file(source, std::uintmax_t(1) << 32);
    boxes_.clear();
    form->ClipCut->ImgBtn_CaptureRecClick();
    EXPECT_TRUE(SawBox(LoadStr(65277)));
    EXPECT_EQ(dialogs, 0);
    EXPECT_FALSE(form->ClipCut->Worker()->Busy());
    EXPECT_FALSE(fs::exists(dir_ / "C" / "CaptureCut"));
}

TEST_F(FileMode, ClosingDuringACutStopsItAndLeavesNoFile) {
    auto form = MakeForm();
    TPlayWindow* w = PlayForCut(*this, *form);
    ASSERT_TRUE(w && w->IndexReady);
    ASSERT_TRUE(StepTo(w, 30));
    form->ClipCut->ImgBtn_ClipBeginClick();
    std::atomic<bool> inBlock{false};
    kestrel::TThreadReplayVideoCapture* worker = form->ClipCut->Worker();
    kestrel::CutFaults hold;
    hold.eachBlock = [&] {
        inBlock = true;
        while (!worker->StopRequested()) std::this_thread::yield();
    };
    worker->SetFaultsForTests(hold);
    form->ClipCut->ImgBtn_CaptureRecClick();
    while (!inBlock) std::this_thread::yield();
    const fs::path folder = dir_ / "C" / "CaptureCut";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    form->close();
    EXPECT_TRUE(form->Closed());
    EXPECT_FALSE(worker->Busy());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

TEST_F(FileMode, ThePagesTabsSwitchTheMode) {
    auto form = MakeForm();  // file mode
    form->ChannelRecords[0]->Add(Rec(0, At(10, 0, 0), 4));
    QTabBar* tabs = form->pgc1->tabBar();
    const auto clickTab = [&](QWidget* page) {
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(form->pgc1->indexOf(page)).center());
    };
    clickTab(form->tsTimeControl);
    EXPECT_EQ(form->pgc1->currentWidget(), form->tsTimeControl);
    EXPECT_EQ(form->ImgBtn_ChangeMode->Tag(), 0);
    clickTab(form->tsFileMode);
    EXPECT_EQ(form->pgc1->currentWidget(), form->tsFileMode);
    EXPECT_EQ(form->ImgBtn_ChangeMode->Tag(), 1);
    // The play button plays the ticked file, as on the page the mode button
    // shows.
    Tick(*form, 0);
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 1);
    form->lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
    boxes_.clear();
    emit form->ImgBtn_Play->Click();
    EXPECT_TRUE(boxes_.empty()) << boxes_[0].text;
    EXPECT_EQ(form->Container->Windows().Count(), 1);
    // A click on the page already shown changes nothing.
    clickTab(form->tsFileMode);
    EXPECT_EQ(form->ImgBtn_ChangeMode->Tag(), 1);
    EXPECT_EQ(form->Container->Windows().Count(), 1);
}

TEST_F(FileMode, UseEmbedTakesOneFromTheNamesChannel) {
    { std::ofstream(dir_ / "Server.ini") << "[Embed]\r\nUseEmbed=1\r\n"; }
    auto form = MakeForm();
    form->ChannelRecords[2]->Add(Rec(5, At(10, 0, 0), 3));  // named with channel 5
    Tick(*form, 2);
    ASSERT_EQ(form->lv_ReplayFileList->topLevelItemCount(), 1);
    form->lv_ReplayFileList->topLevelItem(0)->setCheckState(0, Qt::Checked);
    form->tb_PlayClick();
    ASSERT_EQ(form->Container->Windows().Count(), 1);
    EXPECT_EQ(form->Container->Windows().GetWindow(0)->Channel, 4);
}

TEST_F(FileMode, SnapshotOfTheShownPictureInTodaysReplayFolder) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec(0, At(10, 0, 0), 4));
    TPlayWindow* w = PlayOne(*this, *form);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Paused);
    // Paused before a picture was shown, the snapshot is the picture a step
    // shows next.
    form->Snapshots->ImgBtn_CaptureBMPClick();
    RunUntil([&] {
        if (!LastSnapshotPath(w->Port).empty()) return true;
        w->StepForward();
        return false;
    });
    const std::string first = LastSnapshotPath(w->Port);
    ASSERT_FALSE(first.empty());
    // Paused on a picture: it is saved at once, under a name of its own.
    form->Snapshots->ImgBtn_CaptureBMPClick();
    const std::string path = LastSnapshotPath(w->Port);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path, first);
    EXPECT_TRUE(fs::exists(*platform::drives::toNative(first))) << first;
    EXPECT_NE(path.find("\\RB\\"), std::string::npos) << path;
    EXPECT_NE(path.find(FormatDateCode(Today())), std::string::npos) << path;
    const auto native = platform::drives::toNative(path);
    ASSERT_TRUE(native && fs::exists(*native));
    if (std::system("command -v identify >/dev/null 2>&1") == 0) {
        const std::string cmd = "identify -format '%m %w' '" + native->string() + "'";
        std::FILE* p = ::popen(cmd.c_str(), "r");
        char out[64] = {};
        ASSERT_TRUE(p && std::fgets(out, sizeof out, p));
        ::pclose(p);
        EXPECT_EQ(std::string(out).substr(0, 3), "BMP") << out;
    }
}

// A snapshot that cannot be written says so and why and leaves no file:
// its folder blocked by a file of that name, or the disk full (a file size
// limit), on a paused window (written at once) and on one that waits for its
// next picture (written by the library's thread).
TEST_F(FileMode, AFailedSnapshotSaysWhyAndLeavesNoFile) {
    auto form = MakeForm();
    form->ChannelRecords[0]->Add(Rec(0, At(10, 0, 0), 4));
    TPlayWindow* w = PlayOne(*this, *form);
    ASSERT_TRUE(w);
    // A first picture shown, so that a paused window's snapshot is taken at once.
    form->Snapshots->ImgBtn_CaptureBMPClick();
    RunUntil([&] {
        if (!LastSnapshotPath(w->Port).empty()) return true;
        w->StepForward();
        return false;
    });
    const fs::path written = *platform::drives::toNative(LastSnapshotPath(w->Port));
    ASSERT_TRUE(fs::exists(written));
    const fs::path folder = written.parent_path();
    fs::remove_all(folder);
    const QString failed = LoadStr(65296) + "\r";
    const QString shownFolder = QString::fromStdString(w->SnapshotFileName()).section('\\', 0, -2);
    enum Fault { FolderBlocked, DiskFull };
    const struct {
        Fault fault;
        bool paused;
        QString why;
    } cases[] = {
        {FolderBlocked, true, LoadStr(65279).replace("%s", shownFolder)},
        {FolderBlocked, false, LoadStr(65279).replace("%s", shownFolder)},
        {DiskFull, true, LoadStr(65253)},
        {DiskFull, false, LoadStr(65253)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fault << " paused " << c.paused);
        fs::remove_all(folder);
        std::optional<FileSizeLimit> limit;
        if (c.fault == FolderBlocked) std::ofstream(folder) << "x";
        else {
            fs::create_directories(folder);
            limit.emplace(1000);
        }
        boxes_.clear();
        if (!c.paused) {
            ASSERT_TRUE(w->Pause(false));
        }
        form->Snapshots->ImgBtn_CaptureBMPClick();
        RunUntil([&] { return !boxes_.empty(); });
        if (!c.paused) {
            ASSERT_TRUE(w->Pause(true));
        }
        limit.reset();
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(QString::fromStdString(boxes_[0].text), failed + c.why);
        EXPECT_EQ(QString::fromStdString(boxes_[0].caption), LoadStr(65295));
        EXPECT_TRUE(LastSnapshotPath(w->Port).empty());
        if (c.fault == DiskFull) EXPECT_TRUE(fs::is_empty(folder));
        else EXPECT_TRUE(fs::is_regular_file(folder));
    }
    fs::remove_all(folder);
}

// The bottom panel's pages lie inside the screen at every screen size: the
// hour grid with all its rows reachable by its scroll bar, the file list and
// the file page's buttons.
TEST_F(FileMode, BottomPanelsInsideTheScreen) {
    for (const QSize screen : {QSize(800, 600), QSize(1024, 768), QSize(1280, 1024), QSize(1920, 1080)}) {
        MakeChannelList(16);
        TLocalReplayForm::SetScreenSizeForTests(screen);
        auto form = std::make_unique<TLocalReplayForm>();
        form->show();
        QApplication::processEvents();
        const QRect inside(QPoint(0, 0), screen);
        auto check = [&](QWidget* w) {
            const QRect r(w->mapTo(form.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(inside.contains(r)) << screen.width() << "x" << screen.height() << " "
                                            << w->objectName().toStdString() << " at " << r.x() << "," << r.y()
                                            << " " << r.width() << "x" << r.height();
        };
        for (int page = 0; page < 2; ++page) {
            form->pgc1->setCurrentIndex(page);
            QApplication::processEvents();
            check(form->pgc1);
            if (page == 0) {
                for (QWidget* w : {static_cast<QWidget*>(form->DG_Hour), static_cast<QWidget*>(form->DG_Min),
                                   static_cast<QWidget*>(form->ImgBtn_HourNext)})
                    check(w);
                // Visible within its page, the hour grid's scroll bar shows.
                const QRect page0 = form->tsTimeControl->rect();
                const QRect grid(form->DG_Hour->mapTo(form->tsTimeControl, QPoint(0, 0)), form->DG_Hour->size());
                EXPECT_TRUE(page0.contains(grid)) << screen.width();
                EXPECT_TRUE(form->DG_Hour->verticalScrollBar()->isVisible()) << screen.width();
            } else {
                const QRect page1 = form->tsFileMode->rect();
                for (QWidget* w : {static_cast<QWidget*>(form->lv_ReplayFileList), static_cast<QWidget*>(form->btn_BackupFile),
                                   static_cast<QWidget*>(form->clb_Channel), static_cast<QWidget*>(form->btn_InvertChannel),
                                   static_cast<QWidget*>(form->dtp_et), static_cast<QWidget*>(form->cb_concatenation)}) {
                    check(w);
                    const QRect r(w->mapTo(form->tsFileMode, QPoint(0, 0)), w->size());
                    EXPECT_TRUE(page1.contains(r) && r.width() >= 40) << screen.width() << " " << w->objectName().toStdString();
                }
                // From 1024 pixels on every text of the page shows whole.
                if (screen.width() < 1024) continue;
                auto whole = [&](QWidget* w, const QString& text, int extra) {
                    const int need = QFontMetrics(w->font()).horizontalAdvance(text) + extra;
                    EXPECT_GE(w->width(), need) << screen.width() << " " << w->objectName().toStdString();
                    const QRect r(w->mapTo(form->tsFileMode, QPoint(0, 0)), w->size());
                    EXPECT_TRUE(page1.contains(r)) << screen.width() << " " << w->objectName().toStdString();
                };
                for (QPushButton* b : {form->btn_SelectAllChannel, form->btn_SelectNoneChannel, form->btn_InvertChannel,
                                       form->btn_SelectAllFile, form->btn_SelectNoneFile, form->btn_InvertFile,
                                       form->btn_OpenFile, form->btn_ClearFile, form->btn_BackupFile})
                    whole(b, b->text(), 6);
                whole(form->lb_BeginTime, form->lb_BeginTime->text(), 0);
                whole(form->lb_EndTime, form->lb_EndTime->text(), 0);
                whole(form->cb_concatenation, form->cb_concatenation->text(), 18);
                // Side by side, not over one another.
                QWidget* row[] = {form->btn_SelectAllChannel, form->btn_SelectNoneChannel, form->btn_InvertChannel,
                                  form->btn_SelectAllFile, form->btn_SelectNoneFile, form->btn_InvertFile,
                                  form->btn_OpenFile, form->btn_ClearFile, form->btn_BackupFile};
                for (std::size_t i = 1; i < std::size(row); ++i)
                    EXPECT_LT(row[i - 1]->geometry().right(), row[i]->geometry().left())
                        << screen.width() << " " << row[i]->objectName().toStdString();
            }
        }
    }
    TLocalReplayForm::SetScreenSizeForTests({1024, 768});
}

}  // namespace

KESTREL_QT_TEST_MAIN

// The snapshot browser offscreen: the kinds and channels listed, previous and
// next at the ends, zoom and pan geometry, painting of a zoomed picture, save
// and printing to a PDF file read back by pdfimages and pdftoppm.
#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QPrinter>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ShowBMPForm.h"
#include "fixture.h"
#include "globals.h"
#include "platform/dialog.h"
#include "search.h"
#include "search_date.h"

namespace {

using kestrel::test::Drives;
namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Snapshots of 2026-01-15 on drive D and the browser over them, its panel 700 x 535.
struct Browser {
    Drives drives;
    std::unique_ptr<kestrel::TSearch> search;
    kestrel::TSearchDate dates;
    std::unique_ptr<TShowBMPForm> form;
    QImage picture{352, 288, QImage::Format_RGB32};

    Browser() {
        kestrel::MakeChannelList(8);
        search = std::make_unique<kestrel::TSearch>(&kestrel::ChannelList);
        // Quadrants of four colours: a zoomed view shows where it is.
        picture.fill(Qt::blue);
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 176; ++x) picture.setPixelColor(x, y, Qt::red);
        snapshot(0, "PB", "0-2-20260115100000.BMP");
        snapshot(0, "PB", "0-2-20260115100500.BMP");
        snapshot(3, "RB", "3-3-20080115101500.BMP");
        dates.AddDates({"20260114", "20260115"});
    }
    fs::path snapshot(int channel, const char* kind, const char* name) {
        fs::path p = drives.d.path / "DVRDat" / "20260115" / std::to_string(channel + 1) / kind / name;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(picture.save(QString::fromStdString(p.string()), "BMP"));
        return p;
    }
    void open() {
        TShowBMPContext c;
        c.Search = search.get();
        c.SearchDate = &dates;
        form = std::make_unique<TShowBMPForm>(c);
        form->resize(1600, 1000);
        form->Panel1->setFixedSize(700, 535);
        form->show();
        QApplication::processEvents();
    }
    int rows() const { return form->lv_BMPList->topLevelItemCount(); }
    QRect pic() const { return form->im_ShowBMP->geometry(); }
    void select(int row) { form->lv_BMPList->setCurrentItem(form->lv_BMPList->topLevelItem(row)); }
};

TEST(ShowBMPForm, ListsTheNewestDayByKindAndChannel) {
    Browser b;
    b.open();
    ASSERT_EQ(b.form->lv_ReplayDateList->count(), 2);
    EXPECT_EQ(b.form->lv_ReplayDateList->currentItem()->text(), "2026-01-15");
    ASSERT_EQ(b.rows(), 3);
    auto* replay = b.form->lv_BMPList->topLevelItem(2);
    EXPECT_EQ(replay->text(0), "4");
    EXPECT_EQ(replay->text(1), "2008-01-15 10:15:00");
    // Replay unticked: preview snapshots only; both unticked: none.
    b.form->clb_ReplayBMPFileTypeList->item(1)->setCheckState(Qt::Unchecked);
    ASSERT_EQ(b.rows(), 2);
    EXPECT_EQ(b.form->lv_BMPList->topLevelItem(0)->text(0), "1");
    b.form->clb_ReplayBMPFileTypeList->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(b.rows(), 0);
    b.form->clb_ReplayBMPFileTypeList->item(0)->setCheckState(Qt::Checked);
    b.form->clb_ReplayBMPFileTypeList->item(1)->setCheckState(Qt::Checked);
    // All channels off, then on again.
    b.form->sb_SelectChannelAllClick();
    EXPECT_EQ(b.rows(), 0);
    EXPECT_EQ(b.form->SelectChannelAllTag, 0);
    b.form->sb_SelectChannelAllClick();
    EXPECT_EQ(b.rows(), 3);
    // Sorted by the time column: descending first.
    b.form->lv_BMPListColumnClick(1);
    EXPECT_EQ(b.form->lv_BMPList->topLevelItem(0)->text(1), "2026-01-15 10:05:00");
    b.form->lv_BMPListColumnClick(1);
    EXPECT_EQ(b.form->lv_BMPList->topLevelItem(0)->text(1), "2008-01-15 10:15:00");
}

TEST(ShowBMPForm, PreviousAndNextStopAtTheEnds) {
    Browser b;
    b.open();
    b.select(0);
    EXPECT_TRUE(b.form->im_ShowBMP->isVisible());
    b.form->ToolButton4Click();
    EXPECT_EQ(b.form->lv_BMPList->indexOfTopLevelItem(b.form->lv_BMPList->currentItem()), 0);
    b.form->ToolButton5Click();
    b.form->ToolButton5Click();
    EXPECT_EQ(b.form->lv_BMPList->indexOfTopLevelItem(b.form->lv_BMPList->currentItem()), 2);
    b.form->ToolButton5Click();
    EXPECT_EQ(b.form->lv_BMPList->indexOfTopLevelItem(b.form->lv_BMPList->currentItem()), 2);
    // A listed file that has gone: the picture stays.
    const QRect before = b.pic();
    fs::remove(b.drives.d.path / "DVRDat" / "20260115" / "1" / "PB" / "0-2-20260115100000.BMP");
    b.select(0);
    EXPECT_TRUE(b.form->im_ShowBMP->isVisible());
    EXPECT_EQ(b.pic(), before);
}

TEST(ShowBMPForm, ZoomPanAndPaint) {
    Browser b;
    b.open();
    ASSERT_EQ(b.form->Panel1->size(), QSize(700, 535));
    b.select(0);
    EXPECT_EQ(b.pic(), QRect(174, 123, 352, 288));
    b.form->ToolButton6Click();
    EXPECT_EQ(b.pic(), QRect(86, 51, 528, 432));
    b.form->ToolButton10Click();
    EXPECT_EQ(b.pic(), QRect(174, 123, 352, 288));
    b.form->ToolButton7Click();
    EXPECT_EQ(b.pic(), QRect(218, 159, 264, 216));
    b.form->ToolButton10Click();

    // Twice in: 792 x 648, larger than the panel both ways; pans stop at the edges.
    b.form->ToolButton6Click();
    b.form->ToolButton6Click();
    EXPECT_EQ(b.pic().size(), QSize(792, 648));
    b.form->im_ShowBMPMouseDown({100, 100});
    b.form->im_ShowBMPMouseMove({400, 400}, Qt::LeftButton);
    EXPECT_EQ(b.pic().topLeft(), QPoint(0, 0));
    b.form->im_ShowBMPMouseMove({-2000, -2000}, Qt::LeftButton);
    EXPECT_EQ(b.pic().topLeft(), QPoint(700 - 792, 535 - 648));
    b.form->im_ShowBMPMouseMove({-1990, -1990}, Qt::NoButton);  // no button: no pan
    EXPECT_EQ(b.pic().topLeft(), QPoint(700 - 792, 535 - 648));

    // Far in: it stops below the toolkit's largest widget, and what shows is
    // the bitmap's corner, drawn at paint time.
    for (int i = 0; i < 60; ++i) b.form->ToolButton6Click();
    const QRect huge = b.pic();
    EXPECT_LE(huge.width(), QWIDGETSIZE_MAX);
    EXPECT_GT(huge.width() * 1.5, QWIDGETSIZE_MAX);
    b.form->im_ShowBMPMouseDown({0, 0});
    b.form->im_ShowBMPMouseMove({QWIDGETSIZE_MAX, QWIDGETSIZE_MAX}, Qt::LeftButton);
    EXPECT_EQ(b.pic().topLeft(), QPoint(0, 0));
    const QImage shot = b.form->Panel1->grab().toImage();
    EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::red));
    b.form->im_ShowBMPMouseMove({-2 * QWIDGETSIZE_MAX, -2 * QWIDGETSIZE_MAX}, Qt::LeftButton);
    EXPECT_EQ(b.form->Panel1->grab().toImage().pixelColor(695, 530), QColor(Qt::blue));
}

TEST(ShowBMPForm, SaveWritesWholeFilesAndReplacesNone) {
    Browser b;
    b.open();
    b.select(2);
    const fs::path source = b.drives.d.path / "DVRDat" / "20260115" / "4" / "RB" / "3-3-20080115101500.BMP";
    const fs::path out = b.drives.c.path / "saved";
    fs::create_directories(out);
    std::vector<std::string> boxes;
    platform::dialog::setPresenter([&](const platform::dialog::MessageBox& m) { boxes.push_back(m.caption + "|" + m.text); });
    struct Unset {
        ~Unset() { platform::dialog::setPresenter({}); }
    } unset;
    b.form->AskSaveName = [&] { return QString::fromStdString((out / "a").string()); };
    const mode_t mask = ::umask(027);  // a new file's permissions follow the umask
    b.form->tb_SaveClick();
    ::umask(mask);
    EXPECT_EQ(readAll(out / "a.BMP"), readAll(source));
    EXPECT_EQ(fs::status(out / "a.BMP").permissions(), fs::perms(0640));
    EXPECT_TRUE(boxes.empty());
    // An existing file keeps its bytes, and the user is told; nothing else is
    // left behind.
    std::ofstream(out / "b.BMP") << "old";
    b.form->AskSaveName = [&] { return QString::fromStdString((out / "b").string()); };
    b.form->tb_SaveClick();
    EXPECT_EQ(readAll(out / "b.BMP"), "old");
    EXPECT_EQ(boxes, std::vector<std::string>{"错误|文件 " + (out / "b.BMP").string() + " 创建失败！"});
    // A disk full (a file size limit): told, and no file.
    {
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old);
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 1000;
        ::setrlimit(RLIMIT_FSIZE, &small);
        b.form->AskSaveName = [&] { return QString::fromStdString((out / "full").string()); };
        b.form->tb_SaveClick();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &old, nullptr);
    }
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(fs::exists(out / "full.BMP"));
    // A Windows name on a drive of the map.
    b.form->AskSaveName = [] { return QStringLiteral("C:\\saved\\c"); };
    b.form->tb_SaveClick();
    EXPECT_EQ(readAll(out / "c.BMP"), readAll(source));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.BMP", "b.BMP", "c.BMP"}));
    // A source that cannot be read leaves nothing.
    EXPECT_FALSE(TShowBMPForm::CopySnapshot(QString::fromStdString((out / "none.BMP").string()),
                                            QString::fromStdString((out / "d.BMP").string())));
    EXPECT_FALSE(fs::exists(out / "d.BMP"));
}

// What a printout holds: the picture's pixels in the PDF (pdfimages) and the
// size it takes on the page, rendered back at the screen's resolution
// (pdftoppm) and measured as the extent of its non-white pixels.
struct Printout {
    QSize pixels, ppi, onPage;
};

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
}

Printout readPrintout(const fs::path& pdf, int screenDpi) {
    Printout r;
    // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
    std::istringstream in(run("pdfimages -list '" + pdf.string() + "'"));
    int images = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> cols;
        for (std::string c; f >> c;) cols.push_back(c);
        if (cols.size() < 14 || cols[0] != "1") continue;
        ++images;
        r.pixels = QSize(std::stoi(cols[3]), std::stoi(cols[4]));
        r.ppi = QSize(std::stoi(cols[12]), std::stoi(cols[13]));
    }
    EXPECT_EQ(images, 1);
    const fs::path page = pdf.parent_path() / "page";
    run("pdftoppm -r " + std::to_string(screenDpi) + " -singlefile -png '" + pdf.string() + "' '" + page.string() + "'");
    QImage rendered(QString::fromStdString(page.string() + ".png"));
    EXPECT_FALSE(rendered.isNull());
    int left = rendered.width(), top = rendered.height(), right = -1, bottom = -1;
    for (int y = 0; y < rendered.height(); ++y)
        for (int x = 0; x < rendered.width(); ++x)
            if (qGray(rendered.pixel(x, y)) < 200) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right >= 0) r.onPage = QSize(right - left + 1, bottom - top + 1);
    fs::remove(page.string() + ".png");
    return r;
}

TEST(ShowBMPForm, PrintsToAPdfAtTheSizeOnTheScreen) {
    Browser b;
    b.open();
    b.select(0);
    const int dpiX = b.form->logicalDpiX(), dpiY = b.form->logicalDpiY();
    ASSERT_EQ(dpiX, dpiY);
    const fs::path pdf = b.drives.c.path / "print.pdf";
    b.form->SetupPrinter = [&](QPrinter& p) {
        p.setOutputFormat(QPrinter::PdfFormat);
        p.setOutputFileName(QString::fromStdString(pdf.string()));
        return true;
    };
    // Natural size, zoomed in (528 x 432) and zoomed out of it (396 x 324),
    // then out of the natural size (264 x 216).
    const struct {
        const char* step;
        QSize shown;
    } cases[] = {{"natural", {352, 288}}, {"in", {528, 432}}, {"out", {396, 324}}, {"natural out", {264, 216}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string step = c.step;
        if (step == "in") b.form->ToolButton6Click();
        if (step == "out") b.form->ToolButton7Click();
        if (step == "natural out") {
            b.form->ToolButton10Click();
            b.form->ToolButton7Click();
        }
        ASSERT_EQ(b.pic().size(), c.shown);
        fs::remove(pdf);
        b.form->ToolButton11Click();
        ASSERT_TRUE(fs::exists(pdf));
        const Printout out = readPrintout(pdf, dpiX);
        // The bitmap's own pixels, laid out at the size shown.
        EXPECT_EQ(out.pixels, QSize(352, 288));
        EXPECT_NEAR(out.ppi.width(), dpiX * 352.0 / c.shown.width(), 1.0);
        EXPECT_NEAR(out.onPage.width(), c.shown.width(), 2);
        EXPECT_NEAR(out.onPage.height(), c.shown.height(), 2);
    }
}

}  // namespace

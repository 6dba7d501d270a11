// The snapshot browser: the preview and replay snapshots of a day, shown with
// zoom, pan, save and print.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <functional>
#include <memory>
#include <vector>

#include "datetime.h"
#include "record_list.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPrinter;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace kestrel {
class TSearch;
class TSearchDate;
}  // namespace kestrel

// The picture control: shows its bitmap at its own size, scaled while it
// paints (a zoomed picture is never a scaled copy in memory).
class TPictureBox : public QWidget {
public:
    using QWidget::QWidget;
    QImage Picture;
    bool AutoSize = true;  // sized to the bitmap
    std::function<void(QMouseEvent*)> OnMouseDown, OnMouseMove;

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
};

struct TShowBMPContext {
    kestrel::TSearch* Search = nullptr;
    kestrel::TSearchDate* SearchDate = nullptr;
    std::vector<QPixmap> FileTypeImages;
    QWidget* Owner = nullptr;  // the window it is centred on
    static TShowBMPContext FromMainWindow();
};

class TShowBMPForm : public QDialog {
public:
    explicit TShowBMPForm(TShowBMPContext context, QWidget* parent = nullptr);
    ~TShowBMPForm() override;

    void FormCreate();
    void FormShow();
    void FormClose();
    void RefreshSnapshots();
    void FillSnapshotList();
    void cmb_ServerChange();
    void sb_SelectChannelAllClick();
    void lv_BMPListChange();
    void lv_BMPListColumnClick(int column);
    void ToolButton4Click();  // previous
    void ToolButton5Click();  // next
    void ToolButton6Click();  // zoom in
    void ToolButton7Click();  // zoom out
    void ToolButton10Click(); // natural size
    void tb_SaveClick();
    void ToolButton11Click(); // print
    void ToolButton13Click(); // close
    void ShowPicture(const QString& path);
    void FitPicture();
    void Zoom(double factor);
    void im_ShowBMPMouseDown(QPoint globalPos);
    void im_ShowBMPMouseMove(QPoint globalPos, Qt::MouseButtons buttons);
    // Prints the picture at the size it has on the screen (zoomed or not) at
    // the page's top-left corner.
    bool PrintPicture(QPrinter& printer);
    // Copies a snapshot to target: never a partial file, never over an existing one.
    static bool CopySnapshot(const QString& source, const QString& target);

    // Questions the browser asks; tests answer them.
    std::function<QString()> AskSaveName;             // empty: cancelled
    std::function<bool(QPrinter& printer)> SetupPrinter;  // false: cancelled

    std::vector<std::unique_ptr<kestrel::TRecordList>> SnapshotLists;
    kestrel::TDateTime ServerListDay = -1;
    QPoint PanPoint;

    QToolButton *ToolButton4, *ToolButton5, *ToolButton6, *ToolButton7, *ToolButton10, *tb_Save, *ToolButton11,
        *ToolButton13;
    QWidget* Panel1;
    TPictureBox* im_ShowBMP;
    QListWidget* clb_ReplayBMPFileTypeList;
    QGroupBox* gb_Server;
    QComboBox* cmb_Server;
    QLabel* Label2;
    QPushButton* sb_SelectChannelAll;
    int SelectChannelAllTag = 1;
    QListWidget* clb_ReplayChannelList;
    QListWidget* lv_ReplayDateList;
    QTreeWidget* lv_BMPList;
    int BMPListTag = 0;  // 1 while the list is filled

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    TShowBMPContext context_;
    bool shown_ = false;
    bool closed_ = false;
    std::vector<int> sortState_;  // per column: 0 none, 1 descending, 2 ascending
};

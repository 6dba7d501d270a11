// The disc burning dialog: recordings of a day and hand-picked files are
// collected into a folder tree, which is burnt to a disc, saved as an ISO
// image file, or an ISO file is burnt as it is. The burner component
// (platform/burner) builds the image and writes on its own thread; its events
// arrive on the GUI thread.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QHash>
#include <QPixmap>
#include <functional>
#include <memory>
#include <vector>

#include "datetime.h"
#include "platform/burner.h"
#include "record_list.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimeEdit;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TImgBtn;

namespace kestrel {
class TSearch;
class TSearchDate;
}  // namespace kestrel

// A combo box that tells before its list drops down.
class TDropDownCombo : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> OnDropDown;
    void showPopup() override {
        if (OnDropDown) OnDropDown();
        QComboBox::showPopup();
    }
};

// What the dialog takes from the main window.
struct TBurnContext {
    kestrel::TSearch* Search = nullptr;
    kestrel::TSearchDate* SearchDate = nullptr;
    TImgBtn* BurnButton = nullptr;        // gets Tag 1 when no device layer starts
    std::vector<QPixmap> FileTypeImages;  // the main window's file-type pictures
    platform::burner::Options BurnerOptions;
    // The main window's context (LocalReplayForm).
    static TBurnContext FromMainWindow();
};

class TBurnForm : public QDialog {
public:
    explicit TBurnForm(TBurnContext context, QWidget* parent = nullptr);
    ~TBurnForm() override;

    // Handlers.
    void FormCreate();
    void FormShow();
    void InitBurner();
    void cbDrivesChange();
    void cb_SpeedDropDown();
    void lv_DateListChange();
    void cmb_ServerChange();
    void sb_ChannelSelectClick();
    void sb_FileSelectClick();
    void N1Click();
    void N2Click();
    void N3Click();
    void sb_AddListToBurnerClick();
    void lv_FileListDblClick();
    void NewFolderClick();
    void DeleteFolderClick();
    void RenameFolderClick();
    void AddNewFileClick();
    void DeleteFileClick();
    void ClearFileClick();
    void tb_NewCDClick();
    void tb_StartBurnClick();
    void tb_SaveAsISOClick();
    void tb_BurnISOClick();
    void tb_StopClick();
    void tb_CloseClick();
    void Timer1Timer();
    void mcdbDebugMessage(const std::string& text, int kind);
    void mcdbWriteDone(const std::string& error);
    void mcdbEraseDone(bool withError);
    void mcdbFinalizingTrack();
    void tv_DirTreeChange();

    // Steps.
    void RefreshDayFiles();
    void FillFileList();
    void AddToBurnList(const QString& entry, bool countIt);
    bool BuildImage();
    void Log(const QString& line);
    // The recording index of the channel list entry (0-based), of the day.
    QTreeWidgetItem* AddFolder(QTreeWidgetItem* parent, const QString& name);
    void DeleteFolder(QTreeWidgetItem* node);
    bool RenameFolder(QTreeWidgetItem* node, const QString& name);  // false: the old name stays
    QStringList NodeFiles(QTreeWidgetItem* node) const;

    // "Max" gives 0; else the number before the first "X" times 177 (CD
    // kinds) or 1385 (DVD kinds), rounded, in KB/s.
    static int ParseSpeed(const QString& text, int mediumKind);

    // Questions the dialog asks; tests answer them.
    std::function<bool(const QString& text, const QString& caption)> AskYesNo;
    std::function<bool(const QString& caption, const QString& prompt, QString& value)> AskText;
    std::function<QStringList(const QString& filter, bool several)> AskOpenFiles;

    // Fields.
    std::vector<std::unique_ptr<kestrel::TRecordList>> ChannelDayLists;
    bool Burning = false;
    std::int64_t TotalSize = 0;
    kestrel::TDateTime SelectedDay = 0;
    kestrel::TDateTime ServerListDay = -1;
    QHash<QString, std::int64_t> FileSizes;  // the size each listed path was counted with

    // The component and the controls.
    std::unique_ptr<platform::burner::Burner> mcdb;
    QToolButton *tb_NewDir, *tb_DelDir, *tb_RenameDir, *tb_NewFile, *tb_DelFile, *tb_ClearFile;
    QToolButton *tb_SaveAsISO, *tb_BurnISO, *tb_StartBurn, *tb_Stop, *tb_Close, *tb_NewCD;
    QTreeWidget* tv_DirTree;
    QTreeWidget* lv_Burner_FileList;
    QTreeWidget* lv_FileList;
    QListWidget* lv_DateList;
    QListWidget* clb_RecordType;
    QListWidget* clb_ChannelList;
    QGroupBox *gp_Channel, *gp_DateList, *gb_Server;
    QComboBox* cmb_Server;
    QComboBox* cbDrives;
    TDropDownCombo* cb_Speed;
    QTimeEdit *dtp_bTime, *dtp_eTime;
    QLabel *lb_Drive, *lb_BurnSpeed, *lb_TotalSize, *lb_BurnProgress, *lb_BurnSize, *lb_BurnBuffer, *lb_TimeArea;
    QLabel* pn_Searching;
    QLineEdit* Edit_Size;
    QPushButton *sb_AddListToBurner, *sb_FileSelect, *sb_ChannelSelect;
    QProgressBar *pcd, *pBuf, *pHBuf;
    QPlainTextEdit* Memo1;
    QTimer* Timer1;
    QMenu *TreeMenu, *BurnListMenu, *FileListMenu;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void ShowTotalSize();
    void SetBufferMaximum(std::int64_t size);
    void ShowNodeFiles(QTreeWidgetItem* node);
    void SetRootToday();
    QTreeWidgetItem* SelectedNode() const;
    void SubtractNode(QTreeWidgetItem* node);
    void SetTexts();
    void SizeListsByTexts();
    bool RecorderWritable();

    TBurnContext context_;
    bool shown_ = false;
    bool building_ = false;  // BuildImage runs (it lets the user interface work meanwhile)
    bool fileSelectAll_ = true;
    bool channelSelectAll_ = false;
};

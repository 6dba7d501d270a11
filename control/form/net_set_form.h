// TNetSetForm: the settings window of the address book. A tree of server
// groups under "连接组" (address, log-on and port table each), and per group
// a list of at most 49 channels (name, server channel, bandwidth, in use).
// Works on copies; OK writes the address book (both values in one commit)
// and hands the typed log-ons to the address book's memory, Cancel writes
// nothing. Made by the main form for one modal use.
#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "net_client_set.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace control {

class TNetSetForm : public QDialog {
    Q_OBJECT
public:
    // The ten port editors: the table entry each edits and whether it shows.
    struct PortEditor {
        const char* name;
        const char* label;
        int entry;
        bool shown;
    };
    static const std::array<PortEditor, 10> kPortEditors;

    TNetSetForm(TNetClientSet& set, QWidget* parent = nullptr);
    ~TNetSetForm() override;

    // How messages reach the user (a message box unless a test sets it).
    std::function<void(const QString&)> ShowMessage;

    QTreeWidget* tv_GroupTree = nullptr;
    QTreeWidgetItem* RootNode = nullptr;
    QTreeWidgetItem* CurrentNode = nullptr;
    QPushButton *sb_AddTreeNode = nullptr, *sb_ModTreeNode = nullptr, *sb_DelTreeNode = nullptr;
    QTreeWidget* lv_PortList = nullptr;
    QPushButton *sb_AddPortItem = nullptr, *sb_ModPortItem = nullptr, *sb_DelPortItem = nullptr;
    QWidget* pn_ClientPortSetPannel = nullptr;
    QLineEdit* ed_PortName = nullptr;
    QSpinBox* se_PortMainChannel = nullptr;
    QComboBox* cb_PortLostBFrame = nullptr;
    QPushButton *sb_PortSetOK = nullptr, *sb_PortSetCancel = nullptr;
    QGroupBox* grpGroupInfo = nullptr;
    QLineEdit *edt_MainAddr = nullptr, *edt_UserName = nullptr, *edt_Password = nullptr;
    QPushButton* bt_ModSocketPort = nullptr;
    QWidget* pn_SocketPortList = nullptr;
    QLabel* Label3 = nullptr;
    std::array<QSpinBox*, 10> PortSpins{};
    QLabel* im_Keyboor = nullptr;
    QPushButton *bt_OK = nullptr, *bt_Cancel = nullptr;
    bool Modified = false;

    // The group record and channel list a node holds (nullptr for the root).
    const TGroupInfo* GroupOf(QTreeWidgetItem* node) const;
    const std::vector<TChannelInfo>* ChannelsOf(QTreeWidgetItem* node) const;

    void tv_GroupTreeChange(QTreeWidgetItem* node);
    void sb_AddTreeNodeClick();
    void sb_ModTreeNodeClick();
    void sb_DelTreeNodeClick();
    void sb_AddPortItemClick();
    void sb_ModPortItemClick();
    void sb_DelPortItemClick();
    void sb_PortSetOKClick();
    void sb_PortSetCancelClick();
    void bt_ModSocketPortClick();
    void bt_OKClick();
    void bt_CancelClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Centres the window, frame included, on its screen: both ways, or
    // horizontally only.
    void centreOnScreen(bool vertically);
    bool centred_ = false;

    struct Group {
        TGroupInfo info;
        std::vector<TChannelInfo> channels;
    };
    QTreeWidgetItem* addGroupNode(QTreeWidgetItem* parent, const TGroupNode& node);
    void saveEditors();
    void showGroup(QTreeWidgetItem* node);
    void addChannelRow(const TChannelInfo& c, bool select);
    void setRow(QTreeWidgetItem* row, const QString& name, int channel, const QString& bandwidth);
    void openEditor(bool add);
    void closeEditor();
    void setEditing(bool on);
    std::vector<TGroupNode> treeNodes(QTreeWidgetItem* parent) const;
    std::uint32_t freshId();
    void message(const QString& text);

    TNetClientSet& set_;
    std::map<QTreeWidgetItem*, Group> groups_;
    std::uint32_t lastId_ = 0;
    int groupNumber_ = 0;
    bool adding_ = false, editing_ = false, loading_ = false;
    // Which port editors the user changed since the group was shown: only
    // those are written back, so that a stored value a spin box cannot hold
    // (outside 1..65535) survives a visit unchanged.
    std::array<bool, 10> portEdited_{};
};

}  // namespace control

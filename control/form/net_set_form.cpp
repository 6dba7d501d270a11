/*
 * A modal dialog that edits the address book: a tree of connection groups, each with an address,
 * user, password, port table and list of channels. The constructor loads the tree from the
 * TNetClientSet into groups_, which maps each tree item to a working copy of that group's info and
 * channels. The editors show the current group. When Modified is set, saveEditors copies them back
 * before the current node changes, before a group is added, and on OK. loading_ silences change
 * handlers while the code itself fills widgets. bt_OKClick flattens the tree with treeNodes,
 * writes it through TNetClientSet, then replaces the in-memory credentials.
 */
#include "net_set_form.h"

#include <algorithm>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "arithmetic.h"
#include "form_strings.h"
#include "form_widgets.h"

namespace control {
namespace {

// The index in this table is the stored stream level: 0 for "高", 1 for "一般", 2 for "低".
const QString kBandwidth[3] = {QStringLiteral("高"), QStringLiteral("一般"), QStringLiteral("低")};


// Text matching neither of the first two entries, an empty string included, counts as level 2.
int bandwidthLevel(const QString& text) {
    if (text == kBandwidth[0]) return 0;
    if (text == kBandwidth[1]) return 1;
    return 2;
}

// The dialog's buttons other than OK do not take Return.
QPushButton* button(const char* name, const QString& text, QWidget* parent) {
    auto* b = NamedButton(name, text, parent);
    // With autoDefault off, Return goes to the one default button (bt_OK, or sb_PortSetOK while
    // editing), not to whichever button has focus.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// Each row gives the spin box's object name, its label, an index into the group's port Entries,
// and whether the row is visible. Entries 7 to 12 have no editor. The two hidden rows are still
// filled by showGroup but are never written back by saveEditors.
const std::array<TNetSetForm::PortEditor, 10> TNetSetForm::kPortEditors = {{
    {"se_TCPVideoServerPortBase", "视频传输", 0, true},
    {"se_TCPRemotePlayServerPortBase", "远程回放", 1, true},
    {"se_TCPRemoteUpgradePort", "远程升级", 2, true},
    {"se_TCPClientPowerCheckPort", "分控端权限验证", 3, true},
    {"se_TCPSendFilePort", "发送/接收文件", 4, true},
    {"se_TCPChatRoomPort", "聊天室", 5, true},
    {"se_TCPDS_DCtrlPort", "DS_D距阵远程控制", 6, false},
    {"se_UDPMessageClientPort", "报警上传", 13, false},
    {"se_UDPMessageServerPort", "消息传送", 14, true},
    {"se_UDPNetTalkPort", "语音广播", 15, true},
}};

// Builds every widget under its designer object name, lays them out, and connects the signals. It
// then fills the tree with loading_ set, so that filling does not mark the dialog Modified.
TNetSetForm::TNetSetForm(TNetClientSet& set, QWidget* parent) : QDialog(parent), set_(set) {
    setObjectName(QStringLiteral("TNetSetForm"));
    setWindowTitle(QStringLiteral("分控设置"));
    QFont f(FormFontFace());
    f.setPointSize(9);
    setFont(f);

    // The tree of groups and its tool bar.
    tv_GroupTree = new QTreeWidget(this);
    tv_GroupTree->setObjectName(QStringLiteral("tv_GroupTree"));
    tv_GroupTree->setHeaderHidden(true);
    tv_GroupTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sb_AddTreeNode = button("sb_AddTreeNode", QStringLiteral("添加"), this);
    sb_ModTreeNode = button("sb_ModTreeNode", QStringLiteral("修改"), this);
    sb_DelTreeNode = button("sb_DelTreeNode", QStringLiteral("删除"), this);

    // The channel list, its tool bar and its editor.
    lv_PortList = new QTreeWidget(this);
    lv_PortList->setObjectName(QStringLiteral("lv_PortList"));
    lv_PortList->setColumnCount(3);
    lv_PortList->setHeaderLabels({QStringLiteral("名称"), QStringLiteral("主控通道"), QStringLiteral("网络带宽")});
    lv_PortList->setRootIsDecorated(false);
    lv_PortList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lv_PortList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sb_AddPortItem = button("sb_AddPortItem", QStringLiteral("添加"), this);
    sb_ModPortItem = button("sb_ModPortItem", QStringLiteral("修改"), this);
    sb_DelPortItem = button("sb_DelPortItem", QStringLiteral("删除"), this);
    pn_ClientPortSetPannel = new QWidget(this);
    pn_ClientPortSetPannel->setObjectName(QStringLiteral("pn_ClientPortSetPannel"));
    ed_PortName = NamedEdit("ed_PortName", pn_ClientPortSetPannel);
    se_PortMainChannel = new QSpinBox(pn_ClientPortSetPannel);
    se_PortMainChannel->setObjectName(QStringLiteral("se_PortMainChannel"));
    // Channel numbers are shown 1-based here; saveEditors stores them 0-based.
    se_PortMainChannel->setRange(1, kMaxChannels);
    cb_PortLostBFrame = new QComboBox(pn_ClientPortSetPannel);
    cb_PortLostBFrame->setObjectName(QStringLiteral("cb_PortLostBFrame"));
    for (const auto& t : kBandwidth) cb_PortLostBFrame->addItem(t);
    sb_PortSetOK = button("sb_PortSetOK", QStringLiteral("确定"), pn_ClientPortSetPannel);
    sb_PortSetCancel = button("sb_PortSetCancel", QStringLiteral("取消"), pn_ClientPortSetPannel);
    auto* editorRow = new QHBoxLayout(pn_ClientPortSetPannel);
    for (QWidget* w : std::initializer_list<QWidget*>{ed_PortName, se_PortMainChannel, cb_PortLostBFrame, sb_PortSetOK,
                                                      sb_PortSetCancel})
        editorRow->addWidget(w);
    // The channel editor stays hidden until openEditor is called. While it is shown, setEditing
    // disables the rest of the dialog.
    pn_ClientPortSetPannel->hide();

    // The group's address and log-on.
    grpGroupInfo = new QGroupBox(this);
    grpGroupInfo->setObjectName(QStringLiteral("grpGroupInfo"));
    edt_MainAddr = NamedEdit("edt_MainAddr", grpGroupInfo);
    // Room for the longest dotted address.
    edt_MainAddr->setMinimumWidth(edt_MainAddr->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);
    edt_UserName = NamedEdit("edt_UserName", grpGroupInfo);
    edt_Password = NamedEdit("edt_Password", grpGroupInfo, true);
    // The address on a line of its own, user and password beneath it.
    auto* info = new QGridLayout(grpGroupInfo);
    info->addWidget(NamedLabel("lblIP", QStringLiteral("主控地址"), grpGroupInfo), 0, 0);
    info->addWidget(edt_MainAddr, 0, 1, 1, 3);
    info->addWidget(NamedLabel("lblUserName", QStringLiteral("用户名"), grpGroupInfo), 1, 0);
    info->addWidget(edt_UserName, 1, 1);
    info->addWidget(NamedLabel("lblPassword", QStringLiteral("密码"), grpGroupInfo), 1, 2);
    info->addWidget(edt_Password, 1, 3);

    // The port panel (hidden at start).
    bt_ModSocketPort = button("bt_ModSocketPort", QStringLiteral("修改端口 >>"), this);
    pn_SocketPortList = new QWidget(this);
    pn_SocketPortList->setObjectName(QStringLiteral("pn_SocketPortList"));
    auto* ports = new QVBoxLayout(pn_SocketPortList);
    Label3 = NamedLabel("Label3", QStringLiteral("主控所使用的端口"), pn_SocketPortList);
    ports->addWidget(Label3);
    for (std::size_t i = 0; i < kPortEditors.size(); ++i) {
        const auto& e = kPortEditors[i];
        auto* row = new QWidget(pn_SocketPortList);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(new QLabel(QString::fromUtf8(e.label), row));
        auto* spin = new QSpinBox(row);
        spin->setObjectName(QString::fromLatin1(e.name));
        // A port: what the text's 1..1000000 would give past 65535 is
        // another port modulo 65536.
        spin->setRange(1, 65535);
        h->addWidget(spin);
        row->setVisible(e.shown);
        ports->addWidget(row);
        PortSpins[i] = spin;
        // i is captured by value, so each spin box marks its own slot in portEdited_. Values set
        // by showGroup under loading_ are ignored, so only a user's change is later written.
        connect(spin, &QSpinBox::valueChanged, this, [this, i] {
            if (loading_) return;
            Modified = true;
            portEdited_[i] = true;
        });
    }
    pn_SocketPortList->setFixedWidth(220);
    pn_SocketPortList->hide();

    im_Keyboor = KeyboardImage(this);
    bt_OK = NamedButton("bt_OK", QStringLiteral("确定"), this);
    bt_OK->setDefault(true);
    bt_Cancel = button("bt_Cancel", QStringLiteral("取消"), this);

    auto* left = new QVBoxLayout;
    auto* treeBar = new QHBoxLayout;
    for (QWidget* w : {sb_AddTreeNode, sb_ModTreeNode, sb_DelTreeNode}) treeBar->addWidget(w);
    left->addWidget(tv_GroupTree);
    left->addLayout(treeBar);
    auto* right = new QVBoxLayout;
    right->addWidget(grpGroupInfo);
    right->addWidget(lv_PortList);
    auto* listBar = new QHBoxLayout;
    for (QWidget* w : {sb_AddPortItem, sb_ModPortItem, sb_DelPortItem}) listBar->addWidget(w);
    right->addLayout(listBar);
    right->addWidget(pn_ClientPortSetPannel);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(im_Keyboor);
    bottom->addWidget(bt_ModSocketPort);
    bottom->addStretch();
    bottom->addWidget(bt_OK);
    bottom->addWidget(bt_Cancel);
    right->addLayout(bottom);
    auto* top = new QHBoxLayout(this);
    top->addLayout(left, 1);
    top->addLayout(right, 2);
    top->addWidget(pn_SocketPortList);
    setFixedSize(640, 420);

    connect(tv_GroupTree, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* now, QTreeWidgetItem*) { tv_GroupTreeChange(now); });
    // Only items in groups_ are renamed, so the root's caption never reaches a record. The name is
    // stored at once, whether or not Modified is set.
    connect(tv_GroupTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node, int) {
        // A caption edited in place names its group.
        auto it = groups_.find(node);
        if (loading_ || it == groups_.end()) return;
        it->second.info.Name.assign(ToRecordText(node->text(0)));
    });
    connect(lv_PortList, &QTreeWidget::itemChanged, this, [this] {
        if (!loading_) Modified = true;
    });
    connect(lv_PortList, &QTreeWidget::itemDoubleClicked, this, [this] { sb_ModPortItemClick(); });
    // textEdited fires only for user edits, not for setText in showGroup, so no loading_ check is
    // needed here.
    for (QLineEdit* e : {edt_MainAddr, edt_UserName, edt_Password})
        connect(e, &QLineEdit::textEdited, this, [this] { Modified = true; });
    connect(sb_AddTreeNode, &QPushButton::clicked, this, &TNetSetForm::sb_AddTreeNodeClick);
    connect(sb_ModTreeNode, &QPushButton::clicked, this, &TNetSetForm::sb_ModTreeNodeClick);
    connect(sb_DelTreeNode, &QPushButton::clicked, this, &TNetSetForm::sb_DelTreeNodeClick);
    connect(sb_AddPortItem, &QPushButton::clicked, this, &TNetSetForm::sb_AddPortItemClick);
    connect(sb_ModPortItem, &QPushButton::clicked, this, &TNetSetForm::sb_ModPortItemClick);
    connect(sb_DelPortItem, &QPushButton::clicked, this, &TNetSetForm::sb_DelPortItemClick);
    connect(sb_PortSetOK, &QPushButton::clicked, this, &TNetSetForm::sb_PortSetOKClick);
    connect(sb_PortSetCancel, &QPushButton::clicked, this, &TNetSetForm::sb_PortSetCancelClick);
    connect(bt_ModSocketPort, &QPushButton::clicked, this, &TNetSetForm::bt_ModSocketPortClick);
    connect(bt_OK, &QPushButton::clicked, this, &TNetSetForm::bt_OKClick);
    connect(bt_Cancel, &QPushButton::clicked, this, &TNetSetForm::bt_CancelClick);

    // FormCreate: the root and the groups of the address book, with new ids.
    loading_ = true;
    RootNode = new QTreeWidgetItem(tv_GroupTree, {QStringLiteral("连接组")});
    // addGroupNode also raises lastId_ to the highest stored id, so freshId continues past every
    // existing group.
    for (const auto& node : set_.FillGroupTree()) addGroupNode(RootNode, node);
    loading_ = false;
    Modified = false;
    // CurrentNode is set before the selection change below. tv_GroupTreeChange therefore sees no
    // change and does not save the still-empty editors.
    CurrentNode = RootNode;
    // FormShow: the root open and the first node selected.
    RootNode->setExpanded(true);
    tv_GroupTree->setCurrentItem(RootNode);
    showGroup(RootNode);
    // Centred on the screen, not over the main form that owns it (a dialog
    // moved before it is shown keeps its place); again once shown, when its
    // frame is known.
    centreOnScreen(true);
}

// The first show centres the dialog again, now that a window handle and frame margins exist;
// centred_ keeps later shows from moving it.
void TNetSetForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (centred_) return;
    centred_ = true;
    centreOnScreen(true);
}

// With vertically false only x changes, as after the port panel changes the width. Example: a
// screen 1920 wide at x 0 and a frame 660 wide give x = (1920 - 660) / 2 = 630.
void TNetSetForm::centreOnScreen(bool vertically) {
    const QScreen* s = screen();
    if (!s) return;
    const QRect area = s->geometry();
    // The frame as the window system has it now (the widget's own record of
    // it can lag behind a resize).
    const QSize frame = windowHandle() ? size().grownBy(windowHandle()->frameMargins()) : size();
    move(area.x() + (area.width() - frame.width()) / 2,
         vertically ? area.y() + (area.height() - frame.height()) / 2 : y());
}

// Wipes the user and password of every working group copy before the map is destroyed with the
// dialog.
TNetSetForm::~TNetSetForm() {
    for (auto& [node, g] : groups_) {
        g.info.User.wipe();
        g.info.Password.wipe();
    }
}

// Both lookups return null for the root, for null, and for any item that is not a group in
// groups_.
const TGroupInfo* TNetSetForm::GroupOf(QTreeWidgetItem* node) const {
    const auto it = groups_.find(node);
    return it == groups_.end() ? nullptr : &it->second.info;
}

const std::vector<TChannelInfo>* TNetSetForm::ChannelsOf(QTreeWidgetItem* node) const {
    const auto it = groups_.find(node);
    return it == groups_.end() ? nullptr : &it->second.channels;
}

// Ids grow from the highest loaded one, and the value 65535 is skipped: after 65534 the next id is
// 65536.
std::uint32_t TNetSetForm::freshId() {
    if (++lastId_ == 65535) ++lastId_;
    return lastId_;
}

// Recursively adds a group and its children, storing a copy of its info and channels keyed by the
// new item. Callers set loading_ so that setting the editable flag does not count as an edit.
QTreeWidgetItem* TNetSetForm::addGroupNode(QTreeWidgetItem* parent, const TGroupNode& node) {
    auto* item = new QTreeWidgetItem(parent, {RecordText(node.Info.Name.bytes())});
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    groups_[item] = Group{node.Info, node.Channels};
    lastId_ = std::max(lastId_, node.Info.Id);
    for (const auto& child : node.Children) addGroupNode(item, child);
    item->setExpanded(true);
    return item;
}

// When ShowMessage is set it receives the text instead of a modal message box.
void TNetSetForm::message(const QString& text) {
    if (ShowMessage)
        ShowMessage(text);
    else
        QMessageBox::information(this, windowTitle(), text);
}

// ---- the current group's editors -----------------------------------------------

void TNetSetForm::saveEditors() {
    // Does nothing when CurrentNode is the root or null, since only groups hold records.
    auto it = groups_.find(CurrentNode);
    if (it == groups_.end()) return;
    TGroupInfo& g = it->second.info;
    g.Address.assign(ToRecordText(edt_MainAddr->text()));
    // User and password are trimmed; the address is stored as typed.
    g.User.assign(ToRecordText(edt_UserName->text().trimmed()));
    g.Password.assign(ToRecordText(edt_Password->text().trimmed()));
    // Hidden editors carry their entries through; shown ones write only what
    // the user changed.
    for (std::size_t i = 0; i < kPortEditors.size(); ++i)
        if (kPortEditors[i].shown && portEdited_[i])
            g.Ports.Entries[static_cast<std::size_t>(kPortEditors[i].entry)] =
                static_cast<std::uint32_t>(PortSpins[i]->value());
    // Cleared so that a later save writes no ports again without a new user change.
    portEdited_ = {};
    std::vector<TChannelInfo> channels;
    for (int r = 0; r < lv_PortList->topLevelItemCount(); ++r) {
        const QTreeWidgetItem* row = lv_PortList->topLevelItem(r);
        TChannelInfo c;
        c.Enabled = row->checkState(0) == Qt::Checked ? 1 : 0;
        c.Name.assign(ToRecordText(row->text(0)));
        // Row text is clamped to 1..kMaxChannels before going 0-based, so "3" is stored as 2. Text
        // that is not a number parses as 0 and is stored as channel 1, that is 0.
        c.ServerChannel = static_cast<std::uint8_t>(std::clamp(row->text(1).toInt(), 1, kMaxChannels) - 1);
        c.StreamLevel = static_cast<std::uint8_t>(bandwidthLevel(row->text(2)));
        c.GroupIndex = 0;
        c.GroupId = g.Id;
        channels.push_back(c);
    }
    it->second.channels = std::move(channels);
    // From here on the working copy in groups_, not the widgets, holds what OK will commit.
    Modified = false;
}

void TNetSetForm::setRow(QTreeWidgetItem* row, const QString& name, int channel, const QString& bandwidth) {
    row->setText(0, name);
    row->setText(1, QString::number(channel));
    row->setText(2, bandwidth);
}

void TNetSetForm::addChannelRow(const TChannelInfo& c, bool select) {
    auto* row = new QTreeWidgetItem(lv_PortList);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // Stream levels above 2 show as the last bandwidth text, so any unknown level reads "低" and is
    // saved back as 2.
    setRow(row, RecordText(c.Name.bytes()), c.ServerChannel + 1, kBandwidth[std::min<int>(c.StreamLevel, 2)]);
    row->setCheckState(0, c.Enabled ? Qt::Checked : Qt::Unchecked);
    if (select) lv_PortList->setCurrentItem(row);
}

void TNetSetForm::showGroup(QTreeWidgetItem* node) {
    // loading_ spans the whole refill, so the spin boxes and rows set here raise neither Modified
    // nor portEdited_.
    loading_ = true;
    const auto it = groups_.find(node);
    const bool group = it != groups_.end();
    // Only group nodes may be renamed, by key press; the root gets no in-place editing.
    tv_GroupTree->setEditTriggers(group ? QAbstractItemView::EditKeyPressed : QAbstractItemView::NoEditTriggers);
    lv_PortList->clear();
    if (group) {
        const TGroupInfo& g = it->second.info;
        edt_MainAddr->setText(RecordText(g.Address.bytes()));
        edt_UserName->setText(RecordText(g.User.bytes()));
        edt_Password->setText(RecordText(g.Password.bytes()));
        // A stored value a spin box cannot hold shows clamped; it is written
        // back only if the user changes it (saveEditors).
        for (std::size_t i = 0; i < kPortEditors.size(); ++i)
            PortSpins[i]->setValue(static_cast<int>(
                std::clamp<std::uint32_t>(g.Ports.Entries[static_cast<std::size_t>(kPortEditors[i].entry)], 1, 65535)));
        for (const auto& c : it->second.channels) addChannelRow(c, false);
    } else {
        // For the root, the three text editors are emptied, while the port spin boxes keep the
        // values of the last group shown.
        for (QLineEdit* e : {edt_MainAddr, edt_UserName, edt_Password}) e->clear();
    }
    Modified = false;
    portEdited_ = {};
    loading_ = false;
}

void TNetSetForm::tv_GroupTreeChange(QTreeWidgetItem* node) {
    // A null node or a reselection of the current one does nothing. This also absorbs the signal
    // raised by the constructor's own setCurrentItem.
    if (!node || node == CurrentNode) return;
    // Pending edits are saved to the old group before CurrentNode moves; without this, showGroup
    // would overwrite them when it refills the editors.
    if (Modified && groups_.count(CurrentNode)) saveEditors();
    CurrentNode = node;
    showGroup(node);
}

// ---- groups ------------------------------------------------------------------------

void TNetSetForm::sb_AddTreeNodeClick() {
    // The new group goes under the selected node. The root gives a top-level group with ParentId
    // 0; a group gives a child whose ParentId is that group's id.
    QTreeWidgetItem* selected = tv_GroupTree->currentItem();
    if (!selected) return;
    if (Modified && groups_.count(CurrentNode)) saveEditors();
    const auto parent = groups_.find(selected);
    TGroupNode node;
    // A caption no other group has, stored ones included.
    QString caption;
    // groupNumber_ only rises, and numbers whose caption is already taken are skipped. Example:
    // with 分组_1 and 分组_2 present and the counter at 0, the loop tries 1 and 2 and takes 分组_3.
    do caption = QStringLiteral("分组_%1").arg(++groupNumber_);
    while (std::any_of(groups_.begin(), groups_.end(),
                       [&](const auto& g) { return g.first->text(0) == caption; }));
    node.Info.Name.assign(ToRecordText(caption));
    // New groups start with the default port table and no channels.
    LoadDefaultPorts(node.Info.Ports);
    node.Info.ParentId = parent == groups_.end() ? 0 : parent->second.info.Id;
    node.Info.Id = freshId();
    loading_ = true;
    QTreeWidgetItem* item = addGroupNode(selected, node);
    loading_ = false;
    selected->setExpanded(true);
    tv_GroupTree->setCurrentItem(item);
    // The new caption opens for editing at once; the itemChanged handler stores whatever name is
    // typed.
    tv_GroupTree->editItem(item, 0);
}

void TNetSetForm::sb_ModTreeNodeClick() {
    QTreeWidgetItem* selected = tv_GroupTree->currentItem();
    if (selected && groups_.count(selected)) tv_GroupTree->editItem(selected, 0);
}

void TNetSetForm::sb_DelTreeNodeClick() {
    QTreeWidgetItem* selected = tv_GroupTree->currentItem();
    // An empty selection and the root are refused; only groups can be deleted.
    if (!selected || !groups_.count(selected)) return;
    // Unsaved editor changes are dropped, since the group being deleted may be the one they belong
    // to.
    Modified = false;
    // The group, the groups below it and their channels, at once.
    std::vector<QTreeWidgetItem*> gone{selected};
    // A breadth-first walk: gone grows while it is read, so every descendant is reached without
    // recursion.
    for (std::size_t i = 0; i < gone.size(); ++i)
        for (int k = 0; k < gone[i]->childCount(); ++k) gone.push_back(gone[i]->child(k));
    for (auto* item : gone) {
        // Credentials are wiped before each entry leaves the map.
        auto& g = groups_[item];
        g.info.User.wipe();
        g.info.Password.wipe();
        groups_.erase(item);
    }
    CurrentNode = nullptr;
    // Deleting the item removes its descendants too. The resulting change of current item runs
    // tv_GroupTreeChange, which saves nothing (CurrentNode is null and not in groups_) and shows
    // the new node.
    delete selected;  // the tree selects another node, which becomes current
    // If no signal set a new current node, the code falls back to the tree's current item, or else
    // the root.
    if (!CurrentNode) {
        CurrentNode = tv_GroupTree->currentItem() ? tv_GroupTree->currentItem() : RootNode;
        showGroup(CurrentNode);
    }
}

// ---- channels ------------------------------------------------------------------------

void TNetSetForm::sb_AddPortItemClick() {
    if (!groups_.count(CurrentNode)) return;
    // A group holds at most kMaxChannels rows. The limit is checked before the editor opens, not
    // when its OK is pressed.
    if (lv_PortList->topLevelItemCount() >= kMaxChannels) {
        message(QStringLiteral("对不起！每组最多只能设%1个连接。").arg(kMaxChannels));
        return;
    }
    // Even when adding, openEditor takes its starting values from the selected row, if there is
    // one.
    openEditor(true);
}

void TNetSetForm::sb_ModPortItemClick() {
    if (!groups_.count(CurrentNode) || !lv_PortList->currentItem()) return;
    openEditor(false);
}

void TNetSetForm::sb_DelPortItemClick() {
    if (!groups_.count(CurrentNode)) return;
    // Setting Modified makes saveEditors rebuild the channel list without the deleted row.
    if (QTreeWidgetItem* row = lv_PortList->currentItem()) {
        Modified = true;
        delete row;
    }
}

void TNetSetForm::openEditor(bool add) {
    // adding_ and editing_ tell sb_PortSetOKClick whether to change the current row or append a
    // new one; closeEditor clears both.
    adding_ = add;
    editing_ = !add;
    const QTreeWidgetItem* row = lv_PortList->currentItem();
    ed_PortName->setText(row ? row->text(0) : QString());
    se_PortMainChannel->setValue(row ? row->text(1).toInt() : 1);
    cb_PortLostBFrame->setCurrentIndex(row ? bandwidthLevel(row->text(2)) : 0);
    pn_ClientPortSetPannel->show();
    setEditing(true);
    ed_PortName->setFocus();
}

void TNetSetForm::setEditing(bool on) {
    // While the editor is open, every other control is disabled, so neither the group nor the
    // current row can change under it.
    for (QWidget* w : std::initializer_list<QWidget*>{lv_PortList, tv_GroupTree, sb_AddTreeNode, sb_ModTreeNode,
                                                      sb_DelTreeNode, sb_AddPortItem, sb_ModPortItem, sb_DelPortItem,
                                                      bt_OK, bt_Cancel, grpGroupInfo, bt_ModSocketPort})
        w->setEnabled(!on);
    // Return confirms the channel editor while it is open, and the dialog otherwise.
    sb_PortSetOK->setDefault(on);
    bt_OK->setDefault(!on);
}

void TNetSetForm::closeEditor() {
    pn_ClientPortSetPannel->hide();
    setEditing(false);
    adding_ = editing_ = false;
}

void TNetSetForm::sb_PortSetOKClick() {
    // Modified is set even for an edit, so the list is read back into the group at the next save.
    Modified = true;
    const QString name = ed_PortName->text();
    const int channel = se_PortMainChannel->value();
    const QString bandwidth = cb_PortLostBFrame->currentText();
    // Set around the row writes so the itemChanged handler ignores them; Modified is already set
    // above.
    loading_ = true;
    if (editing_) {
        if (QTreeWidgetItem* row = lv_PortList->currentItem()) setRow(row, name, channel, bandwidth);
    } else if (adding_) {
        auto* row = new QTreeWidgetItem(lv_PortList);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        setRow(row, name, channel, bandwidth);
        // A new channel starts enabled.
        row->setCheckState(0, Qt::Checked);
        lv_PortList->setCurrentItem(row);
    }
    loading_ = false;
    closeEditor();
    lv_PortList->setFocus();
}

void TNetSetForm::sb_PortSetCancelClick() { closeEditor(); }

// ---- ports, OK, cancel -------------------------------------------------------------

void TNetSetForm::bt_ModSocketPortClick() {
    const bool open = !pn_SocketPortList->isVisible();
    // The panel's fixed 220 width plus 5, so the dialog grows by 225 on open and shrinks by the
    // same amount on close.
    const int grow = pn_SocketPortList->width() + 5;
    pn_SocketPortList->setVisible(open);
    Label3->setVisible(open);
    setFixedWidth(width() + (open ? grow : -grow));
    bt_ModSocketPort->setText(open ? QStringLiteral("<< 修改端口") : QStringLiteral("修改端口 >>"));
    // Recentres horizontally only, keeping the dialog's vertical position.
    centreOnScreen(false);
}

// A depth-first copy of the tree below parent. An item that is not in groups_ is skipped together
// with its children.
std::vector<TGroupNode> TNetSetForm::treeNodes(QTreeWidgetItem* parent) const {
    std::vector<TGroupNode> nodes;
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem* item = parent->child(i);
        const auto it = groups_.find(item);
        if (it == groups_.end()) continue;
        TGroupNode node;
        node.Info = it->second.info;
        node.Channels = it->second.channels;
        node.Children = treeNodes(item);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

void TNetSetForm::bt_OKClick() {
    bt_OK->setFocus();
    // The current group's pending edits enter the working copy before the tree is flattened.
    if (Modified && groups_.count(CurrentNode)) saveEditors();
    // CollectAddressBook turns the nested nodes into flat lists of channels and groups.
    const TAddressBook book = CollectAddressBook(treeNodes(RootNode));
    // Both values in one commit; a refused write keeps the window and its
    // edits, so that nothing typed is lost.
    if (TNetClientSet::WriteAddressBook(book.Channels, book.Groups) != 0) {
        message(QStringLiteral("分控设置未能保存，请重试。"));
        return;
    }
    // Runs only after a successful write. Old in-memory credentials are wiped, then set again,
    // keyed by group id with its address, for each group that has a user or password.
    set_.WipeCredentials();
    for (const auto& g : book.Groups)
        if (!g.User.empty() || !g.Password.empty()) set_.SetMemoryCredentials(g.Id, g.User.bytes(), g.Password.bytes(), g.Address.bytes());
    accept();
}

// Cancel keeps no working copy; writes happen only in bt_OKClick, so nothing reaches the client
// set.
void TNetSetForm::bt_CancelClick() { reject(); }

}  // namespace control

// The settings window offscreen: groups added, renamed and deleted with
// what lies below them, channels added, edited, unchecked and bounded, the
// ports, OK and Cancel, and what reaches the registry (read back by an
// independent reader of the records) and the address book's memory.
#include "net_set_form.h"

#include "event_loop.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "arithmetic.h"
#include "client_check.h"
#include "form_widgets.h"
#include "net_client_set.h"
#include "recserver_process.h"
#include "test_env.h"

using namespace control;

namespace {

struct Spec {
    const char* name;
    std::uint32_t id, parent;
    int channels;
};

class SettingsWindow : public control::testing::ControlEnv {
protected:
    void SetUp() override {
        ControlEnv::SetUp();
        db_ = (dir_ / "registry.sqlite").string();
        platform::registry::install(platform::registry::Registry::openFile(db_));
    }
    void TearDown() override {
        form.reset();
        set.reset();
        ControlEnv::TearDown();
    }
    void make(const std::vector<Spec>& specs) {
        std::vector<TGroupInfo> groups;
        std::vector<TChannelInfo> channels;
        for (const auto& s : specs) {
            TGroupInfo g;
            g.Name.assign(s.name);
            g.Address.assign("10.0.0.1");
            LoadDefaultPorts(g.Ports);
            g.Id = s.id;
            g.ParentId = s.parent;
            groups.push_back(g);
            for (int i = 0; i < s.channels; ++i) {
                TChannelInfo c;
                c.Enabled = 1;
                c.Name.assign(std::string(s.name) + "-" + std::to_string(i + 1));
                c.ServerChannel = std::uint8_t(i);
                c.GroupId = s.id;
                channels.push_back(c);
            }
        }
        ASSERT_EQ(TNetClientSet::WriteAddressBook(channels, groups), 0);
        set = std::make_unique<TNetClientSet>();
        form = std::make_unique<TNetSetForm>(*set);
        form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
        form->show();
    }
    QTreeWidgetItem* node(const QString& name) {
        const auto found = form->tv_GroupTree->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? nullptr : found.first();
    }
    void select(QTreeWidgetItem* item) { form->tv_GroupTree->setCurrentItem(item); }
    // The stored address book, read anew.
    std::unique_ptr<TNetClientSet> stored() { return std::make_unique<TNetClientSet>(); }

    std::string db_;
    std::unique_ptr<TNetClientSet> set;
    std::unique_ptr<TNetSetForm> form;
    std::vector<QString> messages;
};

}  // namespace

TEST_F(SettingsWindow, TreeFromTheAddressBookWithNewIdsEachGroupOnce) {
    // C names B as parent and carries A's id: its children would be B again.
    make({{"A", 1, 0, 2}, {"B", 2, 1, 1}, {"C", 1, 2, 0}, {"Loop1", 7, 8, 1}, {"Loop2", 8, 7, 0}, {"Boot", 65535, 0, 1}});
    ASSERT_EQ(form->RootNode->text(0), QStringLiteral("连接组"));
    ASSERT_EQ(form->RootNode->childCount(), 2);  // A and Boot; the loop hangs from no top group
    QTreeWidgetItem* a = node("A");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->childCount(), 1);
    EXPECT_EQ(a->child(0)->text(0), "B");
    ASSERT_EQ(a->child(0)->childCount(), 1);
    EXPECT_EQ(a->child(0)->child(0)->text(0), "C");
    EXPECT_EQ(a->child(0)->child(0)->childCount(), 0);
    std::set<std::uint32_t> ids;
    for (auto* n : {a, a->child(0), a->child(0)->child(0), node("Boot")}) ids.insert(form->GroupOf(n)->Id);
    EXPECT_EQ(ids, (std::set<std::uint32_t>{1, 2, 3, 4}));  // new, unique, neither 0 nor 65535
    EXPECT_EQ(form->GroupOf(a->child(0))->ParentId, form->GroupOf(a)->Id);
    ASSERT_EQ(form->ChannelsOf(a)->size(), 2u);
    EXPECT_EQ((*form->ChannelsOf(a))[1].GroupId, form->GroupOf(a)->Id);
    // C repeats A's id: A's channels stay A's, not copied to C as well.
    EXPECT_TRUE(form->ChannelsOf(a->child(0)->child(0))->empty());
    // Selecting a group shows its channels: checked, channel + 1, bandwidth.
    select(a);
    ASSERT_EQ(form->lv_PortList->topLevelItemCount(), 2);
    EXPECT_EQ(form->lv_PortList->topLevelItem(1)->text(0), "A-2");
    EXPECT_EQ(form->lv_PortList->topLevelItem(1)->text(1), "2");
    EXPECT_EQ(form->lv_PortList->topLevelItem(1)->text(2), QStringLiteral("高"));
    EXPECT_EQ(form->lv_PortList->topLevelItem(1)->checkState(0), Qt::Checked);
    EXPECT_EQ(form->edt_MainAddr->text(), "10.0.0.1");
}

TEST_F(SettingsWindow, AGroupUnderTheRootHasParentZeroAndTheDefaultPorts) {
    make({});
    select(form->RootNode);
    form->sb_AddTreeNodeClick();
    QTreeWidgetItem* added = form->tv_GroupTree->currentItem();
    ASSERT_NE(added, form->RootNode);
    EXPECT_EQ(added->text(0), QStringLiteral("分组_1"));
    added->setText(0, "Depot");  // the caption edited in place
    form->edt_MainAddr->setText("192.168.1.9");
    form->Modified = true;
    form->bt_OKClick();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    const auto s = stored();
    ASSERT_EQ(s->GroupInfos.size(), 1u);
    const TGroupInfo& g = s->GroupInfos[0];
    EXPECT_EQ(g.Name.bytes(), "Depot");
    EXPECT_EQ(g.Address.bytes(), "192.168.1.9");
    EXPECT_EQ(g.ParentId, 0u);
    EXPECT_NE(g.Id, 0u);
    const std::uint32_t defaults[] = {50000, 51000, 62000, 55000, 60001, 60000, 52100};
    for (int e = 0; e < 7; ++e) EXPECT_EQ(g.Ports.Entries[std::size_t(e)], defaults[e]) << e;
    EXPECT_EQ(g.Ports.Entries[12], 54000u);
    EXPECT_EQ(g.Ports.Entries[13], 56000u);
    EXPECT_EQ(g.Ports.Entries[14], 57000u);
    EXPECT_EQ(g.Ports.Entries[15], 59000u);
}

// A new group's caption number is one no group of the tree has, stored
// groups included, every time the window opens.
TEST_F(SettingsWindow, NewGroupCaptionsRepeatNoStoredCaption) {
    const std::string one = ToRecordText(QStringLiteral("分组_1")), three = ToRecordText(QStringLiteral("分组_3"));
    make({{one.c_str(), 1, 0, 0}, {three.c_str(), 2, 1, 0}});
    QStringList captions;
    for (int i = 0; i < 3; ++i) {
        select(form->RootNode);
        form->sb_AddTreeNodeClick();
        captions << form->tv_GroupTree->currentItem()->text(0);
    }
    EXPECT_EQ(captions, (QStringList{QStringLiteral("分组_2"), QStringLiteral("分组_4"), QStringLiteral("分组_5")}));
    // A caption edited in place is taken into account too.
    form->tv_GroupTree->currentItem()->setText(0, QStringLiteral("分组_6"));
    select(form->RootNode);
    form->sb_AddTreeNodeClick();
    EXPECT_EQ(form->tv_GroupTree->currentItem()->text(0), QStringLiteral("分组_7"));
}

// Owned by the main form but centred on the screen; the port panel
// re-centres it horizontally only.
TEST_F(SettingsWindow, CentredOnTheScreenWhateverItsOwnerAndRoomForAnAddress) {
    make({{"A", 1, 0, 0}});
    QWidget owner;
    owner.setGeometry(0, 0, 300, 200);
    owner.show();
    TNetSetForm w(*set, &owner);
    w.show();
    QApplication::processEvents();
    EXPECT_EQ(w.parentWidget(), &owner);
    EXPECT_TRUE(w.isWindow());
    const QRect screen = w.screen()->geometry();
    EXPECT_LE((w.frameGeometry().center() - screen.center()).manhattanLength(), 2)
        << w.frameGeometry().x() << "," << w.frameGeometry().y();
    const int top = w.y(), left = w.x();
    w.bt_ModSocketPortClick();  // wider than the test screen: it moves left
    QApplication::processEvents();
    EXPECT_LT(w.x(), left);
    EXPECT_EQ(w.y(), top);
    w.bt_ModSocketPortClick();
    QApplication::processEvents();
    EXPECT_LE(std::abs(w.frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_EQ(w.y(), top);
    // The address edit shows a whole dotted address,
    EXPECT_GE(w.edt_MainAddr->width() - 8, w.edt_MainAddr->fontMetrics().horizontalAdvance(QStringLiteral("192.168.100.200")));
    // and the user and password edits their ten characters.
    for (QLineEdit* e : {w.edt_UserName, w.edt_Password})
        EXPECT_GE(e->width() - 8, e->fontMetrics().horizontalAdvance(QStringLiteral("WWWWWWWWWW")));
}

TEST_F(SettingsWindow, DeletingAGroupTakesItsChildrenAndTheirChannels) {
    make({{"A", 1, 0, 2}, {"B", 2, 1, 3}, {"C", 3, 0, 1}});
    select(node("A"));
    form->sb_DelTreeNodeClick();
    EXPECT_EQ(node("A"), nullptr);
    EXPECT_EQ(node("B"), nullptr);
    form->bt_OKClick();
    const auto s = stored();
    ASSERT_EQ(s->GroupInfos.size(), 1u);
    EXPECT_EQ(s->GroupInfos[0].Name.bytes(), "C");
    ASSERT_EQ(s->ChannelInfos.size(), 1u);
    EXPECT_EQ(s->ChannelInfos[0].Name.bytes(), "C-1");
    EXPECT_EQ(s->ChannelInfos[0].GroupId, s->GroupInfos[0].Id);
}

TEST_F(SettingsWindow, NoGroupsWritesBothValuesAsOneZeroByte) {
    make({{"A", 1, 0, 2}});
    select(node("A"));
    form->sb_DelTreeNodeClick();
    form->bt_OKClick();
    EXPECT_EQ(TArithmetic::RegDataSize(platform::registry::Root::LocalMachine, kClientKey, "GroupInfo"), 1);
    EXPECT_EQ(TArithmetic::RegDataSize(platform::registry::Root::LocalMachine, kClientKey, "ChannelInfo"), 1);
}

TEST_F(SettingsWindow, ChannelsAddedEditedUncheckedAndBoundedTo49) {
    make({{"A", 1, 0, 2}, {"Full", 2, 0, 49}});
    select(node("A"));
    // Edit row 1: name, channel 7, low bandwidth.
    form->lv_PortList->setCurrentItem(form->lv_PortList->topLevelItem(0));
    form->sb_ModPortItemClick();
    EXPECT_TRUE(form->pn_ClientPortSetPannel->isVisible());
    EXPECT_FALSE(form->bt_OK->isEnabled());
    EXPECT_FALSE(form->tv_GroupTree->isEnabled());
    form->ed_PortName->setText("Gate");
    form->se_PortMainChannel->setValue(7);
    form->cb_PortLostBFrame->setCurrentIndex(2);
    form->sb_PortSetOKClick();
    EXPECT_FALSE(form->pn_ClientPortSetPannel->isVisible());
    EXPECT_TRUE(form->bt_OK->isEnabled());
    // Add a row: starts from the selected row's values; checked.
    form->sb_AddPortItemClick();
    EXPECT_EQ(form->ed_PortName->text(), "Gate");
    form->ed_PortName->setText("Yard");
    form->cb_PortLostBFrame->setCurrentIndex(1);
    form->sb_PortSetOKClick();
    ASSERT_EQ(form->lv_PortList->topLevelItemCount(), 3);
    // Uncheck row 2.
    form->lv_PortList->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    // The channel number cannot leave 1..49.
    form->se_PortMainChannel->setValue(50);
    EXPECT_EQ(form->se_PortMainChannel->value(), 49);
    // A full group refuses a 50th channel.
    select(node("Full"));
    form->sb_AddPortItemClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], QStringLiteral("对不起！每组最多只能设49个连接。"));
    EXPECT_FALSE(form->pn_ClientPortSetPannel->isVisible());
    form->bt_OKClick();
    const auto s = stored();
    ASSERT_EQ(s->GroupInfos.size(), 2u);
    std::vector<const TChannelInfo*> a;
    for (const auto& c : s->ChannelInfos)
        if (c.GroupId == s->GroupInfos[0].Id) a.push_back(&c);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0]->Name.bytes(), "Gate");
    EXPECT_EQ(a[0]->ServerChannel, 6);
    EXPECT_EQ(a[0]->StreamLevel, 2);
    EXPECT_EQ(a[1]->Name.bytes(), "A-2");
    EXPECT_EQ(a[1]->Enabled, 0);  // kept, not in use
    EXPECT_EQ(a[2]->Name.bytes(), "Yard");
    EXPECT_EQ(a[2]->StreamLevel, 1);
    EXPECT_EQ(a[2]->Enabled, 1);
    EXPECT_EQ(s->ChannelInfos.size(), 52u);
}

TEST_F(SettingsWindow, PortsCredentialsAndNoCredentialByteInTheRegistry) {
    make({{"A", 1, 0, 1}});
    select(node("A"));
    form->edt_UserName->setText("  operator ");
    form->edt_Password->setText("s3cret-pw");
    auto* video = form->findChild<QSpinBox*>("se_TCPVideoServerPortBase");
    auto* hidden = form->findChild<QSpinBox*>("se_TCPDS_DCtrlPort");
    ASSERT_NE(video, nullptr);
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(video->maximum(), 65535);
    video->setValue(40000);
    form->Modified = true;
    // The port panel: the window grows by its width + 5 and shrinks again.
    const int width = form->width();
    form->bt_ModSocketPortClick();
    EXPECT_TRUE(form->pn_SocketPortList->isVisible());
    EXPECT_EQ(form->width(), width + form->pn_SocketPortList->width() + 5);
    EXPECT_EQ(form->bt_ModSocketPort->text(), QStringLiteral("<< 修改端口"));
    EXPECT_FALSE(hidden->isVisible());
    form->bt_ModSocketPortClick();
    EXPECT_EQ(form->width(), width);
    form->bt_OKClick();
    ASSERT_EQ(form->result(), QDialog::Accepted);
    // The typed log-on lives in memory only, under the group's new id.
    ASSERT_EQ(set->MemoryCredentials.size(), 1u);
    EXPECT_EQ(set->MemoryCredentials.begin()->second.User.bytes(), "operator");
    set->Reload();
    ASSERT_EQ(set->Groups.size(), 1u);
    EXPECT_EQ(set->Groups[0].User.bytes(), "operator");
    EXPECT_EQ(set->Groups[0].Password.bytes(), "s3cret-pw");
    EXPECT_EQ(set->Groups[0].Ports.Entries[0], 40000u);
    EXPECT_EQ(set->Groups[0].Ports.Entries[6], 52100u);  // hidden: carried through
    const auto out = (dir_ / "records.txt").string();
    ASSERT_EQ(control::testing::python("read_records.py", db_ + " " + out), 0);
    std::ifstream in(db_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
    EXPECT_EQ(bytes.find("operator"), std::string::npos);
}

// Port values the user did not touch, shown or hidden, go back exactly as
// stored, even those a spin box cannot hold; only the edited entry changes.
TEST_F(SettingsWindow, UntouchedPortsGoBackAsStoredEvenOutsideThePortRange) {
    TGroupInfo g;
    g.Name.assign("A");
    g.Address.assign("10.0.0.1");
    g.Id = 1;
    for (std::size_t e = 0; e < std::size(g.Ports.Entries); ++e)
        g.Ports.Entries[e] = e % 3 == 0 ? 0u : e % 3 == 1 ? 70000u + std::uint32_t(e) : 0xFFFFFFF0u + std::uint32_t(e);
    ASSERT_EQ(TNetClientSet::WriteAddressBook({}, {g}), 0);
    set = std::make_unique<TNetClientSet>();
    form = std::make_unique<TNetSetForm>(*set);
    form->ShowMessage = [this](const QString& m) { messages.push_back(m); };
    form->show();
    select(node("A"));
    auto* chat = form->findChild<QSpinBox*>("se_TCPChatRoomPort");  // entry 5
    ASSERT_NE(chat, nullptr);
    chat->setValue(chat->value() == 4321 ? 4322 : 4321);
    const auto typed = std::uint32_t(chat->value());
    EXPECT_TRUE(form->Modified);
    // Away and back: the save on leaving writes only entry 5 as well.
    select(form->RootNode);
    select(node("A"));
    form->edt_MainAddr->setText("10.0.0.2");
    form->Modified = true;
    form->bt_OKClick();
    ASSERT_EQ(form->result(), QDialog::Accepted);
    auto book = stored();
    ASSERT_EQ(book->GroupInfos.size(), 1u);
    EXPECT_EQ(book->GroupInfos[0].Address.bytes(), "10.0.0.2");
    for (std::size_t e = 0; e < std::size(g.Ports.Entries); ++e)
        EXPECT_EQ(book->GroupInfos[0].Ports.Entries[e], e == 5 ? typed : g.Ports.Entries[e]) << "entry " << e;
}

// The log-on typed in the window reaches the server's rights check, while
// the registry holds none of it.
TEST_F(SettingsWindow, TheTypedLogOnReachesTheServersRightsCheck) {
    sim::RecServer server({control::testing::WriteTinyRecording(dir_ / "tiny.MPG")},
                          (dir_ / "requests.jsonl").string(), {"--user", "operator:s3cret-pw"});
    ASSERT_TRUE(server.running());
    make({{"A", 1, 0, 1}});
    select(node("A"));
    form->edt_MainAddr->setText("127.0.0.1");
    form->edt_UserName->setText("operator");
    form->edt_Password->setText("s3cret-pw");
    form->findChild<QSpinBox*>("se_TCPClientPowerCheckPort")->setValue(server.rights);
    form->Modified = true;
    form->bt_OKClick();
    ASSERT_EQ(form->result(), QDialog::Accepted);
    set->Reload();
    ASSERT_EQ(set->Groups.size(), 1u);
    const auto& g = set->Groups[0];
    std::atomic<bool> granted{false};
    TClientChecks checks;
    ASSERT_TRUE(checks.Start(BuildClientCheckLine(g.User.bytes(), g.Password.bytes(), 0), g.Address.bytes(),
                             int(g.Ports.Entries[TCPClientPowerCheckPort]), [&] { granted = true; }));
    checks.WaitIdle();
    EXPECT_TRUE(granted);
    const auto log = server.requests();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("\"user\": \"operator\""), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("\"granted\": true"), std::string::npos) << log.back();
    std::ifstream in(db_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
}

TEST_F(SettingsWindow, AFailedWriteSaysSoAndKeepsTheWindowCancelWritesNothing) {
    make({{"A", 1, 0, 1}});
    select(node("A"));
    form->edt_MainAddr->setText("10.9.9.9");
    form->Modified = true;
    platform::registry::current()->failNextWrites(1, 1);  // the groups pass, the channels fail
    form->bt_OKClick();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->edt_MainAddr->text(), "10.9.9.9");
    EXPECT_EQ(stored()->GroupInfos[0].Address.bytes(), "10.0.0.1");  // both values or neither
    form->bt_CancelClick();
    EXPECT_EQ(form->result(), QDialog::Rejected);
    EXPECT_EQ(stored()->GroupInfos[0].Address.bytes(), "10.0.0.1");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

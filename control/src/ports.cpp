// The port table's defaults, and the control's ports and log-on record as
// stored over them.
#include "arithmetic.h"

namespace control {

// Sets up port tables: LoadDefaultPorts zeroes a table and fills its default entries, and
// TArithmetic loads the defaults into DefaultPorts and SocketPorts, then reads the stored
// SocketPort and LOGONSERVER values over SocketPorts and LogonServer.
void LoadDefaultPorts(TSocketPortTable& t) {
    t = {};
    t.Entries[TCPVideoServerPortBase] = 50000;
    t.Entries[TCPRemotePlayServerPortBase] = 51000;
    t.Entries[TCPRemoteUpgradePort] = 62000;
    t.Entries[TCPClientPowerCheckPort] = 55000;
    t.Entries[TCPSendFilePort] = 60001;
    t.Entries[TCPChatRoomPort] = 60000;
    t.Entries[TCPDS_DCtrlPort] = 52100;
    t.Entries[12] = 54000;
    t.Entries[UDPMessageClientPort] = 56000;
    t.Entries[UDPMessageServerPort] = 57000;
    t.Entries[UDPNetTalkPort] = 59000;
}

TArithmetic::TArithmetic(const std::string& localIP) {
    LoadDefaultPorts(DefaultPorts);
    LoadDefaultPorts(SocketPorts);
    ReadRegBinary(Root::LocalMachine, kSocketPortKey, "SocketPort", &SocketPorts, sizeof SocketPorts);
    // The local address goes in first, so that a stored LOGONSERVER record, when read, replaces
    // it.
    LogonServer.Host.assign(localIP);
    ReadRegBinary(Root::LocalMachine, kLogonServerKey, "LOGONSERVER", &LogonServer, sizeof LogonServer);
}

}  // namespace control

// TCPComm: the blocking TCP transport of the remote replay workers.
//
// A connection is a positive number. Every call takes an error text buffer
// of 1025 bytes (or null) that receives a line saying what failed.
//
// The protocol has no lengths: a server that answers a search with a short
// last block and keeps the connection open is recognised only by the idle
// gap, while full blocks (the common case) return as soon as they are
// complete, so the gap costs one pause per search and nothing per transfer
// block. 150 ms lies well above loopback and LAN jitter between the pieces of
// one answer and well below what a user notices.
//
// A receive waits for the first byte of an answer (the bytes after a send)
// for at most the receive limit (10 s by default), then keeps reading until
// the buffer is full or no further byte has arrived for the idle gap
// (150 ms). Once an answer has begun, a further receive before the next send
// waits only the idle gap, and fails when nothing more comes: a peer that
// answers with a short block and leaves the connection open thereby ends
// the reading of that block. The whole answer, all receives between one
// send and the next, has the receive limit too, counted from its first
// receive: a peer that trickles its bytes just within the idle gap cannot
// keep a receive going for longer. Every byte of the answer must have come
// by then; the idle gap that shows its end may close up to one gap later.
// Results:
//   0 with *length > 0    bytes received;
//   0 with *length == 0   the peer closed the connection in order;
//   kAnswerTooLong        the answer had begun but its bytes still came past
//                         the receive limit; every later call fails so (what
//                         comes next would be the rest of that answer); bytes
//                         the call had read before are handed out first (0
//                         with *length > 0);
//   other non-zero        a reset, nothing within the receive limit (or
//                         within the idle gap once an answer has begun), or
//                         the connection was closed by TCPCloseSocket (which
//                         wakes a receive blocked on another thread).
// Bytes that arrived before a reset are handed out first; the reset fails
// the next call, and every call after it.
#pragma once

#include <cstdint>

namespace platform::net {
class Event;
}

namespace platform::tcpcomm {

constexpr int kErrorTextBytes = 1025;
constexpr int kConnectLimitMs = 5000;
constexpr int kIdleGapMs = 150;
constexpr int kDefaultReceiveLimitMs = 10000;
// The result of a receive whose answer passed the receive limit.
constexpr int kAnswerTooLong = 2;

// A connection to a dotted IPv4 address (or a host name) and port within
// the connect limit (5 s); 0 on failure.
int TCPConnectServer(const char* address, int port, char* errorText);
// The same, ended at once (0, "connect aborted") when abort is set, so that
// a window closing during a connect need not wait for the limit.
int TCPConnectServer(const char* address, int port, char* errorText, const net::Event* abort);
// Sends *length bytes; on return *length holds the bytes that went out.
// 0 when all went out.
int TCPCommSendData(int connection, int mode, const void* data, int* length, char* errorText);
// Receives up to *length bytes (see above); *length holds the bytes read.
int TCPCommRecvData(int connection, int mode, void* buffer, int* length, char* errorText);
// Closes the connection; a call blocked on it in another thread fails.
int TCPCloseSocket(int connection, char* errorText);

// The receive limit of later receives, for tests (milliseconds, > 0).
void setReceiveLimitMs(int ms);
int receiveLimitMs();
// The connect limit of later connects (5 s by default), for tests.
void setConnectLimitMs(int ms);
int connectLimitMs();
// Connections open now (tests check that none is left behind).
int openConnections();

}  // namespace platform::tcpcomm

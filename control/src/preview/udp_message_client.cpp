/*
 * Receives UDP answers for three kinds of waiting window and hands each to the window that asked
 * for it. A reader thread blocks on the client's socket and passes every datagram to
 * HandleDatagram. HandleDatagram classifies the datagram by its length, checks it against the
 * Receiver registered for that window kind (same peer, an answer of that message still owed),
 * queues a copy and posts the message to the window, which fetches the bytes with
 * TUDPReceiver::Take. A TUDPReceiver attaches its shared Receiver on construction and detaches it
 * on destruction; its Send resets what is expected before sending. Counters of each outcome can be
 * read or waited for.
 */
#include "udp_message_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "debug_log.h"
#include "platform/clock.h"
#include "udp_records.h"

namespace control {

// ---- the records' readers -------------------------------------------------------------

std::vector<std::string> ReadChannelNames(std::span<const std::uint8_t> answer) {
    // An answer that does not read as a TRemoteCtrlAnswer gives no names.
    const auto record = ReadRecord<TRemoteCtrlAnswer>(answer);
    if (!record) return {};
    std::vector<std::string> names;
    // The count the server sends is capped at kMaxAnswerNames, so a larger count never reads past
    // the name array.
    const int n = std::min<int>(record->ChannelCount, kMaxAnswerNames);
    for (int i = 0; i < n; ++i) names.push_back(record->ChannelNames[i].bytes());
    return names;
}

std::vector<TWorkLogRecord> ReadWorkLogPage(std::span<const std::uint8_t> answer) {
    // Only a datagram of exactly the page's size is read; its leading count is clamped to
    // 0..kMaxPageRecords, so a negative count gives an empty vector.
    if (answer.size() != sizeof(TWorkLogPage)) return {};
    std::int32_t count = 0;
    std::memcpy(&count, answer.data(), sizeof count);
    const int n = std::clamp<std::int32_t>(count, 0, kMaxPageRecords);
    std::vector<TWorkLogRecord> records(static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(records.data(), answer.data() + offsetof(TWorkLogPage, Records), n * sizeof(TWorkLogRecord));
    return records;
}

// ---- what a request asks for --------------------------------------------------------------

namespace {

std::optional<std::size_t> messageIndex(std::uint32_t message) {
    // Maps a message in WM_REMOTECTRLANSWER .. WM_REMOTECTRLANSWER + kAnswerMessages - 1 to its
    // slot in Count; any other message has no slot, so Allow ignores it and HandleDatagram treats
    // its answer as surplus.
    if (message < WM_REMOTECTRLANSWER || message >= WM_REMOTECTRLANSWER + kAnswerMessages) return std::nullopt;
    return message - WM_REMOTECTRLANSWER;
}

const char* windowName(TAnswerWindow window) {
    switch (window) {
    case TAnswerWindow::RemoteCtrl: return "remote-control";
    case TAnswerWindow::WorkLog: return "work-log";
    case TAnswerWindow::DiskView: return "disk";
    }
    return "?";
}

}  // namespace

TAnswersAsked& TAnswersAsked::Allow(std::uint32_t message, std::uint32_t n) {
    // Allowances add up: allowing the same message twice allows the sum.
    if (const auto i = messageIndex(message)) Count[*i] += n;
    return *this;
}

std::uint32_t TAnswersAsked::Total() const {
    std::uint32_t n = 0;
    for (const auto c : Count) n += c;
    return n;
}

TAnswersAsked AnswersAskedBy(const TRemoteCtrlLogin&) { return TAnswersAsked{}.Allow(WM_REMOTECTRLANSWER, 1); }

// A negative Page asks for the record count instead of a page; either way up to kMaxPageRecords
// live records and one end marker are allowed.
TAnswersAsked AnswersAskedBy(const TWorkLogQuery& query) {
    return TAnswersAsked{}
        .Allow(query.Page < 0 ? WM_WORKLOGCOUNT : WM_WORKLOGPAGE, 1)
        .Allow(WM_WORKLOGRECORD, kMaxPageRecords)
        .Allow(WM_WORKLOGDONE, 1);
}

TAnswersAsked AnswersAskedBy(const TDiskInfoQuery&) { return TAnswersAsked{}.Allow(WM_DISKINFOANSWER, 1); }
// Commands allow no answers, so after such a request any answer for its window counts as surplus.
TAnswersAsked AnswersAskedBy(const TRemoteSystemCommand&) { return {}; }
TAnswersAsked AnswersAskedBy(const TRemoteChannelCommand&) { return {}; }

std::optional<TAnswerRoute> RouteAnswer(const std::uint8_t* data, std::size_t length) {
    // Answers carry no type tag: the datagram's length alone picks the window and the message, so
    // these record sizes must all differ (equal case values would not compile).
    switch (length) {
    case sizeof(TRemoteCtrlAnswer): return TAnswerRoute{TAnswerWindow::RemoteCtrl, WM_REMOTECTRLANSWER, 0};
    case sizeof(TWorkLogPage): return TAnswerRoute{TAnswerWindow::WorkLog, WM_WORKLOGPAGE, 0};
    case sizeof(TWorkLogCountAnswer): {
        std::int32_t count = 0;
        std::memcpy(&count, data, sizeof count);
        // The count travels as wParam, so the window gets it without taking the bytes; a negative
        // count arrives converted to a large unsigned value.
        return TAnswerRoute{TAnswerWindow::WorkLog, WM_WORKLOGCOUNT, static_cast<std::uint32_t>(count)};
    }
    case sizeof(TWorkLogLiveRecord):
        return TAnswerRoute{TAnswerWindow::WorkLog,
                            data[offsetof(TWorkLogLiveRecord, Kind)] == kWorkLogEnd ? WM_WORKLOGDONE : WM_WORKLOGRECORD,
                            0};
    case sizeof(TDiskInfoAnswer): return TAnswerRoute{TAnswerWindow::DiskView, WM_DISKINFOANSWER, 0};
    default: return std::nullopt;
    }
}

// ---- the reader -------------------------------------------------------------------------

TThreadUDPClientRead::TThreadUDPClientRead(TUDPMessageClient* client)
    : buffer_(kBufferSize), owner_(client) {
    // The thread runs on stop_'s token; Close requests the stop and the destructor joins the
    // thread.
    thread_ = std::thread([this, stop = stop_.get_token()] { Execute(stop); });
}

TThreadUDPClientRead::~TThreadUDPClientRead() {
    Close();
    if (thread_.joinable()) thread_.join();
    WriteDebugLog("TThreadUDPClientRead.Destroy");
}

void TThreadUDPClientRead::Close() {
    // request_stop returns false when a stop was already requested, so a second Close does
    // nothing.
    if (!stop_.request_stop()) return;
    // With owner_ cleared, the loop no longer calls into the client even if it wakes once more.
    owner_.store(nullptr);
    WriteDebugLog("TThreadUDPClientRead.Close");
}

void TThreadUDPClientRead::Execute(std::stop_token stop) {
    while (!stop.stop_requested()) {
        TUDPMessageClient* owner = owner_.load();
        // Without an open socket the loop polls every 10 ms; sleepFor takes the stop token so that
        // a stop ends the wait.
        if (!owner || !owner->Socket().isOpen()) {
            platform::clock::sleepFor(10, stop);
            continue;
        }
        platform::net::Ipv4 from = 0;
        const long n = owner->Socket().receiveInto(buffer_.data(), buffer_.size(), -1, &from);
        // The client's destructor requests the stop before closing the socket, so if the close
        // makes the receive fail, the stop check ends the loop instead of retrying every 50 ms.
        if (n < 0) {
            if (stop.stop_requested()) break;
            platform::clock::sleepFor(50, stop);
            continue;
        }
        if (stop.stop_requested()) break;
        try {
            // A datagram longer than the buffer was cut: it is no answer.
            owner->HandleDatagram(buffer_.data(), static_cast<std::size_t>(n) <= buffer_.size() ? std::size_t(n) : 0,
                                  from);
        } catch (...) {
            // One datagram's hand-over failed; the next one is read.
        }
    }
}

// ---- the client -------------------------------------------------------------------------

struct TUDPMessageClient::Receiver {
    explicit Receiver(platform::window::Handle window) : Window(window) {}
    const platform::window::Handle Window;
    // Guards every field below except Window; the reader thread and the window's thread both take
    // it.
    mutable std::mutex Mutex;
    std::optional<platform::net::Ipv4> Peer;  // the address of the window's last request
    TAnswersAsked Left;                       // what that request still takes
    bool SurplusLogged = false;               // its first surplus answer was logged
    // Copies of accepted answers in arrival order; QueuedBytes is the sum of their sizes.
    std::deque<TUDPAnswer> Queue;
    std::size_t QueuedBytes = 0;
};

TUDPMessageClient::TUDPMessageClient() {
    // A socket that fails to open is only logged: the reader then keeps polling and every send
    // throws.
    if (!socket_.open(0, 0, kBufferSize)) WriteDebugLog("UDPMessageClient: socket not opened");
    reader_ = std::make_unique<TThreadUDPClientRead>(this);
}

TUDPMessageClient::~TUDPMessageClient() {
    // The stop is requested before the socket closes so that the reader ends its loop; reset then
    // joins the reader thread.
    reader_->Close();
    socket_.close();
    reader_.reset();
    WriteDebugLog("TUDPMessageClient.Destroy()");
}

void TUDPMessageClient::Send(const void* buffer, std::size_t length, int port, const std::string& host) {
    const auto address = platform::net::resolve(host);
    if (!address) throw TUDPSendError("UDP host not found: " + host);
    SendTo(buffer, length, port, *address);
}

void TUDPMessageClient::SendTo(const void* buffer, std::size_t length, int port, platform::net::Ipv4 address) {
    // The range is checked before the cast to uint16_t, so 70000 is rejected rather than wrapped
    // to 4464.
    if (port < 1 || port > 65535) throw TUDPSendError("UDP port out of range: " + std::to_string(port));
    // Sends from several threads on the one socket are serialised here.
    std::lock_guard lock(sendMutex_);
    if (!socket_.isOpen()) throw TUDPSendError("UDP socket not open");
    const long sent = socket_.sendTo(address, static_cast<std::uint16_t>(port), buffer, length);
    // A partial send counts as a failure and throws.
    if (sent != static_cast<long>(length))
        throw TUDPSendError("UDP send failed to " + platform::net::toDotted(address));
}

void TUDPMessageClient::count(std::uint64_t Counts::*what) {
    {
        std::lock_guard lock(countsMutex_);
        // The member pointer picks the outcome counter; Handled rises for every datagram, so
        // WaitHandled(n) waits for the n-th one whatever its outcome.
        ++(counts_.*what);
        ++counts_.Handled;
    }
    countsChanged_.notify_all();
}

TUDPMessageClient::Counts TUDPMessageClient::Received() const {
    std::lock_guard lock(countsMutex_);
    return counts_;
}

bool TUDPMessageClient::WaitHandled(std::uint64_t n, int timeoutMs) const {
    std::unique_lock lock(countsMutex_);
    // False when the timeout passes with fewer than n datagrams handled.
    return countsChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counts_.Handled >= n; });
}

void TUDPMessageClient::HandleDatagram(const std::uint8_t* data, std::size_t length, platform::net::Ipv4 from) {
    const auto route = RouteAnswer(data, length);
    if (!route) return count(&Counts::Ignored);
    std::shared_ptr<Receiver> receiver;
    {
        std::lock_guard lock(receiversMutex_);
        // The shared_ptr copy keeps the Receiver alive through this call even if its TUDPReceiver
        // detaches meanwhile.
        receiver = receivers_[static_cast<std::size_t>(route->Window)];
    }
    if (!receiver || !platform::window::isWindow(receiver->Window)) return count(&Counts::Dropped);
    bool queued = false, firstSurplus = false;
    {
        std::lock_guard lock(receiver->Mutex);
        // Only answers from the address of the window's last request are taken; before any Send,
        // Peer is empty and everything is dropped.
        if (receiver->Peer != from) return count(&Counts::Dropped);
        const auto i = messageIndex(route->Message);
        // Each queued answer uses one of those still allowed for its message: a page query allows
        // one WM_WORKLOGPAGE, so a second page answer is surplus.
        if (i && receiver->Left.Count[*i] > 0) {
            --receiver->Left.Count[*i];
            receiver->Queue.push_back(
                TUDPAnswer{route->Message, route->WParam, std::vector<std::uint8_t>(data, data + length)});
            receiver->QueuedBytes += length;
            queued = true;
        } else {
            // std::exchange sets the flag and returns its old value, so only the first surplus
            // answer of each request is logged; Send clears the flag.
            firstSurplus = !std::exchange(receiver->SurplusLogged, true);
        }
    }
    if (!queued) {
        if (firstSurplus)
            WriteDebugLogF("UDP answers beyond the request of the %s window dropped", windowName(route->Window));
        return count(&Counts::Surplus);
    }
    // Posted with the receiver's lock released; the window then fetches the bytes with Take by
    // this message.
    if (!platform::window::postMessage(receiver->Window, route->Message, route->WParam, 0)) {
        // Gone meanwhile: nobody takes the copy. Only this thread adds to
        // the queue, and the window took nothing it was not told of.
        std::lock_guard lock(receiver->Mutex);
        // The empty check covers a Send that cleared the queue between the two locks.
        if (!receiver->Queue.empty()) {
            receiver->QueuedBytes -= receiver->Queue.back().Bytes.size();
            receiver->Queue.pop_back();
        }
        return count(&Counts::Dropped);
    }
    count(&Counts::Delivered);
}

void TUDPMessageClient::attach(TAnswerWindow window, const std::shared_ptr<Receiver>& receiver) {
    std::lock_guard lock(receiversMutex_);
    receivers_[static_cast<std::size_t>(window)] = receiver;
}

void TUDPMessageClient::detach(TAnswerWindow window, const Receiver* receiver) {
    std::lock_guard lock(receiversMutex_);
    auto& slot = receivers_[static_cast<std::size_t>(window)];
    // Only the Receiver passed is removed, so a newer registration that replaced it stays
    // attached.
    if (slot.get() == receiver) slot.reset();
}

// ---- a waiting window's registration ------------------------------------------------------

TUDPReceiver::TUDPReceiver(TUDPMessageClient& client, TAnswerWindow kind, platform::window::Handle window)
    : client_(client), kind_(kind), state_(std::make_shared<TUDPMessageClient::Receiver>(window)) {
    // Replaces any earlier receiver of the same kind; answers for that kind then go only to this
    // window.
    client_.attach(kind_, state_);
}

TUDPReceiver::~TUDPReceiver() {
    client_.detach(kind_, state_.get());
    std::lock_guard lock(state_->Mutex);
    // Clearing under the lock frees the queued copies even while the reader still holds the shared
    // Receiver.
    state_->Queue.clear();
    state_->QueuedBytes = 0;
}

void TUDPReceiver::Send(const void* buffer, std::size_t length, int port, const std::string& host,
                        const TAnswersAsked& asked) {
    const auto address = platform::net::resolve(host);
    if (!address) throw TUDPSendError("UDP host not found: " + host);
    {
        // Before the send: the answer may come at once. What the earlier
        // request was answered and the window has not taken belongs to it.
        std::lock_guard lock(state_->Mutex);
        state_->Peer = *address;
        // The allowance is replaced, not added to, so answers still owed to the earlier request
        // are no longer accepted.
        state_->Left = asked;
        state_->SurplusLogged = false;
        state_->Queue.clear();
        state_->QueuedBytes = 0;
    }
    client_.SendTo(buffer, length, port, *address);
}

std::optional<TUDPAnswer> TUDPReceiver::Take(std::uint32_t message) {
    std::lock_guard lock(state_->Mutex);
    auto& q = state_->Queue;
    // Takes the oldest queued answer with that message and leaves those of other messages in
    // place; none gives nullopt.
    const auto it = std::find_if(q.begin(), q.end(), [&](const TUDPAnswer& a) { return a.Message == message; });
    if (it == q.end()) return std::nullopt;
    TUDPAnswer a = std::move(*it);
    q.erase(it);
    state_->QueuedBytes -= a.Bytes.size();
    return a;
}

std::size_t TUDPReceiver::Pending() const {
    std::lock_guard lock(state_->Mutex);
    return state_->Queue.size();
}

std::size_t TUDPReceiver::PendingBytes() const {
    std::lock_guard lock(state_->Mutex);
    return state_->QueuedBytes;
}

}  // namespace control

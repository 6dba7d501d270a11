/*
 * Keeps an in-process table of named services that answer item requests through a handler.
 * registerService adds an entry keyed by lower-cased service and topic. A Conversation holds only
 * a weak link to that entry, so its requests return nullopt once the Registration is reset or
 * destroyed. Each entry's call mutex keeps handler calls and teardown from overlapping.
 */
#include "platform/dde.h"

#include <cctype>
#include <map>
#include <mutex>

namespace platform::dde {

struct Entry {
    std::string key;
    std::mutex callMutex;  // held while the handler runs and while it is ended
    bool alive = true;
    ItemHandler handler;
};

namespace {

// The NUL between the parts keeps ("ab","c") and ("a","bc") apart, and lower-casing makes lookups
// case-insensitive.
std::string keyOf(std::string_view service, std::string_view topic) {
    std::string key;
    for (char c : service) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += '\0';
    for (char c : topic) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

Registration registerService(std::string_view service, std::string_view topic, ItemHandler handler) {
    // Empty names, a missing handler, or a service and topic already registered give an empty
    // Registration.
    if (service.empty() || topic.empty() || !handler) return {};
    auto entry = std::make_shared<Entry>();
    entry->key = keyOf(service, topic);
    entry->handler = std::move(handler);
    std::lock_guard lock(table().mutex);
    if (!table().entries.emplace(entry->key, entry).second) return {};
    return Registration(std::move(entry));
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

Registration::~Registration() { reset(); }

// Removes the table entry only if it is still this one, then takes the call mutex so that a
// request in progress finishes before the handler is dropped.
void Registration::reset() {
    if (!entry_) return;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().entries.find(entry_->key);
        if (it != table().entries.end() && it->second == entry_) table().entries.erase(it);
    }
    {
        std::lock_guard call(entry_->callMutex);  // waits for a request in progress
        entry_->alive = false;
        entry_->handler = nullptr;
    }
    entry_.reset();
}

std::optional<Conversation> Conversation::connect(std::string_view service, std::string_view topic) {
    std::lock_guard lock(table().mutex);
    auto it = table().entries.find(keyOf(service, topic));
    if (it == table().entries.end()) return std::nullopt;
    return Conversation(it->second);
}

std::optional<std::string> Conversation::request(std::string_view item) const {
    auto entry = entry_.lock();
    if (!entry) return std::nullopt;
    std::lock_guard call(entry->callMutex);
    if (!entry->alive) return std::nullopt;
    // An exception from the handler becomes nullopt.
    try {
        return entry->handler(item);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> requestOnce(std::string_view service, std::string_view topic, std::string_view item) {
    auto conversation = Conversation::connect(service, topic);
    if (!conversation) return std::nullopt;
    return conversation->request(item);
}

}  // namespace platform::dde

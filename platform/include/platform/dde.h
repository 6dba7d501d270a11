// Requests between parts of one process by service, topic and item names:
// a server registers a service and topic with a handler of item requests; a
// client opens a conversation on them, asks for items as text and closes it.
//
// Names are matched without regard to case (ASCII letters). A handler runs
// on the asking thread; ending a registration waits for a request in
// progress, so a handler never runs after its registration is gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dde {

// The answer to an item, or nullopt when the server has none.
using ItemHandler = std::function<std::optional<std::string>(std::string_view item)>;

struct Entry;

// A registered service and topic; unregisters when destroyed.
class Registration {
public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    explicit operator bool() const { return entry_ != nullptr; }
    void reset();

private:
    friend Registration registerService(std::string_view, std::string_view, ItemHandler);
    explicit Registration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// Registers a handler for a service and topic. An empty Registration when
// that pair is registered already or a name or the handler is empty.
Registration registerService(std::string_view service, std::string_view topic, ItemHandler handler);

class Conversation {
public:
    // nullopt when no server has registered the service and topic.
    static std::optional<Conversation> connect(std::string_view service, std::string_view topic);
    // The item's answer; nullopt when the server has none, has gone, or
    // failed.
    std::optional<std::string> request(std::string_view item) const;
    void disconnect() { entry_.reset(); }

private:
    explicit Conversation(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::weak_ptr<Entry> entry_;
};

// Connect, request one item, disconnect.
std::optional<std::string> requestOnce(std::string_view service, std::string_view topic, std::string_view item);

}  // namespace platform::dde

// Message boxes. A library that must tell the user something hands the box
// to whoever presents boxes in this process: a toolkit's dialogs when a
// program installed them, a test's recorder, or, when nobody did, a line on
// the standard error stream. show() returns once the box was closed.
#pragma once

#include <functional>
#include <string>

namespace platform::dialog {

enum class Icon { none, information, warning, error, question };

struct MessageBox {
    std::string text;     // UTF-8
    std::string caption;  // UTF-8; may be empty
    Icon icon = Icon::none;
};

using Presenter = std::function<void(const MessageBox&)>;

// Shows the box (blocks until it is closed); any thread may call it.
void show(const MessageBox& box);

// Installs the presenter; an empty one restores the standard error stream.
void setPresenter(Presenter presenter);

}  // namespace platform::dialog

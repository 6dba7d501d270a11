// The user's private runtime folder, shared by the user's processes and
// reachable by nobody else: $DVR_RUNTIME_DIR, else $XDG_RUNTIME_DIR/dvrstation,
// else /tmp/dvrstation-<uid>. It is made with mode 0700 and refused when it
// is not a folder that this user owns and others cannot enter.
#pragma once

#include <optional>
#include <string>

namespace platform::runtime {

// The folder (no trailing slash), or nullopt when none is usable.
std::optional<std::string> userFolder();

// A name made safe for a file name: letters, digits, '.', '-' and '_' stay,
// every other byte becomes %XX; an empty name becomes "%".
std::string fileNamePart(const std::string& name);

}  // namespace platform::runtime

/*
 * Implements cutCp936 by passing it to the platform text cutter.
 */
#include "records.h"

#include "platform/text.h"

namespace control {

std::string_view cutCp936(std::string_view text, std::size_t n) { return platform::text::cut(text, n); }

}  // namespace control

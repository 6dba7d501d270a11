/*
 * Maps each record type to its folder name, digit and extension. kFolders is indexed by the enum's
 * value, so its order must follow the digits 0 to 3. RecordTypeFromFolder compares folder names
 * case-sensitively.
 */
#include "record_type.h"

namespace kestrel {

namespace {
constexpr std::string_view kFolders[] = {"CC", "AC", "PB", "RB"};
}

std::string_view TypeFolder(RecordType type) { return kFolders[TypeDigit(type)]; }

std::optional<RecordType> RecordTypeFromFolder(std::string_view folder) {
    for (RecordType t : kRecordTypes)
        if (folder == TypeFolder(t)) return t;
    return std::nullopt;
}

int TypeDigit(RecordType type) { return static_cast<int>(type); }

std::optional<RecordType> RecordTypeFromDigit(long long digit) {
    if (digit < 0 || digit > 3) return std::nullopt;
    return static_cast<RecordType>(digit);
}

std::string_view RecordExtension(RecordType type) {
    return type == RecordType::CC || type == RecordType::AC ? "MPG" : "BMP";
}

}  // namespace kestrel

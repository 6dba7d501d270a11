// Raw binary values of the registry: the records the control keeps there.
#include <cstring>

#include "arithmetic.h"
#include "debug_log.h"

namespace control {
namespace {

// The current registry is fetched on each call and may be null.
std::shared_ptr<platform::registry::Registry> registry() { return platform::registry::current(); }

}  // namespace

// Returns 0 on success. Returns -1 when there is no registry or the write fails, and logs the key
// and value name.
int TArithmetic::WriteRegBinary(Root root, std::string_view key, std::string_view name, const void* buffer,
                                std::size_t size) {
    auto reg = registry();
    if (reg && reg->setBinary(root, key, name, buffer, size)) return 0;
    WriteDebugLog("Registry write failed: " + std::string(key) + "\\" + std::string(name));
    return -1;
}

long TArithmetic::ReadRegBinary(Root root, std::string_view key, std::string_view name, void* buffer,
                                std::size_t size) {
    auto reg = registry();
    if (!reg) return -1;
    // Opening a key creates it when missing.
    if (!reg->keyExists(root, key) && !reg->createKey(root, key)) return -1;
    auto v = reg->value(root, key, name);
    if (!v) return 0;
    if (v->type != platform::registry::ValueType::Binary || v->data.size() > size) return -1;
    if (!v->data.empty()) std::memcpy(buffer, v->data.data(), v->data.size());
    return static_cast<long>(v->data.size());
}

// Returns -1 when there is no registry or no such value. Unlike ReadRegBinary, it neither creates
// the key nor checks the value's type.
long TArithmetic::RegDataSize(Root root, std::string_view key, std::string_view name) {
    auto reg = registry();
    if (!reg) return -1;
    auto v = reg->value(root, key, name);
    return v ? static_cast<long>(v->data.size()) : -1;
}

}  // namespace control

// The machine's settings registry: keys in trees under two roots, each key
// holding named, typed values.
//
// Key and value names are matched without regard to case (ASCII letters),
// and keep the spelling they were created with. Paths separate keys with
// "\" (a "/" counts as well); empty parts are skipped, so "SOFTWARE\CNKPE\"
// and "software\\cnkpe" name one key.
//
// The real back end is one SQLite database per user; every write is an
// atomic commit, and several processes may use one database at once (each
// change, and each transaction as a whole, is isolated from the others).
// Tests use an in-memory database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace platform::registry {

enum class Root { LocalMachine, ClassesRoot };

// The value kinds in use, with their classic type numbers.
enum class ValueType : std::uint32_t { String = 1, Binary = 3, Dword = 4 };

struct Value {
    ValueType type = ValueType::Binary;
    std::vector<std::uint8_t> data;  // a String holds its bytes without a terminator
};

class Registry {
public:
    // Opens (creating if missing) the database file. nullptr when it cannot
    // be opened; `error` then says why.
    static std::shared_ptr<Registry> openFile(const std::string& path, std::string* error = nullptr);
    // A private database in memory, empty.
    static std::shared_ptr<Registry> inMemory();
    // $DVR_REGISTRY if set, else $XDG_CONFIG_HOME/dvrstation/registry.sqlite
    // (~/.config/... when unset).
    static std::string defaultPath();

    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Keys. createKey makes every missing key of the path; deleteKey removes
    // the key with its values and its whole subtree (false if it did not
    // exist). A root itself cannot be deleted.
    bool createKey(Root root, std::string_view path);
    bool keyExists(Root root, std::string_view path);
    bool deleteKey(Root root, std::string_view path);
    // Names of the direct subkeys / the values of a key, in creation order;
    // empty when the key does not exist.
    std::vector<std::string> subKeys(Root root, std::string_view path);
    std::vector<std::string> valueNames(Root root, std::string_view path);

    // Values. setValue creates the key when missing and replaces a value of
    // the same name (whatever its type). False when the database refused.
    bool setValue(Root root, std::string_view path, std::string_view name, ValueType type,
                  const void* data, std::size_t size);
    bool setString(Root root, std::string_view path, std::string_view name, std::string_view text);
    bool setDword(Root root, std::string_view path, std::string_view name, std::uint32_t value);
    bool setBinary(Root root, std::string_view path, std::string_view name, const void* data, std::size_t size);

    std::optional<Value> value(Root root, std::string_view path, std::string_view name);
    // Typed reads: nullopt when the value is missing or of another type (a
    // Dword also needs exactly four bytes).
    std::optional<std::string> readString(Root root, std::string_view path, std::string_view name);
    std::optional<std::uint32_t> readDword(Root root, std::string_view path, std::string_view name);
    std::optional<std::vector<std::uint8_t>> readBinary(Root root, std::string_view path, std::string_view name);
    bool deleteValue(Root root, std::string_view path, std::string_view name);

    // Runs body inside one transaction: every change it makes is committed
    // together when it returns true, and none of them when it returns false
    // or throws (the exception passes on). Nested calls join the outer
    // transaction. Other threads' calls on this object wait until it ends;
    // other processes see all of it or nothing. Returns whether it committed.
    bool transaction(const std::function<bool()>& body);

    // Makes n statements that change the database fail, as a full or broken
    // disk would, after `after` more have passed (for tests of the callers'
    // error paths).
    void failNextWrites(int n, int after = 0);

private:
    explicit Registry(sqlite3* db);
    bool exec(const char* sql);
    std::optional<std::int64_t> findKey(Root root, std::string_view path);
    std::optional<std::int64_t> makeKey(Root root, std::string_view path);
    bool writeAllowed();

    std::recursive_mutex mutex_;
    sqlite3* db_;
    int depth_ = 0;          // transaction nesting, under mutex_
    bool innerFailed_ = false;
    int failWrites_ = 0;
    int passWrites_ = 0;
};

// The registry of the process: the user's database unless a test installed
// another. nullptr when the user's database cannot be opened.
std::shared_ptr<Registry> current();
void install(std::shared_ptr<Registry> registry);
// Forgets the installed registry; the next current() opens the default.
void reset();

}  // namespace platform::registry

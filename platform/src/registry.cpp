/*
 * Keeps a tree of keys and typed values in an SQLite database. Keys form a tree in the keys table
 * under two seeded roots, and values hang off a key in vals. Both are matched without regard to
 * ASCII case through a lowercased folded column, while the stored name keeps its case. Writes run
 * inside transaction, which takes the object's mutex and an immediate SQLite write lock; nested
 * calls join the outer one, and reads take the same mutex. A process-wide registry is opened
 * lazily by current and can be replaced with install or dropped with reset.
 */
#include "platform/registry.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace platform::registry {
namespace {

// A writer from another process is waited for up to this long before a call fails as busy.
constexpr int kBusyTimeoutMs = 15000;

// Only ASCII letters are lowered, so lookups ignore case for them alone; all other bytes compare
// exactly.
std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Either slash separates parts and empty parts are dropped: "A\B//C/" gives A, B and C, and an
// empty path gives no parts, which means the root itself.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// Matches the ids the schema seeds for the two roots; any Root other than LocalMachine maps to 2.
std::int64_t rootId(Root root) { return root == Root::LocalMachine ? 1 : 2; }

// One prepared statement, finalised on every path.
class Statement {
public:
    // A failed prepare leaves stmt_ null, and step then reports SQLITE_ERROR.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bind(int i, std::string_view s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need only live until the bind
        // returns.
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const void* data, std::size_t size) {
        // An empty value is a zero-length blob, never NULL.
        static const char empty = 0;
        sqlite3_bind_blob(stmt_, i, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) {
        const auto* p = sqlite3_column_text(stmt_, col);
        // The length comes from column_bytes, so the text is not cut at an embedded zero byte.
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::vector<std::uint8_t> blob(int col) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
        // A zero-length blob comes back as a null pointer and yields an empty vector.
        return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// UNIQUE on (parent, folded) and on (key, folded) keeps names distinct per level regardless of
// ASCII case. INSERT OR IGNORE makes reopening an existing file leave its roots alone.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys ("
    "  id INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL, folded TEXT NOT NULL,"
    "  UNIQUE (parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals ("
    "  seq INTEGER PRIMARY KEY, key INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,"
    "  type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE (key, folded));"
    "INSERT OR IGNORE INTO keys (id, parent, name, folded) VALUES"
    "  (1, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),"
    "  (2, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root');";

// Guards installed, the registry that current hands out.
std::mutex installMutex;
std::shared_ptr<Registry> installed;

}  // namespace

Registry::Registry(sqlite3* db) : db_(db) {}

Registry::~Registry() { sqlite3_close_v2(db_); }

// Creates any missing parent directories and ignores errors there, since the open then reports any
// real problem. On failure it returns null and, when error is given, puts a message in it.
std::shared_ptr<Registry> Registry::openFile(const std::string& path, std::string* error) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still hand back a handle that holds the message, so the handle is
        // closed either way.
        if (error) *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::shared_ptr<Registry> r(new Registry(db));
    // Write-ahead logging lets readers of other processes go on while one
    // writes; the schema is made once, in a transaction of its own.
    r->exec("PRAGMA journal_mode=WAL;");
    r->exec("PRAGMA synchronous=NORMAL;");
    // On failure r is dropped, which closes the database.
    if (!r->exec("BEGIN IMMEDIATE;") || !r->exec(kSchema) || !r->exec("COMMIT;")) {
        if (error) *error = sqlite3_errmsg(db);
        return nullptr;
    }
    return r;
}

// A private database that disappears with the object, so it skips WAL and the wrapping
// transaction.
std::shared_ptr<Registry> Registry::inMemory() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    std::shared_ptr<Registry> r(new Registry(db));
    if (!r->exec(kSchema)) return nullptr;
    return r;
}

std::string Registry::defaultPath() {
    // Lookup order is DVR_REGISTRY as a whole path, then XDG_CONFIG_HOME, then HOME with .config,
    // then the temp directory. With only HOME set, the file is
    // HOME/.config/dvrstation/registry.sqlite.
    if (const char* p = std::getenv("DVR_REGISTRY"); p && *p) return p;
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::filesystem::path(h) / ".config";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return (base / "dvrstation" / "registry.sqlite").string();
}

bool Registry::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A test hook, called with mutex_ held. It lets passWrites_ writes through, then fails failWrites_
// of them, then passes all. With failNextWrites(2, 1), the first write passes, the next two fail,
// and later ones pass.
bool Registry::writeAllowed() {
    if (failWrites_ <= 0) return true;
    if (passWrites_ > 0) {
        --passWrites_;
        return true;
    }
    --failWrites_;
    return false;
}

void Registry::failNextWrites(int n, int after) {
    std::lock_guard lock(mutex_);
    failWrites_ = n;
    passWrites_ = after;
}

// Walks one level per path part, starting from the root id; an empty path yields the root id.
std::optional<std::int64_t> Registry::findKey(Root root, std::string_view path) {
    std::int64_t id = rootId(root);
    for (auto part : splitPath(path)) {
        Statement s(db_, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
        s.bind(1, id).bind(2, fold(part));
        if (s.step() != SQLITE_ROW) return std::nullopt;
        id = s.integer(0);
    }
    return id;
}

// Reuses existing levels and inserts only the missing ones, so only inserts use up a writeAllowed
// turn. It runs inside the caller's transaction, so a partly made path is rolled back on failure.
std::optional<std::int64_t> Registry::makeKey(Root root, std::string_view path) {
    std::int64_t id = rootId(root);
    for (auto part : splitPath(path)) {
        Statement find(db_, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
        find.bind(1, id).bind(2, fold(part));
        if (find.step() == SQLITE_ROW) {
            id = find.integer(0);
            continue;
        }
        if (!writeAllowed()) return std::nullopt;
        Statement add(db_, "INSERT INTO keys (parent, name, folded) VALUES (?, ?, ?)");
        add.bind(1, id).bind(2, part).bind(3, fold(part));
        if (add.step() != SQLITE_DONE) return std::nullopt;
        id = sqlite3_last_insert_rowid(db_);
    }
    return id;
}

bool Registry::createKey(Root root, std::string_view path) {
    return transaction([&] { return makeKey(root, path).has_value(); });
}

bool Registry::keyExists(Root root, std::string_view path) {
    std::lock_guard lock(mutex_);
    return findKey(root, path).has_value();
}

bool Registry::deleteKey(Root root, std::string_view path) {
    // An empty path names a root, and a root is never deleted.
    if (splitPath(path).empty()) return false;
    return transaction([&] {
        auto id = findKey(root, path);
        if (!id || !writeAllowed()) return false;
        // The recursive query collects the key and every key below it. Values are deleted first,
        // then keys, all in the one transaction.
        static const char* kSub =
            "WITH RECURSIVE sub(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id) ";
        Statement vals(db_, (std::string(kSub) + "DELETE FROM vals WHERE key IN sub").c_str());
        vals.bind(1, *id);
        if (vals.step() != SQLITE_DONE) return false;
        Statement keys(db_, (std::string(kSub) + "DELETE FROM keys WHERE id IN sub").c_str());
        keys.bind(1, *id);
        return keys.step() == SQLITE_DONE;
    });
}

std::vector<std::string> Registry::subKeys(Root root, std::string_view path) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto id = findKey(root, path);
    if (!id) return out;
    // Ordered by id, that is, by creation order.
    Statement s(db_, "SELECT name FROM keys WHERE parent = ? ORDER BY id");
    s.bind(1, *id);
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
}

std::vector<std::string> Registry::valueNames(Root root, std::string_view path) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto id = findKey(root, path);
    if (!id) return out;
    // seq follows first creation; an overwrite updates the row in place, so the name keeps its
    // position.
    Statement s(db_, "SELECT name FROM vals WHERE key = ? ORDER BY seq");
    s.bind(1, *id);
    while (s.step() == SQLITE_ROW) out.push_back(s.text(0));
    return out;
}

bool Registry::setValue(Root root, std::string_view path, std::string_view name, ValueType type, const void* data,
                        std::size_t size) {
    // A null pointer is allowed only for an empty value.
    if (size > 0 && !data) return false;
    return transaction([&] {
        // The key path is made as needed, so setting a value also creates its key.
        auto id = makeKey(root, path);
        if (!id || !writeAllowed()) return false;
        // When the name already exists in any case, only type and data change, and the stored name
        // keeps its first spelling.
        Statement s(db_,
                    "INSERT INTO vals (key, name, folded, type, data) VALUES (?, ?, ?, ?, ?) "
                    "ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
        s.bind(1, *id).bind(2, name).bind(3, fold(name)).bind(4, static_cast<std::int64_t>(type)).bindBlob(5, data, size);
        return s.step() == SQLITE_DONE;
    });
}

bool Registry::setString(Root root, std::string_view path, std::string_view name, std::string_view text) {
    return setValue(root, path, name, ValueType::String, text.data(), text.size());
}

bool Registry::setDword(Root root, std::string_view path, std::string_view name, std::uint32_t value) {
    // Stored little-endian, so 0x12345678 becomes the bytes 78 56 34 12.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return setValue(root, path, name, ValueType::Dword, le, 4);
}

bool Registry::setBinary(Root root, std::string_view path, std::string_view name, const void* data, std::size_t size) {
    return setValue(root, path, name, ValueType::Binary, data, size);
}

std::optional<Value> Registry::value(Root root, std::string_view path, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto id = findKey(root, path);
    if (!id) return std::nullopt;
    Statement s(db_, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
    s.bind(1, *id).bind(2, fold(name));
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return Value{static_cast<ValueType>(s.integer(0)), s.blob(1)};
}

std::optional<std::string> Registry::readString(Root root, std::string_view path, std::string_view name) {
    auto v = value(root, path, name);
    // A value of another type reads as absent rather than being converted.
    if (!v || v->type != ValueType::String) return std::nullopt;
    return std::string(v->data.begin(), v->data.end());
}

std::optional<std::uint32_t> Registry::readDword(Root root, std::string_view path, std::string_view name) {
    auto v = value(root, path, name);
    // Anything other than exactly four bytes reads as absent.
    if (!v || v->type != ValueType::Dword || v->data.size() != 4) return std::nullopt;
    const auto& d = v->data;
    return std::uint32_t{d[0]} | std::uint32_t{d[1]} << 8 | std::uint32_t{d[2]} << 16 | std::uint32_t{d[3]} << 24;
}

std::optional<std::vector<std::uint8_t>> Registry::readBinary(Root root, std::string_view path, std::string_view name) {
    auto v = value(root, path, name);
    if (!v || v->type != ValueType::Binary) return std::nullopt;
    return std::move(v->data);
}

bool Registry::deleteValue(Root root, std::string_view path, std::string_view name) {
    return transaction([&] {
        auto id = findKey(root, path);
        if (!id || !writeAllowed()) return false;
        Statement s(db_, "DELETE FROM vals WHERE key = ? AND folded = ?");
        s.bind(1, *id).bind(2, fold(name));
        // Deleting a value that is not there reports false.
        return s.step() == SQLITE_DONE && sqlite3_changes(db_) > 0;
    });
}

// Runs body inside one SQLite transaction and returns whether it committed. An exception from a
// nested body marks the outer one failed and propagates. An exception from the outermost body
// rolls back and is rethrown.
bool Registry::transaction(const std::function<bool()>& body) {
    std::lock_guard lock(mutex_);
    if (depth_ > 0) {
        // Joins the outer transaction; a failure here undoes the whole.
        ++depth_;
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            --depth_;
            innerFailed_ = true;
            throw;
        }
        --depth_;
        if (!ok) innerFailed_ = true;
        return ok;
    }
    // IMMEDIATE takes the write lock at once, so two processes never both
    // read and then wait for each other to write.
    if (!exec("BEGIN IMMEDIATE;")) return false;
    depth_ = 1;
    innerFailed_ = false;
    bool ok = false;
    try {
        ok = body();
    } catch (...) {
        depth_ = 0;
        exec("ROLLBACK;");
        throw;
    }
    depth_ = 0;
    // A failed COMMIT also falls through to the rollback.
    if (ok && !innerFailed_ && exec("COMMIT;")) return true;
    exec("ROLLBACK;");
    return false;
}

// Opens the default file on first use. If that fails, null is returned and the next call tries
// again. Callers keep their own shared pointer alive after install or reset replaces it.
std::shared_ptr<Registry> current() {
    std::lock_guard lock(installMutex);
    if (!installed) installed = Registry::openFile(Registry::defaultPath());
    return installed;
}

void install(std::shared_ptr<Registry> registry) {
    std::lock_guard lock(installMutex);
    installed = std::move(registry);
}

void reset() {
    std::lock_guard lock(installMutex);
    installed.reset();
}

}  // namespace platform::registry

#include "panel_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "ids.hpp"
#include "paths.hpp"
#include "pytext.hpp"

namespace qm::common {

namespace {

constexpr const char* SITES_SQL = "SELECT id, name, path, status, project_type, ps FROM sites ORDER BY name";
constexpr std::size_t MAX_STATEMENTS = 32;

std::string db_path() { return paths().PANEL + "/data/default.db"; }

// One connection per thread, kept between calls with its prepared
// statements. It is dropped when the file on disk is no longer the one it
// opened (the panel restored or replaced it) and never used after a fork.
struct Conn {
    sqlite3* db = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    std::unordered_map<std::string, sqlite3_stmt*> stmts;

    ~Conn() { drop(); }
    void drop() {
        if (db && pid == ::getpid()) {
            for (auto& [sql, st] : stmts) sqlite3_finalize(st);
            sqlite3_close_v2(db);
        }
        stmts.clear();
        db = nullptr;
    }
};
thread_local Conn conn;

[[noreturn]] void fail(sqlite3* db) { throw DbError(db ? sqlite3_errmsg(db) : "out of memory"); }

sqlite3* connection() {
    const std::string path = db_path();
    struct stat st{};
    bool have = ::stat(path.c_str(), &st) == 0;
    if (conn.db && have && conn.pid == ::getpid() && st.st_dev == conn.dev && st.st_ino == conn.ino)
        return conn.db;
    conn.drop();
    sqlite3* db = nullptr;
    // Read-write (the panel writes beside us, so SQLite must be able to take
    // its locks as a writer would) but never with the create flag: a missing
    // database fails with "unable to open database file" rather than leaving
    // an empty one for the panel to find. The query_only pragma below keeps
    // every statement a read.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        throw DbError(msg);
    }
    sqlite3_busy_timeout(db, 15000);
    if (sqlite3_exec(db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string msg = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        throw DbError(msg);
    }
    if (::stat(path.c_str(), &st) != 0) st = {};
    conn.db = db;
    conn.dev = st.st_dev;
    conn.ino = st.st_ino;
    conn.pid = ::getpid();
    return db;
}

bool only_blanks(const char* p) {
    for (; *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v' && *p != ';')
            return false;
    return true;
}

// The prepared statement for sql, reset and unbound; nullptr for a text
// without any statement.
sqlite3_stmt* statement(sqlite3* db, const std::string& sql) {
    auto it = conn.stmts.find(sql);
    if (it != conn.stmts.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), (int)sql.size() + 1, SQLITE_PREPARE_PERSISTENT, &st, &tail) != SQLITE_OK)
        fail(db);
    if (tail && !only_blanks(tail)) {
        sqlite3_finalize(st);
        throw DbError("You can only execute one statement at a time.");
    }
    if (!st) return nullptr;
    if (conn.stmts.size() >= MAX_STATEMENTS) {
        for (auto& [s, old] : conn.stmts) sqlite3_finalize(old);
        conn.stmts.clear();
    }
    conn.stmts.emplace(sql, st);
    return st;
}

// Resets the statement at scope end, so no read stays open between calls.
struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
        if (st) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};

const char* py_type(const Json& v) {
    switch (v.type()) {
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "object";
    }
}

void bind_args(sqlite3* db, sqlite3_stmt* st, const Json& args) {
    int want = sqlite3_bind_parameter_count(st);
    std::size_t have = args.is_array() ? args.size() : 0;
    if (!args.is_null() && !args.is_array()) throw DbError("parameters are of unsupported type");
    if ((std::size_t)want != have)
        throw DbError("Incorrect number of bindings supplied. The current statement uses " + std::to_string(want) +
                      ", and there are " + std::to_string(have) + " supplied.");
    for (int i = 0; i < want; ++i) {
        const Json& v = args[i];
        int rc;
        switch (v.type()) {
            case Json::value_t::null: rc = sqlite3_bind_null(st, i + 1); break;
            case Json::value_t::boolean: rc = sqlite3_bind_int64(st, i + 1, v.get<bool>() ? 1 : 0); break;
            case Json::value_t::number_integer: rc = sqlite3_bind_int64(st, i + 1, v.get<long long>()); break;
            case Json::value_t::number_unsigned: {
                unsigned long long u = v.get<unsigned long long>();
                if (u > (unsigned long long)INT64_MAX) throw DbError("Python int too large to convert to SQLite INTEGER");
                rc = sqlite3_bind_int64(st, i + 1, (long long)u);
                break;
            }
            case Json::value_t::number_float: rc = sqlite3_bind_double(st, i + 1, v.get<double>()); break;
            case Json::value_t::string: {
                const std::string& s = v.get_ref<const std::string&>();
                rc = sqlite3_bind_text(st, i + 1, s.data(), (int)s.size(), SQLITE_TRANSIENT);
                break;
            }
            default:
                throw DbError("Error binding parameter " + std::to_string(i + 1) + ": type '" + py_type(v) +
                              "' is not supported");
        }
        if (rc != SQLITE_OK) fail(db);
    }
}

// repr() of bytes, the text a blob would show as.
std::string bytes_repr(const unsigned char* p, int n) {
    bool sq = false, dq = false;
    for (int i = 0; i < n; ++i) {
        if (p[i] == '\'') sq = true;
        if (p[i] == '"') dq = true;
    }
    char q = (sq && !dq) ? '"' : '\'';
    std::string out = "b";
    out += q;
    for (int i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == (unsigned char)q || c == '\\') { out += '\\'; out += (char)c; }
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += (char)c;
    }
    out += q;
    return out;
}

std::string column_text(sqlite3_stmt* st, int i) {
    const char* p = (const char*)sqlite3_column_text(st, i);
    std::string s(p ? p : "", (std::size_t)sqlite3_column_bytes(st, i));
    if (!text::valid_utf8(s)) s = text::decode_utf8(s);
    return s;
}

Json column(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return (long long)sqlite3_column_int64(st, i);
        case SQLITE_FLOAT: return sqlite3_column_double(st, i);
        case SQLITE_TEXT: return column_text(st, i);
        case SQLITE_BLOB:
            return bytes_repr((const unsigned char*)sqlite3_column_blob(st, i), sqlite3_column_bytes(st, i));
        default: return nullptr;
    }
}

// Python's truth value of a column: NULL, 0, 0.0, "" and an empty blob are false.
bool truthy(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(st, i) != 0;
        case SQLITE_FLOAT: return sqlite3_column_double(st, i) != 0.0;
        case SQLITE_NULL: return false;
        default: return sqlite3_column_bytes(st, i) > 0;
    }
}

// int() of the id column.
long long id_of(sqlite3_stmt* st) {
    switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(st, 0);
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(st, 0);
            if (!std::isfinite(d)) throw UserError(std::isnan(d) ? "cannot convert float NaN to integer"
                                                                 : "cannot convert float infinity to integer");
            // beyond 64 bits (no site id the system is asked for) as the nearest end of the range
            constexpr double two63 = 9223372036854775808.0;
            if (d >= two63) return std::numeric_limits<long long>::max();
            if (d < -two63) return std::numeric_limits<long long>::min();
            return (long long)std::trunc(d);
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: return text::parse_int(column_text(st, 0));
        default: throw UserError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    }
}

Json text_or(sqlite3_stmt* st, int i, const char* def) {
    if (!truthy(st, i)) return def;
    return column(st, i);
}

SiteInfo site_of(sqlite3_stmt* st, long long id) {
    std::string path;
    if (truthy(st, 2)) {
        Json p = column(st, 2);
        path = p.is_string() ? p.get<std::string>() : text::py_str(p);
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Straight into the member vector, in the documented order (the keys are distinct).
    Json s = Json::object();
    Json::object_t::Container& m = s.get_ref<Json::object_t&>();
    m.reserve(6);
    m.emplace_back("id", id);
    m.emplace_back("name", column(st, 1));
    m.emplace_back("path", std::move(path));
    m.emplace_back("status", column(st, 3));
    m.emplace_back("type", text_or(st, 4, "PHP"));
    m.emplace_back("ps", text_or(st, 5, ""));
    return s;
}

// Steps st once; false at the end. Throws SQLite's message on failure.
bool step(sqlite3* db, sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db);
}

}  // namespace

Json db_rows(const std::string& sql, const Json& args) {
    sqlite3* db = connection();
    sqlite3_stmt* st = statement(db, sql);
    Json rows = Json::array();
    if (!st) return rows;
    Reset reset{st};
    bind_args(db, st, args);
    int n = sqlite3_column_count(st);
    std::vector<std::string> names;
    names.reserve(n);
    for (int i = 0; i < n; ++i) {
        const char* c = sqlite3_column_name(st, i);
        names.emplace_back(c ? c : "");
    }
    while (step(db, st)) {
        Json row = Json::object();
        for (int i = 0; i < n; ++i) row[names[i]] = column(st, i);
        rows.push_back(std::move(row));
    }
    return rows;
}

Json aa_sites() {
    sqlite3* db = connection();
    sqlite3_stmt* st = statement(db, SITES_SQL);
    Reset reset{st};
    Json out = Json::array();
    while (step(db, st)) out.push_back(site_of(st, id_of(st)));
    return out;
}

Json aa_site(const Json& site_id) {
    sqlite3* db = connection();
    sqlite3_stmt* st = statement(db, SITES_SQL);
    Reset reset{st};
    // Same outcome as walking the whole list: every row's id is converted
    // (a bad one raises), then site_id, and only when there is a row at all;
    // only the matching row is built.
    Json found;
    bool any = false;
    std::optional<long long> want;
    std::exception_ptr bad_id;
    while (step(db, st)) {
        long long id = id_of(st);
        if (!any) {
            any = true;
            try {
                want = site_int(site_id);
            } catch (const UserError&) {
                bad_id = std::current_exception();
            }
        }
        if (found.is_null() && want && id == *want) found = site_of(st, id);
    }
    if (bad_id) std::rethrow_exception(bad_id);
    return found;
}

std::vector<std::string> site_domains(const Json& site_id) {
    long long id = site_int(site_id);
    sqlite3* db = connection();
    sqlite3_stmt* st = statement(db, "SELECT name FROM domain WHERE pid=?");
    Reset reset{st};
    bind_args(db, st, Json::array({id}));
    std::vector<std::string> out;
    while (step(db, st)) {
        Json v = column(st, 0);
        out.push_back(v.is_string() ? v.get<std::string>() : text::py_str(v));
    }
    return out;
}

Json site_dbs(const Json& site_id) {
    long long id = site_int(site_id);
    return db_rows("SELECT name, username FROM databases WHERE pid=?", Json::array({id}));
}

}  // namespace qm::common

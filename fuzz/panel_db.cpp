// The panel's database as the system reads it: every field of the website,
// domain and database rows as SQLite holds it, of any type (a name or path
// a panel user typed, or damage), read into records that must be JSON text
// the system can write. Input: fields separated by NUL, each one byte for
// its type (NULL, integer, real, text, blob) and its bytes: two site rows
// (id, name, path, status, project_type, ps), two domain rows (pid, name),
// two database rows (pid, name, username), then a site id as text.
#include <sqlite3.h>

#include <cstring>

#include "fuzz.hpp"

#include "qm_common/panel_db.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"

using namespace qm::fuzz;
namespace C = qm::common;
namespace T = qm::text;

namespace {

sqlite3* writer() {
    static sqlite3* db = [] {
        root();
        const std::string dir = C::paths().PANEL + "/data";
        make_dirs(dir);
        sqlite3* d = nullptr;
        QM_FUZZ_CHECK(sqlite3_open((dir + "/default.db").c_str(), &d) == SQLITE_OK, "cannot make the database");
        sqlite3_exec(d,
                     "CREATE TABLE IF NOT EXISTS sites (id, name, path, status, ps, addtime, edate, type_id, "
                     "project_type);"
                     "CREATE TABLE IF NOT EXISTS domain (id INTEGER PRIMARY KEY, pid, name, port);"
                     "CREATE TABLE IF NOT EXISTS databases (id INTEGER PRIMARY KEY, pid, name, username, password);",
                     nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

void bind(sqlite3_stmt* st, int i, std::string_view f) {
    const int kind = f.empty() ? 0 : (unsigned char)f[0] % 5;
    if (!f.empty()) f.remove_prefix(1);
    long long n = 0;
    double d = 0;
    switch (kind) {
        case 1:
            std::memcpy(&n, f.data(), std::min(f.size(), sizeof n));
            if (f.size() < 4) n = (long long)(n & 0xffff);   // small ids are the common case
            sqlite3_bind_int64(st, i, n);
            break;
        case 2:
            std::memcpy(&d, f.data(), std::min(f.size(), sizeof d));
            sqlite3_bind_double(st, i, d);
            break;
        case 3: sqlite3_bind_text(st, i, f.data(), (int)f.size(), SQLITE_TRANSIENT); break;
        case 4: sqlite3_bind_blob(st, i, f.data(), (int)f.size(), SQLITE_TRANSIENT); break;
        default: sqlite3_bind_null(st, i); break;
    }
}

void insert(sqlite3* db, const char* sql, int cols, int rows, std::string_view& in) {
    sqlite3_stmt* st = nullptr;
    QM_FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    for (int r = 0; r < rows; ++r) {
        for (int c = 1; c <= cols; ++c) bind(st, c, field(in));
        QM_FUZZ_CHECK(sqlite3_step(st) == SQLITE_DONE, sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// A record is JSON the system can write and read back.
void writable(const qm::Json& v) {
    const std::optional<qm::Json> back = T::json_loads(T::json_file_text(v));
    QM_FUZZ_CHECK(back && T::json_dumps(*back) == T::json_dumps(v), "a record does not read back: " + T::json_dumps(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in = bytes(data, size);
    sqlite3* db = writer();
    sqlite3_exec(db, "BEGIN; DELETE FROM sites; DELETE FROM domain; DELETE FROM databases;", nullptr, nullptr, nullptr);
    insert(db, "INSERT INTO sites (id, name, path, status, project_type, ps) VALUES (?, ?, ?, ?, ?, ?)", 6, 2, in);
    insert(db, "INSERT INTO domain (pid, name) VALUES (?, ?)", 2, 2, in);
    insert(db, "INSERT INTO databases (pid, name, username) VALUES (?, ?, ?)", 3, 2, in);
    QM_FUZZ_CHECK(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    const std::string asked = T::decode_utf8(field(in));

    try {
        const qm::Json sites = C::aa_sites();
        writable(sites);
        for (const qm::Json& s : sites) {
            const qm::Json one = C::aa_site(s["id"]);
            QM_FUZZ_CHECK(one.is_object() && one["id"] == s["id"], "a listed site is not found by its id");
            writable(one);
        }
    } catch (const qm::UserError&) {
        // an id that int() refuses: the interpreter raises too
    }
    for (const qm::Json& id : {qm::Json(1), qm::Json(asked)}) {
        try {
            writable(C::aa_site(id));
            writable(qm::Json(C::site_domains(id)));
            writable(C::site_dbs(id));
        } catch (const qm::UserError&) {
        }
    }
    return 0;
}

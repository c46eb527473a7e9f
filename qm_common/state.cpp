/*
 * Keeps JSON files and the shared state file, reading into a buffer kept per thread and writing
 * through write_atomic. Plain reads are forgiving and turn a missing or broken file into a
 * default. Updates are strict: under one lock they read the bytes, let the caller's edit produce
 * new text, move a damaged file aside and only then save. update_state is the JSON form of that
 * cycle, and state_defaults gives both ways of loading the same minimum shape.
 */
#include "state.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "actions.hpp"
#include "clock.hpp"
#include "fs.hpp"
#include "locks.hpp"
#include "paths.hpp"
#include "pytext.hpp"

namespace qm::common {

void ensure_dirs() {
    const Paths& p = paths();
    for (const std::string* d : {&p.WORK, &p.JOBS, &p.ENV_HIST, &p.LOCK_DIR}) {
        makedirs(*d, 0700);
        ::chmod(d->c_str(), 0700);  // a failure here is not reported
    }
    for (const std::string* d : {&p.TOOLS, &p.BIN, &p.HOMES, &p.APP_LOGS}) makedirs(*d, 0755);
}

void write_json_text(const std::string& path, const std::string& text, bool secret) {
    write_atomic(path, text, secret ? 0600 : 0666, secret);
}

void write_json(const std::string& path, const Json& data, bool secret) {
    write_json_text(path, text::json_file_text(data), secret);
}

std::optional<std::string> read_json_bytes(const std::string& path) {
    try {
        return read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The room this thread reads JSON files into, and makes their texts in,
// kept from file to file.
static PageBuffer& json_read_room() {
    // One buffer per thread needs no locking, but each read overwrites the last, so a view from
    // read_json_view must be used before the same thread reads again.
    thread_local PageBuffer buf;
    return buf;
}

std::string& json_text_room() {
    thread_local std::string room;
    return room;
}

std::optional<std::string_view> read_json_view(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::nullopt;
    try {
        return json_read_room().read(f.fd, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> try_read_json(const std::string& path) {
    // Parsed as the interpreter's json.loads would accept it; nullopt when it
    // would not (bad UTF-8, a byte-order mark, trailing text).
    auto bytes = read_json_view(path);
    if (!bytes) return std::nullopt;
    // The view is parsed at once, before another read on this thread can reuse the buffer behind
    // it.
    return text::json_loads(*bytes);
}

Json read_json(const std::string& path, const Json& def) {
    auto j = try_read_json(path);
    return j ? std::move(*j) : def;
}

static const char* py_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::number_float: return "float";
        default: return "int";
    }
}

void state_defaults(Json& st) {
    // Only missing members are added. {"settings":{"log_max_mb":5}} keeps its 5 and gains
    // env_versions 10 and an empty apps; a state that is no object is replaced whole, but settings
    // of another type throw.
    if (!st.is_object()) st = Json::object();
    if (!st.contains("apps")) st["apps"] = Json::object();
    if (!st.contains("settings")) st["settings"] = Json::object();
    Json& s = st["settings"];
    if (!s.is_object())
        throw std::runtime_error(std::string("'") + py_type_name(s) +
                                 "' object has no attribute 'setdefault'");
    if (!s.contains("env_versions")) s["env_versions"] = 10;
    if (!s.contains("log_max_mb")) s["log_max_mb"] = 50;
}

Json load_state() {
    // A missing or unparsable file gives null here, which state_defaults turns into a fresh
    // object; nothing is written back.
    Json st = read_json(paths().STATE_FILE, nullptr);
    state_defaults(st);
    return st;
}

void save_state_text(const std::string& text) {
    ensure_dirs();
    write_json_text(paths().STATE_FILE, text);
}

void save_state(const Json& st) { save_state_text(text::json_file_text(st)); }

// Moves a damaged state file aside so that the save that follows does not
// silently replace what it held.
static void set_aside(const std::string& path) {
    char stamp[32];
    const time_t now = (time_t)now_s();
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string base = path + ".bad-" + stamp, target = base;
    // rename would replace an existing target, so a second damaged file within the same second
    // gets "-1", the next "-2".
    for (int i = 1; exists(target); ++i) target = base + "-" + std::to_string(i);
    // Throwing here also stops the caller before its save, so the damaged file stays where it was.
    if (::rename(path.c_str(), target.c_str()) != 0) throw OsError(errno, path, target);
    log("State file could not be parsed; kept it as " + target + " and started from defaults");
}

void update_state_text(const StateEdit& edit) {
    // Held until return, so that read, edit and save form one step and no other holder's change is
    // lost between them.
    Lock held("state", 60);
    const std::string& path = paths().STATE_FILE;
    // Unlike load_state, an unreadable file fails the update: saving defaults
    // over it would lose every record.
    std::optional<std::string_view> bytes;
    {
        Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (f) bytes = json_read_room().read(f.fd, path);
        else if (errno != ENOENT) throw OsError(errno, path);
    }
    // The new text has a room apart from the reading buffer, so edit can fill it while still
    // looking at bytes.
    KeptText kept(json_text_room());
    bool damaged = false;
    edit(bytes, damaged, kept.text);
    // Comes after edit, so an edit that throws leaves the file untouched, and before the save,
    // which would replace it.
    if (damaged) set_aside(path);
    save_state_text(kept.text);
}

Json update_state(const std::function<Json(Json&)>& fn) {
    Json r;
    update_state_text([&](std::optional<std::string_view> bytes, bool& damaged, std::string& text) {
        Json st = nullptr;
        if (bytes) {
            auto j = text::json_loads(*bytes);
            // Valid JSON that is no object, such as a list, counts as damaged too; fn then starts
            // from the defaults.
            if (j && j->is_object()) st = std::move(*j);
            else damaged = true;
        }
        state_defaults(st);
        r = fn(st);
        text = text::json_file_text(st);
    });
    return r;
}

}  // namespace qm::common

#include "audit_report.hpp"

#include <set>
#include <string>
#include <vector>

#include "qm_common/json_reader.hpp"
#include "qm_common/pytext.hpp"

namespace qm::monitor {
using text::member;
using text::truthy;

namespace {

const char* const BAD_ADVISORIES = "Composer's audit report has advisories of an unknown form.";
const char* const NOT_OBJECT = "Composer's audit report lists an advisory that is no object.";
const char* const BAD_ABANDONED = "Composer's audit report lists abandoned packages of an unknown form.";

// The fields of an advisory that the audit keeps.
bool wanted(std::string_view k) {
    return k == "advisoryId" || k == "cve" || k == "title" || k == "link" || k == "affectedVersions" ||
           k == "severity";
}

// A report value as the result keeps it: "" for anything false.
Json field(const Json& adv, const char* key) {
    const Json& v = member(adv, key);
    return truthy(v) ? v : Json("");
}

Json advisory(const std::string& package, const Json& adv) {
    Json id = field(adv, "advisoryId");
    if (!truthy(id)) id = field(adv, "cve");
    Json title = field(adv, "title");
    if (title.is_string()) title = text::slice(title.get_ref<const std::string&>(), 0, 200);
    return Json{{"package", package}, {"id", id},          {"title", title},
                {"cve", field(adv, "cve")}, {"link", field(adv, "link")}, {"versions", field(adv, "affectedVersions")},
                {"severity", field(adv, "severity")}};
}

// At most the bytes a text takes in a written JSON file: ASCII escapes for
// control characters, DEL, quotes and backslashes (six bytes) and for every
// character beyond ASCII (six per character of two or three bytes, twelve
// per four).
std::size_t written(std::string_view s) {
    std::size_t n = 2;
    for (unsigned char c : s) n += c < 0x20 || c == 0x7F || c == '"' || c == '\\' ? 6 : c >= 0x80 ? 3 : 1;
    return n;
}

// What audit.json takes, in bytes, as write_json lays it out (a member or an
// element a line of its own, indented a blank a level). Every kept value is
// charged at least what it takes there, so the file stays within
// AUDIT_KEEP_BYTES.
//
// The result's own members: its keys and brackets, the time and two counts of 20 digits.
constexpr std::size_t FRAME = 256;
// At most what a scalar other than a text takes: a float's repr, an integer's digits.
constexpr std::size_t NUMBER = 24;
// A line at depth d: ",\n" and the indent.
constexpr std::size_t line(std::size_t d) { return 2 + d; }
// A container whose members are at depth d: its brackets and the line of the closing one.
constexpr std::size_t brackets(std::size_t d) { return 2 + line(d - 1); }
// A kept advisory (depth 2, its members at 3) besides its values: its
// brackets and the lines of its seven members with their keys, each value
// an empty text.
constexpr std::size_t RECORD = [] {
    std::size_t n = line(2) + brackets(3);
    for (std::string_view k : {"package", "id", "title", "cve", "link", "versions", "severity"})
        n += line(3) + k.size() + 2 + 2 + 2;   // "key": ""
    return n;
}();
// An abandoned package's name (depth 2) besides its text.
constexpr std::size_t NAME = line(2);

// Reads the report as report() once read json_loads' whole value, building
// only what it keeps. Each open container has a frame that says what its
// members are; what is not kept is read (the grammar and its checks are the
// same) and dropped.
class ReportSink {
public:
    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool b) { return scalar(Json(b)); }
    bool special(double d) { return scalar(Json(d)); }
    bool integer(std::string_view s) { return skip_ ? true : scalar(json::integer_value(s)); }
    bool floating(std::string_view s) {
        double d;
        if (!json::float_value(s, d)) return false;
        return scalar(Json(d));
    }
    bool string(std::string_view s, json::Text t) {
        if (t == json::Text::utf8 && !text::valid_utf8(s)) return false;
        // a text not kept stands in by its truth: whether it is empty
        return keeps_scalar() ? scalar(Json(json::utf8_text(s, t))) : scalar(Json(!s.empty()));
    }
    bool key(std::string_view s, json::Text t) {
        if (t == json::Text::utf8 && !text::valid_utf8(s)) return false;
        if (skip_) return true;
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::root: case Role::advisories: case Role::item: case Role::value:
                f.key = json::utf8_text(s, t);
                break;
            case Role::abandoned: abandon(json::utf8_text(s, t)); break;
            default: break;
        }
        return true;
    }
    // What is read and dropped goes by here, inline: the 1,300,000 advisories
    // past the kept ones cost a count each.
    bool begin_object() {
        if (!skip_ && !dropping_) return begin(true);
        if (frames_.size() + skip_ >= json::max_depth) return false;
        if (!skip_) ++left_;   // one more advisory of a list past the budget
        ++skip_;
        return true;
    }
    bool begin_array() {
        if (!skip_) return begin(false);
        if (frames_.size() + skip_ >= json::max_depth) return false;
        ++skip_;
        return true;
    }
    bool end_object() { return skip_ ? (--skip_, true) : end(); }
    bool end_array() { return skip_ ? (--skip_, true) : end(); }

    // The record, once the grammar accepted the whole text.
    std::optional<Json> result(long long at) {
        if (!root_seen_ || root_bad_) return std::nullopt;
        if (adv_error_) throw UserError(adv_error_);
        if (ab_error_) throw UserError(ab_error_);
        Json out = Json::object();
        out["at"] = at;
        out["advisories"] = Json(std::move(kept_));
        if (left_) out["advisories_left"] = left_;
        out["abandoned"] = Json(std::vector<std::string>(names_.begin(), names_.end()));
        if (ab_left_) out["abandoned_left"] = ab_left_;
        return out;
    }

private:
    // What a container's members are: the report itself; its advisories by
    // package (an object, or an array, which Composer never writes); one
    // package's list; an advisory kept; a container inside a kept field; the
    // abandoned packages (object or array); or nothing kept, which has no
    // frame: skip_ counts the open containers of what is read and dropped.
    enum class Role { root, advisories, bad_advisories, list, item, value, abandoned, bad_abandoned, skip };
    struct Frame {
        Role role;
        bool object;
        std::string key;   // the member whose value comes next
        Json node;         // item: the kept fields; value: the container built
        // list: what each advisory of the package takes before its values;
        // value: the item's cost when the container began
        std::size_t cost = 0;
    };
    std::vector<Frame> frames_;
    std::size_t skip_ = 0;
    // The open container is a package's list and the budget is spent: its
    // next object is counted without a look at the frames. Cleared by any
    // frame's end or start.
    bool dropping_ = false;
    bool root_seen_ = false, root_bad_ = false;
    std::vector<Json> kept_;
    long long left_ = 0, ab_left_ = 0;
    std::size_t adv_bytes_ = 0, ab_bytes_ = 0;
    std::set<std::string> names_;
    const char* adv_error_ = nullptr;
    const char* ab_error_ = nullptr;
    std::size_t item_at_ = 0;       // frame of the open kept advisory
    std::size_t item_cost_ = 0;
    std::size_t cve_cost_ = 0;      // what its "cve" took, which "id" repeats without an advisoryId

    void adv_fail(const char* e) {
        if (!adv_error_) adv_error_ = e;
    }

    bool room(std::size_t cost) const { return FRAME + adv_bytes_ + ab_bytes_ + cost <= AUDIT_KEEP_BYTES; }

    // A new "advisories" or "abandoned" member replaces an earlier one, as
    // the later of two equal keys does in json.loads.
    void reset_advisories() {
        kept_.clear();
        left_ = 0;
        adv_bytes_ = 0;
        adv_error_ = nullptr;
    }
    void reset_abandoned() {
        names_.clear();
        ab_left_ = 0;
        ab_bytes_ = 0;
        ab_error_ = nullptr;
    }

    void abandon(std::string name) {
        if (names_.count(name)) return;
        const std::size_t cost = written(name) + NAME;
        if (names_.size() >= AUDIT_KEEP || !room(cost)) {
            ++ab_left_;
            return;
        }
        ab_bytes_ += cost;
        names_.insert(std::move(name));
    }

    // Whether the next scalar is kept (a field of an advisory, or inside one):
    // only those texts and numbers are worth building.
    bool keeps_scalar() const {
        if (skip_ || frames_.empty()) return false;
        const Frame& f = frames_.back();
        return f.role == Role::value || (f.role == Role::item && wanted(f.key));
    }

    // Adds cost to the open advisory; past the budget it is dropped, counted,
    // and what was built of it goes.
    void charge(std::size_t cost) {
        item_cost_ += cost;
        if (room(item_cost_)) return;
        skip_ = frames_.size() - item_at_;
        frames_.resize(item_at_);
        ++left_;
    }

    // The line of the next member or element of a kept container (frame f,
    // the last open one), with its key.
    std::size_t member_line(const Frame& f) const {
        return line(frames_.size() - 1) + (f.object ? written(f.key) + 2 : 0);
    }

    // What a scalar value takes; an advisory's title is kept cut.
    static std::size_t scalar_cost(const Json& v, bool title = false) {
        if (!v.is_string()) return NUMBER;
        const std::string& s = v.get_ref<const std::string&>();
        return title ? written(text::slice(s, 0, 200)) : written(s);
    }

    // A value that is no container, at the current place.
    bool scalar(Json v) {
        if (skip_) return true;
        if (frames_.empty()) {
            root_bad_ = true;
            return true;
        }
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::root:
                if (f.key == "advisories") {
                    reset_advisories();
                    if (truthy(v)) adv_fail(BAD_ADVISORIES);
                } else if (f.key == "abandoned") {
                    reset_abandoned();
                    if (truthy(v)) ab_error_ = BAD_ABANDONED;
                }
                break;
            case Role::advisories:
                if (truthy(v)) adv_fail(BAD_ADVISORIES);
                break;
            case Role::bad_advisories: adv_fail(BAD_ADVISORIES); break;
            case Role::list: adv_fail(NOT_OBJECT); break;
            case Role::bad_abandoned:
                if (!ab_error_) ab_error_ = BAD_ABANDONED;
                break;
            case Role::item:
                if (wanted(f.key)) {
                    const std::size_t cost = scalar_cost(v, f.key == "title");
                    if (f.key == "cve") cve_cost_ = cost;
                    f.node[f.key] = std::move(v);
                    charge(cost);
                }
                break;
            case Role::value: {
                const std::size_t cost = member_line(f) + scalar_cost(v);
                if (f.object) f.node[f.key] = std::move(v);
                else f.node.push_back(std::move(v));
                charge(cost);
                break;
            }
            default: break;
        }
        return true;
    }

    // What a container opened at the current place is.
    Role role_of(bool object) {
        if (frames_.empty()) {
            root_seen_ = true;
            if (!object) root_bad_ = true;
            return object ? Role::root : Role::skip;
        }
        Frame& f = frames_.back();
        switch (f.role) {
            case Role::root:
                if (f.key == "advisories") {
                    reset_advisories();
                    return object ? Role::advisories : Role::bad_advisories;
                }
                if (f.key == "abandoned") {
                    reset_abandoned();
                    return object ? Role::abandoned : Role::bad_abandoned;
                }
                return Role::skip;
            case Role::advisories: return Role::list;
            case Role::bad_advisories: adv_fail(BAD_ADVISORIES); return Role::skip;
            case Role::bad_abandoned:
                if (!ab_error_) ab_error_ = BAD_ABANDONED;
                return Role::skip;
            case Role::list:
                if (!object) {
                    adv_fail(NOT_OBJECT);
                    return Role::skip;
                }
                if (kept_.size() >= AUDIT_KEEP || !room(f.cost)) {
                    ++left_;
                    dropping_ = true;
                    return Role::skip;
                }
                return Role::item;
            case Role::item:
                if (!wanted(f.key)) return Role::skip;
                return Role::value;
            case Role::value: return Role::value;
            default: return Role::skip;
        }
    }

    bool begin(bool object) {
        if (frames_.size() >= json::max_depth) return false;
        const Role r = role_of(object);
        if (r == Role::skip) {
            skip_ = 1;
            return true;
        }
        dropping_ = false;
        Frame f{r, object, {}, nullptr};
        if (r == Role::item) {
            f.node = Json::object();
            item_at_ = frames_.size();
            item_cost_ = 0;
            cve_cost_ = 0;
        }
        std::size_t cost = 0;
        if (r == Role::value) {
            f.node = object ? Json::object() : Json::array();
            f.cost = item_cost_;
            // its line (a field's is in RECORD) and its brackets, its members one deeper
            const Frame& up = frames_.back();
            cost = (up.role == Role::item ? 0 : member_line(up)) + brackets(frames_.size());
        }
        // the package's name is the key of the list's frame below, charged
        // once for all its advisories
        if (r == Role::list) {
            f.key = frames_.back().key;
            f.cost = RECORD + written(f.key);
        }
        if (r == Role::item) cost = frames_.back().cost;
        frames_.push_back(std::move(f));
        if (cost) charge(cost);
        return true;
    }

    bool end() {
        dropping_ = false;
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        if (f.role == Role::item) {
            // without an advisoryId the record's id is its cve, written twice
            if (!truthy(member(f.node, "advisoryId"))) item_cost_ += cve_cost_;
            if (!room(item_cost_)) {
                ++left_;
                return true;
            }
            const std::string& package = frames_.back().key;
            adv_bytes_ += item_cost_;
            kept_.push_back(advisory(package, f.node));
        } else if (f.role == Role::value) {
            Frame& up = frames_.back();
            if (up.role == Role::item && up.key == "cve") cve_cost_ = item_cost_ - f.cost;
            if (up.role == Role::item) up.node[up.key] = std::move(f.node);
            else if (up.object) up.node[up.key] = std::move(f.node);
            else up.node.push_back(std::move(f.node));
        }
        return true;
    }
};

}  // namespace

std::optional<Json> read_report(std::string_view text, long long at) {
    ReportSink sink;
    if (!json::read(text, sink)) return std::nullopt;
    return sink.result(at);
}

}  // namespace qm::monitor

// The issue store: one Issue per distinct error of an app's logs, in
// MON/<sid>/issues.json (issue id -> Issue, in creation order). The log scan
// creates issues and merges occurrences; the panel lists them and sets their
// status. Both writers hold the app's "issues-<sid>" lock around their
// read-change-write, so a status change is never lost to a scan.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {
using qm::Json;

// An exception's file relative to the app folder (release folder and
// current/ removed), or the cut text of a path that is no path.
QM_API std::string norm_file(const Json& site, const std::string& path);
// A message without its ids and long numbers, at most 200 characters.
QM_API std::string norm_msg(const std::string& m);

// The app's issues, newest `last` first; only those of status when given.
QM_API Json issues(const Json& sid, const std::optional<std::string>& status = std::nullopt);
// Sets status on the issue iid, or on every open issue for "*".
// UserError "Issue not found." for an id the store lacks.
QM_API void set_issue(const Json& sid, const std::string& iid, const Json& status);

// What the monitoring page shows of the store, from one read: the issues of
// a status (all for nullopt), newest `last` first, at most `limit`, without
// their traces; and the count of each status in the whole store.
struct QM_API IssuePage {
    Json list = Json::array();
    long long open = 0, resolved = 0, ignored = 0;
};
QM_API IssuePage issue_page(const Json& sid, const std::optional<std::string>& status, std::size_t limit);

// Seconds a writer waits for the app's issue lock: the log scan, and a
// status change from the panel.
inline constexpr double ISSUES_LOCK_WAIT = 5;
inline constexpr double ISSUE_SET_WAIT = 10;
QM_API std::string issues_lock(const Json& sid);

// Characters an issue keeps of its message, class and file, in the store and
// in its alert: a tenant's log writes them, and a field of megabytes would
// reach the store, the outbox and every post.
inline constexpr std::size_t FIELD_CHARS = 300;

// Digits an issue keeps of its line number, in the store and in its alert:
// a longer number is kept as its first LINE_DIGITS digits and "…".
inline constexpr std::size_t LINE_DIGITS = 40;
// The line of an issue as it is kept and alerted: cut past LINE_DIGITS
// characters (a record stored before the cut may hold a number whole).
QM_API Json line_kept(const Json& line);

// One error entry of a log, grouped: the issue it belongs to. Its fields are
// whole but the line; the id is made from them whole, so two classes, paths
// or line numbers that share their first characters stay two issues.
struct QM_API Occurrence {
    std::string id, cls, message, file, level, trace, t;
    // a number where it fits 64 bits, else its decimal digits as text, cut
    // past LINE_DIGITS
    Json line = 0;
};
// The grouping of an entry (header time stamp, level, header message, whole text).
QM_API Occurrence occurrence(const Json& site, const std::string& t, const std::string& level,
                             const std::string& first, const std::string& full);

// An app's issues while the log scan merges a pass's entries into them: the
// records by id beside their creation order. Every merge of a scan uses the
// scan's one time, and the bound is applied once, when the scan is done
// (take): the MAX_ISSUES most recently seen stay, the later made among
// equals, so an issue seen in the scan never leaves and comes back new
// within it. Memory stays with what the scan read: a new issue with
// MAX_ISSUES issues made after it can no longer stay, and is kept as its id
// alone, or as its alert's fields while its alert is among the first `room`
// listed. A merge costs the same however many entries came before it.
class QM_API IssueStore {
public:
    // issues.json as read (anything but an object holds none); now, the
    // scan's time; room, how many of the listed issues' alerts are wanted
    // (the first so many listed).
    IssueStore(Json store, long long now, std::size_t room = SIZE_MAX);
    // Merges one occurrence; true when the issue is new or reopened.
    bool merge(const Occurrence& o);
    // The whole record of id, nullptr when it is not held whole.
    const Json* find(const std::string& id) const;
    // The issues the store holds before its bound, those that cannot stay among them.
    std::size_t size() const { return by_id_.size() + gone_.size(); }
    // The issues made or reopened since the store was read.
    std::size_t listed_count() const { return (std::size_t)listed_; }
    // The first `room` of them, in the order they were first made or
    // reopened, with their fields as the merges left them (one that cannot
    // stay holds its id, class, message, file and line).
    std::vector<Json> listed() const;
    // The store as issues.json holds it, its bound applied, in creation
    // order; the store is left empty.
    Json take();

private:
    struct Slot {
        Json rec;
        std::uint64_t made;        // creation order
        double last;               // when last seen, as the record says
        std::uint64_t listed = 0;  // order among the listed, 0 when not listed
    };
    // A set of ten-hex-digit ids, 16 bytes each at most: the new issues of
    // a long scan that can no longer stay.
    class IdSet {
    public:
        bool contains(std::uint64_t v) const;
        void insert(std::uint64_t v);
        std::size_t size() const { return n_; }
        void clear() { slots_.clear(), n_ = 0; }
    private:
        std::vector<std::uint64_t> slots_;   // 0 for a free slot
        std::size_t n_ = 0;
    };
    std::unordered_map<std::string, Slot> by_id_;
    IdSet gone_;
    std::unordered_map<std::string, std::pair<std::uint64_t, Json>> alerted_;   // gone, listed: (order, fields)
    std::vector<std::string> fresh_;   // the last MAX_ISSUES + 1 made in the scan, a ring
    std::size_t fresh_at_ = 0;
    long long now_;
    std::size_t room_;
    std::uint64_t made_ = 0, listed_ = 0;
    void retire(const std::string& id);
};

// The exception context of an entry's text, as EXC_RE's leftmost match gives
// it, found in time linear in the text.
struct QM_API ExcHit {
    std::string cls, msg, file, line;
};
QM_API std::optional<ExcHit> exc_search(std::string_view s);
// The header message without its JSON context: what re.sub(r"\s*\{.*$", "", m) leaves.
QM_API std::string strip_context(const std::string& m);
// The first n code points of valid UTF-8 (s[:n]), read no further than them.
QM_API std::string head(std::string_view s, std::size_t n);
// The log's JSON escapes of "/" and "\" undone.
QM_API std::string unescape(std::string_view full);

}  // namespace qm::monitor

// Compiles patterns with PCRE2 and runs them over byte strings, turning PCRE2's offsets into Match
// objects that own their text. The constructor compiles the search form, so a bad pattern fails
// there, while the two anchored forms are compiled on first use. Single matches go through once
// and repeated ones through each; both rely on run, which tells "no match" from a real error.
// Match data is made per call, so const calls share only compiled code. The width macro must stand
// before pcre2.h, which picks its names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include <mutex>
#include <stdexcept>

namespace qm {

namespace {

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;
using DataPtr = std::unique_ptr<pcre2_match_data, DataFree>;

// Invalid UTF-8 in a subject never matches instead of failing the call:
// command output is not always clean. ALT_CIRCUMFLEX lets a multiline ^
// match after a final line feed, as re does.
constexpr uint32_t kBaseOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;

struct ContextFree {
    void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};

// Throws std::logic_error for a pattern PCRE2 refuses. Every build of a Regex comes through here,
// so all of them share the newline rule and the JIT attempt.
CodePtr compile(std::string_view pattern, uint32_t options) {
    // Only a line feed ends a line for ^, $ and ., whatever PCRE2's build default.
    std::unique_ptr<pcre2_compile_context, ContextFree> ctx(pcre2_compile_context_create(nullptr));
    if (!ctx) throw std::bad_alloc();
    pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // The length is passed along, so the view needs no closing NUL and a NUL inside the pattern is
    // part of it.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &err, &offset, ctx.get());
    if (!code) {
        PCRE2_UCHAR msg[256];
        pcre2_get_error_message(err, msg, sizeof msg);
        // The offset counts bytes of the pattern, not code points.
        throw std::logic_error("bad regex '" + std::string(pattern) + "' at " + std::to_string(offset) +
                               ": " + reinterpret_cast<const char*>(msg));
    }
    // Without JIT support the interpreter runs the same pattern.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return CodePtr(code);
}

}  // namespace

// The pattern and its options are kept because the anchored forms are compiled from them later,
// when the caller's view may be gone.
struct Regex::Impl {
    std::string pattern;
    uint32_t options;
    CodePtr search;
    // match() and fullmatch() get their own anchored builds (made on first use),
    // since anchoring at match time would bypass the JIT code.
    mutable std::once_flag anchored_once, full_once;
    mutable CodePtr anchored, full;

    const pcre2_code* get_anchored() const {
        // Threads that arrive together wait for one build. If compile throws, the flag stays unset
        // and the next call tries again.
        std::call_once(anchored_once, [this] { anchored = compile(pattern, options | PCRE2_ANCHORED); });
        return anchored.get();
    }
    const pcre2_code* get_full() const {
        // The end anchor is part of the match, so other alternatives are tried: a|ab on "ab" gives
        // "a" in a search but "ab" here.
        std::call_once(full_once,
                       [this] { full = compile(pattern, options | PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
        return full.get();
    }

    // One pcre2_match call; false when nothing matched.
    static bool run(const pcre2_code* code, pcre2_match_data* md, std::string_view subject, std::size_t start,
                    uint32_t opts) {
        // The whole subject is passed with a start offset, not a shortened view, so that ^ and
        // lookbehinds still see what stands before start.
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, opts,
                             md, nullptr);
        // The JIT code has a small fixed stack. A match that outgrows it is run again by the
        // interpreter, which does not use that stack.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             opts | PCRE2_NO_JIT, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return false;
        // Other negative codes, such as a match limit reached, throw, so a caller never takes an
        // aborted match for "not found".
        if (rc < 0) {
            PCRE2_UCHAR msg[256];
            pcre2_get_error_message(rc, msg, sizeof msg);
            throw std::runtime_error(std::string("regex match failed: ") + reinterpret_cast<const char*>(msg));
        }
        // A result of 0 arrives here too: it means a match with more groups than md has room for.
        return true;
    }

    // Must be called after a successful run on the same md and before the next one, which
    // overwrites the offsets.
    static Match collect(const pcre2_code* code, pcre2_match_data* md, std::string_view subject) {
        uint32_t groups = 0;
        pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const uint32_t pairs = pcre2_get_ovector_count(md);
        Match m;
        // The capture count leaves out group 0, hence one more slot.
        m.groups.resize(groups + 1);
        m.starts.assign(groups + 1, std::string::npos);
        m.ends.assign(groups + 1, std::string::npos);
        for (uint32_t i = 0; i <= groups && i < pairs; ++i) {
            // A group that took no part stays nullopt with npos offsets: (a)|(b) on "b" leaves
            // group 1 unset and gives group 2 "b" at 0 to 1.
            if (ov[2 * i] == PCRE2_UNSET) continue;
            m.starts[i] = ov[2 * i];
            m.ends[i] = ov[2 * i + 1];
            // The text is copied, so a Match may outlive the subject.
            m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        return m;
    }

    std::optional<Match> once(const pcre2_code* code, std::string_view subject, std::size_t start) const {
        // PCRE2 reports a start past the end as an error, which run would throw. A start equal to
        // the size is allowed, since an empty match fits there.
        if (start > subject.size()) return std::nullopt;
        DataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!md) throw std::bad_alloc();
        if (!run(code, md.get(), subject, start, 0)) return std::nullopt;
        return collect(code, md.get(), subject);
    }

    // The matches re.finditer yields: after an empty match the next one may
    // start at the same place but must not be empty there.
    template <class F>
    void each(std::string_view subject, std::size_t limit, F&& f) const {
        // One data block serves the whole walk, which works because collect copies the offsets out
        // before the next run.
        const pcre2_code* code = search.get();
        DataPtr md(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!md) throw std::bad_alloc();
        std::size_t pos = 0, found = 0;
        bool last_empty = false;
        // The end position is tried too. x* on "ax" gives "" at 0, "x" at 1 to 2 and "" at 2; the
        // next try at 2 must not be empty, so the loop ends. A limit of 0 means no limit.
        while (pos <= subject.size() && (limit == 0 || found < limit)) {
            if (!run(code, md.get(), subject, pos, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0)) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
            const std::size_t s = ov[0], e = ov[1];
            f(collect(code, md.get(), subject), s, e);
            ++found;
            // Without this flag an empty match would be found again at the same pos forever.
            last_empty = s == e;
            pos = e;
        }
    }
};

const std::string& Regex::Match::str(std::size_t i) const {
    // Callers get a reference, so the text for an unset or out-of-range group needs storage that
    // outlives the call.
    static const std::string empty;
    return has(i) ? *groups[i] : empty;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t options = kBaseOptions;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & DOTALL) options |= PCRE2_DOTALL;
    impl_->pattern = std::string(pattern);
    impl_->options = options;
    impl_->search = compile(pattern, options);
}

Regex::~Regex() = default;

bool Regex::search(std::string_view subject) const {
    const pcre2_code* code = impl_->search.get();
    // One offset pair is enough for a yes or no answer: run counts a match whose groups do not fit
    // as a match, and no text is copied.
    DataPtr md(pcre2_match_data_create(1, nullptr));
    if (!md) throw std::bad_alloc();
    return Impl::run(code, md.get(), subject, 0, 0);
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t start) const {
    return impl_->once(impl_->search.get(), subject, start);
}

std::optional<Regex::Match> Regex::match(std::string_view subject) const {
    return impl_->once(impl_->get_anchored(), subject, 0);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
    return impl_->once(impl_->get_full(), subject, 0);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    impl_->each(subject, 0, [&](Match&& m, std::size_t, std::size_t) { out.push_back(std::move(m)); });
    return out;
}

// Replacing "-" by "+" in "a-b-c" with count 1 appends "a" and "+", sets copied to 2 and then
// appends the tail "b-c", giving "a+b-c".
std::string Regex::replace(std::string_view subject, std::string_view literal, std::size_t count) const {
    std::string out;
    std::size_t copied = 0;
    impl_->each(subject, count, [&](Match&&, std::size_t s, std::size_t e) {
        out.append(subject.substr(copied, s - copied));
        out.append(literal);
        copied = e;
    });
    // With no match copied is still 0, so this returns the subject unchanged.
    out.append(subject.substr(copied));
    return out;
}

}  // namespace qm

/*
 * Takes one app folder from fetched commit to recorded deploy, each stage throwing on failure so
 * that later ones never start. do_deploy turns the stored script into plain text once, and that
 * same text decides in pre_migrate whether a snapshot is needed and is then run by run_script. The
 * preview has to come after the merge, to see the new migrations, and before the hold, which takes
 * the snapshot's id. The hold is ended last, after the result is in the state, so any earlier
 * throw leaves it standing.
 */
#include "deploy_jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qm_apps/git.hpp"
#include "qm_apps/permissions.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/paths.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/state.hpp"
#include "qm_common/users.hpp"
#include "qm_deploy/snapshots.hpp"
#include "cut_merge.hpp"
#include "runner.hpp"
#include "step.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;
namespace A = qm::apps;
namespace D = qm::deploy;

// The result points into a, or at one shared empty object, so it is valid only as long as a lives
// and is not changed.
const Json& member_obj(const Json& a, const char* key) {
    static const Json empty = Json::object();
    if (!a.is_object()) return empty;
    auto it = a.find(key);
    return it != a.end() && it->is_object() ? *it : empty;
}

namespace {

// The code point of valid UTF-8 starting at s[i]; its length in len.
char32_t cp_at(const std::string& s, std::size_t i, std::size_t& len) {
    const unsigned char c = s[i];
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A character cut off by the end of s is shortened to the bytes there are, so the loop below
    // never reads past the end.
    if (i + len > s.size()) len = s.size() - i;
    // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. E2 80 89 gives 2, then 0x80, then 0x2009, a thin space.
    char32_t v = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | ((unsigned char)s[i + k] & 0x3F);
    return v;
}

// str.strip() of valid UTF-8 in place, looking only at its ends.
void strip_ends(std::string& s) {
    std::size_t a = 0, b = s.size(), len = 0;
    while (a < b && text::is_space(cp_at(s, a, len))) a += len;
    while (b > a) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte, since cp_at must start
        // on one.
        std::size_t j = b - 1;
        while (j > a && ((unsigned char)s[j] & 0xC0) == 0x80) --j;
        if (!text::is_space(cp_at(s, j, len))) break;
        b = j;
    }
    // The tail goes first: erasing the front would shift the text and make b wrong. For text that
    // is all spaces a equals b, and the second erase empties it.
    s.erase(b);
    s.erase(0, a);
}

// The last n code points of valid UTF-8 text, found from its end.
std::string tail_chars(const std::string& s, std::size_t n) {
    std::size_t i = s.size();
    while (i > 0 && n > 0) {
        --i;
        // Only lead bytes count, so the cut never splits a character: for "aé" and n = 1 the walk
        // passes the second byte of "é", stops at its first and returns "é".
        if (((unsigned char)s[i] & 0xC0) != 0x80) --n;
    }
    return s.substr(i);
}

std::string script_text(const Json& script) {
    if (script.is_null()) return "";
    std::string s = script.is_string() ? script.get<std::string>() : text::py_str(script);
    std::string out;
    out.reserve(s.size());
    // Carriage returns go wherever they stand, so "a\r\nb" becomes two lines but a lone one joins
    // its neighbours: "a\rb" becomes "ab".
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

// A folder named name inside d, not a link to one.
bool real_dir_in(const std::string& d, const char* name) {
    C::Fd f(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    // Without following links, a .git that is a symlink fails the test even when it leads to a
    // folder, and so does a plain .git file. A folder d that cannot be opened gives false.
    return f && ::fstatat(f.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// strip_ansi within s itself: the text only shrinks, so what is kept moves
// down in one buffer (a preview can be many megabytes).
void strip_ansi_in(std::string& s) {
    const std::size_t n = s.size();
    std::size_t i = 0, w = 0;
    while (i < n) {
        std::size_t esc = s.find('\x1b', i);
        if (esc == std::string::npos) esc = n;
        // w never passes i, so unread text is not overwritten, but the two ranges can overlap,
        // which memmove allows. Until the first sequence is removed both are equal and nothing
        // needs moving.
        if (w != i) std::memmove(&s[w], &s[i], esc - i);
        w += esc - i;
        if (esc == n) break;
        std::size_t j = esc + 1;
        if (j < n && s[j] == '[') {
            ++j;
            while (j < n && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
            // Only a letter completes a sequence. One cut off by the end of the text, or broken by
            // another character, falls through and is kept. In "a", ESC, "[31mb" the scan stops at
            // "m" and leaves "ab".
            if (j < n && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
                i = j + 1;
                continue;
            }
        }
        s[w++] = '\x1b';   // no sequence starts here
        // Only the ESC is passed over; what follows is scanned again, so a real sequence right
        // behind a stray ESC is still removed.
        i = esc + 1;
    }
    s.resize(w);
}

}  // namespace

std::string strip_ansi(const std::string& s) {
    std::string out = s;
    strip_ansi_in(out);
    return out;
}

void run_script(const Json& job, const std::string& user, const std::string& cwd, const std::string& php,
                const Json& script, const Json& genv) {
    Frame f("_run_script");
    const Json limit = limit_knob("QM_SCRIPT_TIMEOUT", SCRIPT_TIMEOUT);
    const std::string all = script_text(script);
    // The last line needs no newline: nl becomes the size and pos one more, which ends the loop. A
    // trailing newline just yields one more empty line, skipped below.
    for (std::size_t pos = 0; pos <= all.size();) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) nl = all.size();
        const std::string line = text::strip(std::string_view(all).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        // Each line gets a shell of its own, so a cd or a variable set on one line is gone on the
        // next; every line starts in cwd again.
        step(job, user, {"/bin/sh", "-c", line}, cwd, php, limit, genv, line);
    }
}

std::optional<std::string> pre_migrate(const Json& job, const Json& a, const Json& site, const std::string& cwd,
                                       const std::string& user, const std::string& php, const Json& script) {
    Frame f("_pre_migrate");
    const std::string s = script.is_null() ? "" : (script.is_string() ? script.get<std::string>() : text::py_str(script));
    if (s.find("artisan migrate") == std::string::npos) return std::nullopt;
    const Json& dep = member_obj(a, "deploy");
    const std::string jid = id_of(job);
    say(jid, "\n$ php artisan migrate --pretend --force   (preview, nothing is changed)");
    C::RunAsOpts o;
    o.timeout = 300;
    C::CommandResult r = C::run_as(user, {"php", "artisan", "migrate", "--pretend", "--force", "--no-ansi", "--no-interaction"},
                                   cwd, php, o);
    // output_text made both valid UTF-8; the escapes removed are ASCII
    std::string preview = std::move(r.out);
    // Both streams are searched as one text, so "Nothing to migrate" is found whichever of them it
    // was written to.
    preview += r.err;
    strip_ansi_in(preview);
    strip_ends(preview);
    say(jid, preview.empty() ? "(no output)" : tail_chars(preview, 20000));
    // A successful preview with no output counts as nothing pending; a failed one is settled
    // below, where it counts as pending.
    bool pending = r.code == 0 && !preview.empty() && preview.find("Nothing to migrate") == std::string::npos;
    if (r.code != 0) {
        say(jid, "The preview failed; taking a snapshot to be safe.");
        pending = true;
    }
    if (!pending) return std::nullopt;
    // A missing switch means on; only a value that is present and false, zero, empty or null turns
    // the snapshot off. The preview is in the log by then either way.
    if (auto sw = dep.find("snapshot"); sw != dep.end() && !text::truthy(*sw)) return std::nullopt;
    try {
        return D::snapshot(site.at("id"), cwd, [jid](const std::string& m) { say(jid, m); });
    } catch (const std::exception& e) {
        // A failed snapshot stops the deploy here, before any script line has touched the
        // database.
        throw qm::JobError(std::string("Database snapshot before migrations failed: ") + e.what());
    }
}

void rethrow_noting(std::exception_ptr failure, const std::string& jid, const std::string& note) {
    try {
        std::rethrow_exception(failure);
    } catch (const qm::JobError& e) {
        throw qm::JobError(e.what() + note);
    } catch (const qm::UserError& e) {
        throw qm::UserError(e.what() + note);
    } catch (const qm::CommandError& e) {
        throw qm::CommandError(e.what() + note);
    } catch (const qm::TimeoutError& e) {
        throw qm::TimeoutError(e.what() + note);
    } catch (...) {
    }
    // The note was written to follow a sentence, so its leading dots and spaces are dropped when
    // it stands as a log line of its own. The original exception object is rethrown, with its type
    // and text intact.
    say(jid, text::lstrip_chars(note, ". "));
    std::rethrow_exception(failure);
}

Json deploy_git_env(const std::string& user, const Json& site_id) {
    Json genv = A::git_env(user, site_id);
    // Git refuses a repository owned by another user unless safe.directory covers it. The inner
    // single quotes belong to the value, as git reads quoted entries from this variable. A value
    // already in genv is replaced.
    genv["GIT_CONFIG_PARAMETERS"] = "'safe.directory=*'";
    return genv;
}

Json do_deploy(Json& job) {
    JobContext c = ctx(job);
    const Json& git = member_obj(c.rec, "git");
    const Json site_id = c.site.at("id");
    const Json genv = deploy_git_env(c.user, site_id);
    const double t0 = now_f();
    bool pull = true;
    // A job without params, or without pull in them, does pull; only a falsy value there deploys
    // the files as they are.
    if (auto p = job.find("params"); p != job.end() && p->is_object())
        if (auto v = p->find("pull"); v != p->end()) pull = text::truthy(*v);
    if (pull) {
        if (!real_dir_in(c.dir, ".git"))
            throw qm::JobError("This app folder is not a git checkout. Create the app from a repository, or run \"git clone\" into it first.");
        const Json& b = git.contains("branch") ? git["branch"] : Json(nullptr);
        const std::string branch = A::check_branch(text::truthy(b) ? std::optional<std::string>(text::text_of(b)) : std::nullopt);
        const std::string repo = git.contains("repo") && text::truthy(git["repo"]) ? text::text_of(git["repo"]) : "";
        // Runs before the fetch, which goes by the name origin. The "--" keeps an address that
        // begins with a dash from being read as an option.
        if (!repo.empty()) step(job, c.user, {"git", "remote", "set-url", "--", "origin", repo}, c.dir, c.php, 60, genv);
        {
            // origin holds the address without its credentials: they come through the helper
            A::GitCredentials creds(c.user, repo);
            // This is the one step given the credentials' environment; the others get plain genv,
            // and creds goes out of scope before the checkout.
            step(job, c.user, {"git", "fetch", "--prune", "origin", branch}, c.dir, c.php, 600, creds.env(genv));
        }
        // what a checkout or merge cut short left never stops this one
        clear_stale_index_lock(id_of(job), c.dir);
        step(job, c.user, {"git", "checkout", branch}, c.dir, c.php, 120, genv);
        undo_cut_merge(job, c.user, c.dir, c.php, genv, site_id, "origin/" + branch);
        // Stays -1 unless step reports an exit code, which tells a merge git ended itself from one
        // that was interrupted. With -1, merge_ended is not called on the way out.
        int code = -1;
        try {
            step(job, c.user, {"git", "merge", "--ff-only", "origin/" + branch}, c.dir, c.php, 300, genv,
                 std::nullopt, &code);
        } catch (const qm::JobError&) {
            if (code >= 0) merge_ended(site_id);   // git refused on its own: nothing of it to undo
            throw;
        }
        merge_ended(site_id);
    }
    const std::string script = script_text(git.contains("script") && text::truthy(git["script"]) ? git["script"] : Json(""));
    const std::optional<std::string> snap = pre_migrate(job, c.rec, c.site, c.dir, c.user, c.php, script);
    // held from here until a deploy succeeds: a cancel or kill ends the job too
    const D::HoldRun hold = D::begin_hold(site_id, snap, "deploy");
    Json info;
    try {
        run_script(job, c.user, c.dir, c.php, script, genv);
        A::fix_permissions(c.dir, c.user);
        // Read after the script, so the recorded commit is the one the folder ends on even if a
        // script line moved it.
        info = A::git_info(c.dir, c.user, c.php);
    } catch (...) {
        // With no snapshot there is no earlier database state to point to, so the error goes on
        // unchanged.
        if (!snap) throw;
        rethrow_noting(std::current_exception(), id_of(job),
                       " The database may be partly migrated, and " + D::earlier_state_text(hold));
    }
    std::string commit;
    if (info.is_object())
        if (auto it = info.find("commit"); it != info.end() && text::truthy(*it)) commit = text::text_of(*it);
    const double t1 = now_f();
    Json last = Json::object();
    last["at"] = (long long)t1;
    // Whole seconds, rounded down: 12.9 becomes 12. The span includes the pull, the preview and
    // the snapshot.
    last["took"] = (long long)std::floor(t1 - t0);
    last["commit"] = commit;
    last["job"] = id_of(job);
    last["ok"] = true;
    last["snapshot"] = snap ? Json(*snap) : Json(nullptr);
    const std::string key = text::text_of(site_id);
    // The app is looked up in the state as it is now, not in c.rec, which was read before the
    // script ran. An app removed meanwhile is not created again.
    C::update_state([&](Json& st) -> Json {
        auto apps = st.find("apps");
        if (apps == st.end() || !apps->is_object() || !apps->contains(key)) return nullptr;
        Json& app = (*apps)[key];
        if (!app.contains("git") || !app["git"].is_object()) app["git"] = Json::object();
        app["git"]["last"] = last;
        return nullptr;
    });
    D::end_hold(hold);
    return last;
}

}  // namespace qm::jobs

// Site users: the account that owns and serves a website ("www", the panel's
// shared web user, or a dedicated user of an isolated site), and running an
// app's own commands as that user with run_as. The identity change is made in
// the started child itself (process.hpp), never in the calling process.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "json.hpp"
#include "process.hpp"
#include "run.hpp"

namespace qm::common {

// Id of the group "www"; 0 when there is none.
QM_API gid_t www_gid();

// (uid, gid) a site user runs with: its own uid, and the group "www" when
// that exists with an id other than 0, else its own primary group. A missing
// account is a KeyError "getpwnam(): name not found: '<user>'".
struct QM_API UserIds {
    uid_t uid;
    gid_t gid;
};
QM_API UserIds user_ids(const std::string& user);

// 0o022 for "www", 0o027 for a dedicated user (no group write, others shut out).
QM_API mode_t user_umask(const std::string& user);

// HOMES/<user>, made if missing and handed to the user with mode 0700 on
// every call. A name that is not a plain file name fails as a missing account
// before anything is made.
QM_API std::string user_home(const std::string& user);

// The complete environment of an app command: exactly nine entries, the
// wrapper folder of the PHP tag first on PATH. Makes the home folder.
QM_API Json app_env(const std::string& user, const std::string& php);

// For its scope, the calling thread opens and changes files as the site
// user would: file-system uid and gid, the one group gid, and with them
// root's file capabilities dropped. Only this thread changes (the kernel
// keeps credentials per thread; the raw calls bypass the C library's
// all-threads broadcast). Back to root's when it ends. OsError EPERM when
// the switch cannot be made.
class QM_API FileIdentity {
public:
    FileIdentity(uid_t uid, gid_t gid);
    ~FileIdentity();
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

private:
    uid_t uid0_;
    gid_t gid0_;
    std::vector<gid_t> groups0_;
    void restore() noexcept;
};

// The identity step the child takes before exec: groups [gid], gid, uid, umask.
QM_API void demote(SpawnSpec& spec, uid_t uid, gid_t gid, mode_t umask);

struct QM_API RunAsOpts {
    Json timeout = 600;                  // seconds; null: no limit
    int out_fd = -1;                     // >= 0: streamed into this open file
    std::uint64_t out_cap = UINT64_MAX;  // streamed mode: the size out_fd grows to at most
    std::uint64_t* left_out = nullptr;   // streamed mode: the bytes dropped at out_cap, also at the time limit
    std::optional<std::string> input;    // captured mode only
    std::size_t keep = CAPTURE_KEEP;     // captured mode: the bytes kept of each stream, its last ones
    bool* out_cut = nullptr;             // captured mode: set to whether standard output held more than keep
    Json extra_env = nullptr;            // entries added to app_env, winning on equal names
    std::function<void(pid_t)> on_start; // streamed mode: the group id once it exists, 0 once gone
    // Captured mode: the program stays in the caller's process group, for a
    // caller that runs in a group of its own which the process that started
    // it ends whole (the audit's process), also when the caller is killed.
    bool caller_group = false;
};

// Runs argv as the site user in cwd (nullopt: the caller's), PHP tag php first
// on PATH, in a session keyring of its own, and (but with caller_group) in a
// session and process group of its own: at the limit the whole group gets
// SIGTERM, then SIGKILL after END_GRACE. Captured mode returns (code, out, err) like run, never
// raising on a non-zero code; a time-out is a TimeoutError; the program has
// no controlling terminal and reads /dev/null unless input is given; while
// it runs its group is watched (WatchedGroup), for the caller's stop signal
// handler. Streamed mode writes both streams into a pipe drained into out_fd
// (run_streamed: the program never holds out_fd), reads /dev/null and
// returns (code, "", ""); at the limit CommandError "Stopped after N
// minutes." is raised.
QM_API CommandResult run_as(const std::string& user, const std::vector<std::string>& argv,
                            const std::optional<std::string>& cwd, const std::string& php,
                            const RunAsOpts& opts = {});

// What run_as starts argv as, once it has checked it: the site user's
// identity and environment (extra_env added), the program along that PATH,
// in cwd. Its streams and its session are the caller's to set.
QM_API SpawnSpec user_spec(const std::string& user, const std::vector<std::string>& argv,
                           const std::optional<std::string>& cwd, const std::string& php,
                           const Json& extra_env = nullptr);

// "Stopped after N minutes.", N the whole minutes in timeout.
QM_API std::string stopped_text(const Json& timeout);

}  // namespace qm::common

// Database snapshots of an app: gzip files of the MySQL dump tool's output in
// SNAPS/<site id>/<stamp>-<db>.sql.gz, five kept per app, and the restore that
// loads one back after a safety snapshot of what it replaces. Runs as root;
// the MySQL root password goes to the tools only through a short-lived 0600
// option file, never on a command line or in an environment.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health.hpp"
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The panel's MySQL tools and socket (under QUILLMOOR_ROOT in tests).
QM_API std::string mysqldump_bin();
QM_API std::string mysql_bin();
QM_API std::string mysql_socket();

// MariaDB's dump tool opens its output with a "sandbox mode" comment line
// that other clients stop at as an unknown command (so do its own first
// releases of that line, run with --binary-mode). The loads drop that line
// and nothing else: how many of a dump's first bytes to drop (0: none), or
// nullopt while head is too short to tell (more: bytes may follow it). It
// never needs more than DUMP_HEAD_PEEK bytes.
inline constexpr std::size_t DUMP_HEAD_PEEK = 64;
QM_API std::optional<std::size_t> dump_head_skip(std::string_view head, bool more);

// SNAPS/<site id>, made with mode 0700 when missing. Only an integer or an
// all-digit text names a folder; anything else is a UserError.
QM_API std::string snap_dir(const Json& site_id);

// {id, at, db, size} of every *.sql.gz of the app, newest (highest name) first.
// A file that goes away while it is listed is left out.
QM_API Json snapshots(const Json& site_id);

// The app's local MySQL/MariaDB database named by <d>/.env, when the system
// may dump or load it as the database root: a safe name, not a system schema,
// listed in the panel for the website that holds d and for no other. name is
// none otherwise; unlisted then holds a name that only lacks that listing
// (the administrator's own database, or one a deleted website left behind).
struct AppDb {
    std::optional<std::string> name;
    std::string unlisted;
    std::string named;   // the safe local name .env gives, listed or not
};
QM_API AppDb find_app_db(const Json& d);
// find_app_db's name: what the app page shows and what decides whether an app
// has a database at all. Never fails for a missing or unreadable .env.
QM_API std::optional<std::string> app_db(const Json& d);
// The same for a step that reads or writes the database: a name the panel
// does not list for this website is a UserError (unlisted_db_text) instead
// of none, so the administrator learns why nothing was copied or saved.
QM_API std::optional<std::string> listed_app_db(const Json& d);
QM_API std::string unlisted_db_text(const std::string& name);

// Writes WORK/.my-<pid>.cnf (mode 0600 from its creation) with the panel's
// MySQL root password and returns its path; the caller deletes it. Option
// files of processes no longer alive are removed first.
QM_API std::string mysql_cnf();

// Dumps the app's database into a new snapshot and prunes to SNAP_KEEP
// (never the new one, the one named spare, nor the held one; they count among
// them, the others going in name order); the id, or nullopt when there is no
// database to dump or no dump tool. Parts of the app's earlier dumps that no
// process writes any longer are removed first.
QM_API std::optional<std::string> snapshot(const Json& site_id, const Json& d, const Say& say = nullptr,
                                           const std::string& spare = "");

// The state from before a run of failed restores, deploys or staging
// refreshes of an app, each of which snapshots the damaged database again:
// per kind of run ("restore", "deploy", "refresh"), the snapshot taken before
// the first that failed, which no prune removes. A restore's hold ends when a
// restore of the app succeeds; a deploy's or a refresh's also when a run of
// its own kind does, unless a run of another kind failed while it stood
// (crossed). A snapshot the administrator deletes is held no longer.
struct Held {
    std::string id, what;
    bool crossed = false;
};
using Holds = std::vector<Held>;   // oldest first, one per kind

// One run of kind what that may change the app's database, from just after
// its own snapshot snap (none when it took none).
struct HoldRun {
    Json site_id;
    std::string what;
    std::optional<std::string> snap;
    Holds earlier;                       // held when it began
    std::string added;                   // snap, held for its kind
    std::vector<std::string> crossed;    // holds it marked crossed
};
// Holds snap for its kind unless that kind holds one, and marks the other
// kinds' deploy and refresh holds crossed until the run succeeds; a kill
// leaves them so.
QM_API HoldRun begin_hold(const Json& site_id, const std::optional<std::string>& snap, const std::string& what);
// The run succeeded. Neither this nor undo_hold throws: holds they cannot
// rewrite stay as they are.
QM_API void end_hold(const HoldRun& run);
// The run changed nothing: what begin_hold wrote is taken back.
QM_API void undo_hold(const HoldRun& run);
// Where the database's state from before the run that failed is: "snapshot
// H holds its state before the first failed <H's kind>[, snapshot G its
// state before the first failed <G's kind>]; snapshot B its state before
// this one.", the run's own kind first, or with nothing held earlier
// "snapshot B holds its state before the <what>." (or that none was taken).
QM_API std::string earlier_state_text(const HoldRun& run);
// The same as a sentence of its own, about "the database's" state.
QM_API std::string held_state_sentence(const HoldRun& run);
// The snapshot of the state before the first failed run of the run's kind:
// that kind's earlier hold, else the run's own snapshot.
QM_API std::optional<std::string> own_hold(const HoldRun& run);

// Loads snapshot sid_name into the app's database after a safety snapshot;
// the safety snapshot's id (nullopt when none could be taken). The snapshot
// is read through first, its gzip checks and the dump tool's closing line
// ("-- Dump completed"), and one that fails (an empty file among them) is a
// UserError naming it before anything else is done; the load then reads the
// same descriptor no further than the check did. A load the client or server
// stops part-way is a CommandError that names the safety snapshot; after
// such a failure, and until a restore succeeds, the safety snapshot of the
// first of them stays held (never pruned) and each error names it.
QM_API std::optional<std::string> restore_snapshot(const Json& site_id, const Json& d, const Json& sid_name,
                                                   const Say& say);

}  // namespace qm::deploy

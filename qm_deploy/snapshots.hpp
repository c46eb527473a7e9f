// Database snapshots of an app: gzip files of the MySQL dump tool's output in
// SNAPS/<site id>/<stamp>-<db>.sql.gz, five kept per app, and the restore that
// loads one back after a safety snapshot of what it replaces. Runs as root;
// the MySQL root password goes to the tools only through a short-lived 0600
// option file, never on a command line or in an environment.
#pragma once
#include <optional>
#include <string>

#include "health.hpp"
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The panel's MySQL tools and socket (under QUILLMOOR_ROOT in tests).
QM_API std::string mysqldump_bin();
QM_API std::string mysql_bin();
QM_API std::string mysql_socket();

// SNAPS/<site id>, made with mode 0700 when missing. Only an integer or an
// all-digit text names a folder; anything else is a UserError.
QM_API std::string snap_dir(const Json& site_id);

// {id, at, db, size} of every *.sql.gz of the app, newest (highest name) first.
// A file that goes away while it is listed is left out.
QM_API Json snapshots(const Json& site_id);

// The app's local MySQL/MariaDB database named by <d>/.env, when the system
// may dump it as the database root: a safe name, not a system schema, and not
// a database the panel lists for another website. nullopt otherwise.
QM_API std::optional<std::string> app_db(const Json& d);

// Writes WORK/.my-<pid>.cnf (mode 0600 from its creation) with the panel's
// MySQL root password and returns its path; the caller deletes it. Option
// files of processes no longer alive are removed first.
QM_API std::string mysql_cnf();

// Dumps the app's database into a new snapshot and prunes to SNAP_KEEP
// (never the snapshot named spare, which counts among them); the id, or
// nullopt when there is no database to dump or no dump tool.
QM_API std::optional<std::string> snapshot(const Json& site_id, const Json& d, const Say& say = nullptr,
                                           const std::string& spare = "");

// Loads snapshot sid_name into the app's database after a safety snapshot;
// the safety snapshot's id (nullopt when none could be taken).
QM_API std::optional<std::string> restore_snapshot(const Json& site_id, const Json& d, const Json& sid_name,
                                                   const Say& say);

}  // namespace qm::deploy

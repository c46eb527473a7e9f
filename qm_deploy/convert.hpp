// Moving an app between its website folder and the releases layout, and
// back. Runs as root in a folder the site user writes: every move is a rename
// relative to folder descriptors opened without following links, owners and
// modes go through descriptors, and everything that could make a move lose
// data or reach another website is refused before the first move. The convert
// and unconvert jobs drive these; the app record and units are theirs.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "health.hpp"
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The website folder's entries become the first release (<base>/releases/
// <name>), .env and a real storage folder move into shared/, the release is
// linked and given its .user.ini, and current is switched to it. Returns the
// release name. UserError, before anything moves, when the app is not in the
// website folder itself, looks converted already, or shared/releases is not a
// real folder, and when .env or storage could not take their place in shared/.
// Whatever fails once the first folder is made takes every change back, so
// the app stays where it was (the storage skeleton's empty folders made in
// its own storage stay there); what stood at public/.user.ini is set aside
// by a rename while the layout's copy is placed, so the very entry returns.
QM_API std::string convert(const Json& site, const Json& a, const std::string& user, const Json& php,
                           const Say& say);

// What a layout move that failed left of the app's files.
struct QM_API Undone {
    bool began = false;  // the failure came once the move had begun changing things, all taken back
    bool back = false;   // entries had moved and all of them are back where they were
    std::string stuck;   // why an entry could not be put back; empty when none was left out
};

// convert with the caller's record update: commit(name) runs once the layout
// stands, before the summary line. When it raises, the move is taken back
// like any other failure, so the record and the disk stay in agreement.
// *undone says where a failure left the app's files.
// stopping, when given, is asked between the renames: once it says true, the
// move is taken back at once (UserError "Stopped by the admin.") unless commit
// has run, after which it is completed.
// Before its first change the move writes down in a file of root's
// (qm::apps::move_note_path) what it is about to do, and removes it once the move
// stands or is taken back: recover_move reads what a kill left.
QM_API std::string convert(const Json& site, const Json& a, const std::string& user, const Json& php,
                           const Say& say, const std::function<void(const std::string&)>& commit, Undone* undone,
                           const std::function<bool()>& stopping = nullptr);

// A layout move of the app that a kill or a reboot cut short, recognised
// from its note: completed when the app record a (as saved) names the
// layout it was moving to, taken back otherwise, every entry kept (one in
// the way of an entry coming back goes beside it as "<name>.kept-<hex>").
// say tells what was found and done. Raises UserError when an entry could
// not be put back (the note stays, so the next run tries again).
struct QM_API Recovered {
    std::string completed;   // "convert" or "unconvert" when such a move was completed; "" otherwise
    std::string release;     // the release a completed convert made
};
QM_API Recovered recover_move(const Json& site, const Json& a, const std::string& user, const Say& say);

// A real storage folder made again in the website folder after a move to
// the releases layout (by a request still served from the old folder): its
// entries join shared/storage, by renames (qm::common::move_into), and the
// emptied folder goes. A storage link there is left alone. convert does this
// once the layout stands; the convert job again once the app runs from it.
// kept, when given, gets each entry that had to go beside a taken name
// ("<name>.kept-<hex>"), as a path relative to shared/.
QM_API void gather_stray_storage(const Json& site, std::vector<std::string>* kept = nullptr);
// How many entries (at any depth) the website folder's real storage folder
// holds; 0 when there is none (a link there is not the app's).
QM_API long long stray_storage_entries(const Json& site);
// Log lines naming each entry kept beside a taken name (paths relative to the
// folder shared, as gather_stray_storage gives them), the first thousand;
// a name is cut and escaped so that it reads as one line. convert says its
// own this way.
QM_API void say_kept(const std::string& shared, const std::vector<std::string>& kept, const Say& say);

// The live release's entries move back into the website folder (entries of
// the website folder in their way are set aside in a holding folder), .env
// and storage come back from shared/, then current, every release, shared/
// and the mirror are removed. A shared .env or storage that cannot come back
// because the app folder has its own is kept in the holding folder, and a
// holding folder that holds anything is kept; say reports both. UserError
// "No current release." or, before anything moves, for a releases/shared
// that is not a real folder or a release holding a name of the layout.
// A step that fails once the move has begun (a rename refused, a name
// created meanwhile) takes every change back, newest first, and raises
// UserError "Could not <step naming the entry>: <error>." followed by
// " Everything was put back: the app stays in <release>." or, when an entry
// could not be put back, where each such entry stands now.
QM_API void unconvert(const Json& site, const Json& a, const std::string& user, const Say& say);
// unconvert with the caller's record update: commit() runs once every entry
// has moved, before current or anything of the layout is removed. When it
// raises, the moves are taken back (the release, its links into shared/ and
// whatever was set aside return) and its error passes on unchanged; *undone
// says where any failure after the first change left the app's files.
// stopping and the note work as convert's.
QM_API void unconvert(const Json& site, const Json& a, const std::string& user, const Say& say,
                      const std::function<void()>& commit, Undone* undone,
                      const std::function<bool()>& stopping = nullptr);

}  // namespace qm::deploy

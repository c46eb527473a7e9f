// The releases layout of an app: complete release folders under releases/,
// shared/ for .env and storage, and the `current` link that one rename
// switches. The file system is the state; nothing here locks. Driven by the
// deploy jobs and the panel's release actions.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/json.hpp"
#include "qm_common/safe_fs.hpp"

namespace qm::deploy {

inline constexpr int KEEP_DEFAULT = 5;   // releases kept when the settings hold no keep
inline constexpr int SNAP_KEEP = 5;      // database snapshots kept per app
inline constexpr const char* REL_RE_TEXT = "^\\d{8}-\\d{6}$";
inline constexpr const char* DEFAULT_RELEASE_SCRIPT =
    "php artisan migrate --force\nphp artisan optimize\nphp artisan queue:restart\n";

// WORK + "/snapshots", fixed when the library loads.
QM_API const std::string& SNAPS();

// Now in local time as "%Y%m%d-%H%M%S": the name of a new release, and the
// stamp of a snapshot id.
QM_API std::string local_stamp();

// A release folder name: eight digits, a hyphen, six digits, nothing else
// (not even a final line feed).
QM_API bool is_release_name(const std::string& name);

// deploy.mode == "releases"; a missing or empty deploy counts as in place.
QM_API bool is_releases(const Json& a);

// {base, releases, shared, current, mirror} of a website row; base is its
// path without trailing "/". KeyError for a row without path.
QM_API Json release_paths(const Json& site);
QM_API std::string site_base(const Json& site);

// Release names, newest first; [] on any error.
QM_API std::vector<std::string> releases(const Json& site);
// The last component of the `current` link's text; "" on any error.
QM_API std::string current_release(const Json& site) noexcept;
// Points current at releases/<name> by renaming a fresh current.qm-new over it.
// With an owner, the new link is handed over through its own descriptor before
// the rename (the site user writes the website folder and may rename anything
// over either name meanwhile), and `current` must hold that link afterwards:
// a RuntimeError otherwise.
QM_API void switch_release(const Json& site, const std::string& name,
                           const std::optional<common::Owner>& owner = std::nullopt);
// Deletes releases/<name> without following any link, and its building mark;
// UserError "bad release", and UserError for the release `current` points at.
QM_API void remove_release(const Json& site, const Json& name);

// A release under construction has, beside its folder in releases/, the
// mark "<name>.qm-building": made before the folder, dropped once its build
// steps have run. A folder without one is complete, as every release made
// before the mark existed is. Whatever stands under a mark's name counts as
// one.
inline constexpr const char* BUILDING_SUFFIX = ".qm-building";
// mark_building: false, marking nothing, when the folder exists already.
QM_API bool mark_building(int releases_fd, const std::string& name);
// drop_building_mark: false (errno set) when a mark stands that cannot be
// dropped, such as a folder planted under its name.
QM_API bool drop_building_mark(int releases_fd, const std::string& name);
// Whether releases/<name> is no release under construction: false while
// its mark stands (or cannot be looked at).
QM_API bool release_built(const Json& site, const std::string& name);
// The names in releases/ that carry a building mark, with or without a
// folder; [] on any error.
QM_API std::vector<std::string> unfinished_releases(const Json& site);
// chattr <flag> <path> when the entry exists, is no link, and chattr is on
// PATH; its output and exit status are ignored.
QM_API void chattr(const std::string& flag, const std::string& path);
// Clears the immutable flag of the entry `name` of the folder open at dirfd
// when chattr is on PATH and the entry is root's own regular file, pinned
// while its only name is this one (the placed .user.ini). Anything else a
// site user put there (a hard link of another's file renamed over the name)
// stays as it is. The flag is cleared on the pinned descriptor.
QM_API void unflag_at(int dirfd, const char* name);
// Sets or clears the immutable flag of the open file; false when the file
// system has no such flag or refuses.
QM_API bool set_immutable(int fd, bool on);
// Whether the chattr tool is on PATH: the immutable flag is used only then.
QM_API bool chattr_found();

// Now in local time, formatted with strftime's fmt (release and snapshot names).
QM_API std::string local_time(const char* fmt);
// The website folder of a row, opened for the *at calls of the layout's
// operations (it is the panel's to place; what lies inside is not followed).
QM_API common::Fd open_base(const Json& site);

}  // namespace qm::deploy

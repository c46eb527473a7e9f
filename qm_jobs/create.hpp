// The create job: turns a website the panel has just made into a working
// Laravel app, from a new Composer project, a git clone or an empty folder.
// It runs as root in a folder the new project controls, so every file it
// makes or removes there is reached by descriptor without following links.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::jobs {
using qm::Json;

// The project is fetched into <d>/.qm_new and moved in by renames.
inline constexpr const char* CREATE_TMP = ".qm_new";

// Moves every entry of <d>/.qm_new over the same name in d (what stood there
// is removed first without following links) and removes the emptied folder.
// One rename per entry: a vendor tree of any size moves as one.
QM_API void move_into_place(int dfd, const std::string& d);
QM_API void move_into_place(const std::string& d);

// Removes the panel's starter pages (index.html, 404.html, 502.html,
// index.php) from the website folder open at dfd: each name that leads to a
// regular file (a link to one counts; the link goes, never its target).
QM_API void remove_starter_files(int dfd, const std::string& d);

// Body of the "create" kind. params: source ("fresh", "git", "empty"),
// repo, branch, version, php, db ({name, user, password} or null),
// app_name. Returns {"dir", "url"} ({"dir"} for the empty source); the
// record becomes "ready" in the same state update that sets the web root.
QM_API Json do_create(Json& job);

}  // namespace qm::jobs

// The staging jobs' copy of an app's folder tree into a staging website:
// links stay links, the app's log, cache, session and view folders travel
// empty but for their .gitignore and data folder, no .user.ini travels, and
// every copied entry goes to the staging site user. Runs as root over trees
// that site users write, so it walks by descriptors and never follows a link
// it did not check.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"

namespace qm::jobs {

// Merges the tree under src into dst (made with its parents when missing),
// top-level names in skip_top left out. src and dst each lie in a panel
// website folder and are resolved beneath it: a link on the way that leads
// out of the website is a UserError naming the path. src_in_app is where src
// lies inside the app ("storage" for a copy of the storage folder itself),
// so the storage rule finds its four folders. A missing src copies nothing.
// Files keep content, extended attributes, mode and times, and get the
// owner last, so no set-user-id bit or file capability survives; anything
// but a folder, a regular file or a link (a FIFO) stops the copy, as does
// any other error. What was copied stays.
QM_API void copy_tree(const std::string& src, const std::string& dst, const std::string& user,
                      const std::vector<std::string>& skip_top = {}, const std::string& src_in_app = "");

}  // namespace qm::jobs

// Turns a freshly filled release folder into a release of the layout: its
// .env and storage become links into the website's shared/ folder, shared/
// storage gets the folders Laravel needs, public/ gets its storage link.
// Runs as root in a job, inside folders the site user writes: every step goes
// by descriptors and never follows a link the user could have planted.
#pragma once
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/fs.hpp"
#include "qm_common/users.hpp"

namespace qm::deploy {

// rel: <base>/releases/<name>; shared is <base>/shared. Only adds to shared.
QM_API void link_shared(const std::string& rel, const std::string& user);
// The same for a caller in the middle of a move: the user's ids already
// looked up (a second look-up could fail there), and each folder made below
// shared/ told to made, oldest first, with the folder it stands in (held open
// from before it was made) and its status read right after, so that the
// move's undo can remove them all again. With keep, a real storage folder
// in the release is the app's own data (written while the app moved into
// it), not a repository's placeholders: its entries join shared/storage
// (qm::common::move_into) instead of being deleted; kept, when given, gets
// each name that had to go beside a taken one, relative to shared/.
using MadeFolder = std::function<void(qm::common::Fd in, const std::string& name, const struct stat& st)>;
QM_API void link_shared(const std::string& rel, const qm::common::UserIds& ids, const MadeFolder& made,
                        bool keep = false, std::vector<std::string>* kept = nullptr);

}  // namespace qm::deploy

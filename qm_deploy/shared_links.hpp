// Turns a freshly filled release folder into a release of the layout: its
// .env and storage become links into the website's shared/ folder, shared/
// storage gets the folders Laravel needs, public/ gets its storage link.
// Runs as root in a job, inside folders the site user writes: every step goes
// by descriptors and never follows a link the user could have planted.
#pragma once
#include <string>

#include "qm_common/errors.hpp"

namespace qm::deploy {

// rel: <base>/releases/<name>; shared is <base>/shared. Only adds to shared.
QM_API void link_shared(const std::string& rel, const std::string& user);

}  // namespace qm::deploy

// Root working in folders that site users write. A user can plant a link or
// swap an entry at any moment, so these helpers never follow a link they did
// not check: opens use O_NOFOLLOW, walks go by descriptors (openat, fstatat,
// fchownat with AT_SYMLINK_NOFOLLOW), an entry is changed only through a
// descriptor pinned to it, and a resolved path is accepted only inside a
// given folder. One header per topic, all of them included here:
//   safe_open.hpp  opening: the panel's app pages and log views, discovery,
//                  the permission fix, SSH keys, .user.ini, deploys, layout
//                  moves, app creation and staging jobs, the log scan
//   safe_read.hpp  reads bounded before they start: .env, composer and
//                  scheduler files, .user.ini, app details, log tails
//   pin.hpp        pinning and changing: the permission fix, the log folder
//                  and the log cut, SSH keys, the .user.ini flag, the links
//                  and folders that deploys, layout moves and staging
//                  copies make and hand over
//   walk.hpp       listing, walking, removing: the permission fix, layout
//                  moves, releases, app creation, staging copies, job stops
//   replace.hpp    a fresh file renamed over the old: .env saves, .user.ini,
//                  the staging .env and login, PHP wrappers and tools
//   resolve.hpp    resolving by hand: staging copies and their .env, the
//                  .env history, the permission fix, the log scan
//   path_text.hpp  the texts they share: /proc/self/fd/N, link texts, path parts
#pragma once
#include "path_text.hpp"
#include "pin.hpp"
#include "replace.hpp"
#include "resolve.hpp"
#include "safe_open.hpp"
#include "safe_read.hpp"
#include "walk.hpp"

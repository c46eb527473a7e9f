// The deploy page's setup actions: the app's repository, branch and deploy
// script, its deploy key, and deploy on push (the hook's credentials, its
// nginx location and the listener's service).
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// Stores repo, branch and script in the record's git settings under the
// state lock; git.last and every other key stay.
QM_API Json git_save(Request& get);
// The app's deploy key for its site user, made once; data {"key"}.
QM_API Json git_key(Request& get);
// Switches deploy on push on or off: the credentials (made on the first
// switch-on or on request), the record and the nginx location change
// together under the state lock; switching on then starts the listener.
// data {"url", "secret"}.
QM_API Json webhook_set(Request& get);

}  // namespace qm::api

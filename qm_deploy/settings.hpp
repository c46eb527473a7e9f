// The deploy part of an app record (mode, keep, snapshot, health, webhook,
// meta, history) with the defaults every reader applies, and the one writer
// of the history. Changed only inside update_state callbacks.
#pragma once
#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::deploy {

// The record's deploy settings with every absent key given its default:
// mode "inplace", keep KEEP_DEFAULT, snapshot true, health {enabled true,
// path "/", status "200-399", tries 3}, webhook off, meta {}, history [].
QM_API Json deploy_settings(const Json& rec);
QM_API Json health_defaults();

// Puts entry first in st.apps[sid].deploy.history and keeps `keep` entries;
// an app that is gone is skipped. A deploy or history of the wrong type raises.
QM_API void history_add(Json& st, const Json& sid, const Json& entry, long long keep = 30);

}  // namespace qm::deploy

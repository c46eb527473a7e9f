// Pointing a panel website at its app's public folder with the Laravel
// rewrite rule, remembering in the record what it replaced, and putting that
// back when the app is unmanaged. Callers run both inside a state callback,
// so the record keys are saved with the caller's own change;
// update_state_web_root runs such a callback and puts the website back when
// its update is not saved.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"
#include "qm_common/panel_db.hpp"

namespace qm::apps {

using qm::Json;
using qm::common::SiteInfo;

// The Octane rule's first line begins with this; such a rewrite is left alone.
inline constexpr const char* OCTANE_MARKER = "# Quillmoor Octane";

// Sets the website's running directory to <d>/public through the panel (when
// its document root is elsewhere) and writes LARAVEL_REWRITE over a rewrite
// file that holds no front-controller or Octane rule; then tests and reloads
// nginx. Returns the changes made ("web root /public", "rewrite rule").
// rec gets runpath_before / rewrite_before the first time each is replaced.
// "." and ".." in d are folded first. UserError when d lies outside the
// website folder; CommandError when the panel refuses. When a later step
// fails, the rewrite file gets back the text it held before this call and
// the panel is asked (best effort) for the old running directory, then the
// failure passes on. When undo is given, it gets what this call changed as
// restore_web_root reads it (runpath_before, rewrite_before: the values of
// just before the call), for a caller whose record then cannot be saved.
QM_API Json set_web_root(const SiteInfo& site, const std::string& d, Json& rec, Json* undo = nullptr);

// Writes rec["rewrite_before"] (when present) into the website's rewrite
// file, asks the panel to set rec["runpath_before"] (when present and not
// null) as the running folder, then tests and reloads nginx. A panel refusal
// does not stop it: it is logged and its message returned; nullopt when all
// went well. The record is not changed.
QM_API std::optional<std::string> restore_web_root(const SiteInfo& site, const Json& rec);

// What set_web_root changed in one website during one state update, so that
// update_state_web_root can put it back when the update is not saved.
struct QM_API WebRootChange {
    // set_web_root(site, d, rec); when it returns, the website and what it
    // changed there are kept (a failed call has put back its own changes).
    Json set(const SiteInfo& site, const std::string& d, Json& rec);

    SiteInfo site;                // null until set returned
    Json undo = Json::object();   // as set_web_root's undo gives it
};

// update_state for an edit that points a website at its app through
// web.set. When the update fails after web.set changed the website, the
// website gets back its running directory and rewrite (restore_web_root of
// web.undo) and the failure passes on, so a later try records the true
// earlier values. A failure once the file was replaced (its folder's sync)
// counts as saved when the state as saved passes landed (by default: the
// app's record there equals the one edit left); then edit's result is
// returned. What keeps the website from being put back is handed to told
// (logged when none).
QM_API Json update_state_web_root(const std::function<Json(Json& st, WebRootChange& web)>& edit,
                                  const std::function<bool(const Json& saved)>& landed = nullptr,
                                  const std::function<void(const std::string&)>& told = nullptr);

}  // namespace qm::apps

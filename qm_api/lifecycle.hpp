// The actions of the panel's first page that begin, end and repair an app's
// life under the system.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// The overview of the server: every managed app in site-id order (a deleted
// website gives a short entry), the websites that could be adopted, and the
// tools at hand. Reads only; each app's entry is built on a small pool of
// threads, since most of its time is spent waiting for systemctl and pgrep.
QM_API Json get_info(Request& get);

// Hands the app's storage and bootstrap/cache trees to the site user; the
// reply carries how many entries changed owner. Writes no state.
QM_API Json fix_permissions(Request& get);

// Points the website at the app's public folder with the Laravel rewrite
// rule, all under the state lock, keeping the former values in the record.
// A record still "creating" with no live job and an artisan file in its
// folder becomes "ready": an app uploaded by hand into an empty folder.
QM_API Json fix_web_root(Request& get);

// Stops managing an app: its units, cron file and nginx fronts go, the
// website's former running directory and rewrite rule come back when
// restore_root asks for them, then the record is deleted. Holds the upkeep's
// tick lock throughout (state inside it). The website and its files stay.
QM_API Json unmanage(Request& get);

}  // namespace qm::api

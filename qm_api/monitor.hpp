// The actions of the panel's monitoring page and alert settings: an app's
// monitoring figures and issues, its monitoring settings, a Composer audit on
// demand, and the server's alert channels, webhook and event switches with a
// test alert. The figures are what the minute upkeep's monitor run stored.
#pragma once
#include "qm_api/frame.hpp"

namespace qm::api {

// {summary, cfg, issues (newest 200 of the status asked, no traces), counts,
// audit, alerts_set}, every issue figure from one read of the store.
QM_API Json monitor_info(Request& get);
// One issue with its trace.
QM_API Json issue_detail(Request& get);
// Sets the status of one issue, or of every open one ("*").
QM_API Json issue_set(Request& get);

// Validates and saves the app's MonitorConfig whole.
QM_API Json monitor_settings(Request& get);
// Runs the Composer audit now; the reply's data is the result.
QM_API Json audit_now(Request& get);

// {settings, events, channels}: the alert settings in force, the event
// labels and the panel's message channels.
QM_API Json alerts_get(Request& get);
// Stores channels, webhook and exactly the eight event switches.
QM_API Json alerts_save(Request& get);
// One test alert through what is stored; the failed routes joined by "; ".
QM_API Json alerts_test(Request& get);

// Issues a page lists at most.
inline constexpr std::size_t PAGE_ISSUES = 200;

}  // namespace qm::api

// The upkeep's alert outbox. While the pass walks the apps, send queues each
// alert it decided on (its event switched on, its texts made), and a sender
// process beside the pass delivers them, so the pass's length grows neither
// with the number of alerts nor with how slowly the channels answer. OUTBOX
// is root's alone (0700), every file in it 0600.
//
// The pass appends its alerts, one JSON line each naming its app and event,
// to a batch file of its own ("<time>-<pid>.held.part", locked by the pass
// while it is open) and seals it (a last line of per-app counts, synced to
// disk, renamed to ".batch") at the end of the walk, or with the next alert
// once it is SEAL_AFTER old: one sync per batch, not per alert. A pass that
// dies leaves its part to the sender, which takes it once its writer is
// gone: once its lock is (a part of an earlier version, "<time>-<pid>.part",
// once no process has that number).
//
// The sender works through the batches where they lie: it serves the apps in
// turn, one alert of each app with alerts waiting and then the next round,
// each app's problem and spike alerts ahead of its new-error ones and each
// kind in the order queued. Each alert sent is marked in "<time>-<pid>.sent"
// beside its batch, and the batch goes once all of it is marked: a sender
// that stops loses none (a later pass starts another), and at most the one
// it was sending goes out twice. The mark's line is written before the post
// and its first byte turned to "sent" after it, so on a full disk the sender
// stops before a post whose mark would not fit, never after it. The outbox holds the texts alone: each
// alert goes out under the settings as they are when it is sent (channels,
// webhook, its event's switch), read again whenever the state file changed.
// Alert files of one alert each ("<...>.json", left by an earlier version)
// are delivered as one more source in turn, and removed once sent.
//
// When the outbox cannot be written (a full disk), the pass delivers a few
// of its alerts itself, within a time budget that a delivery starts only if
// its time-out fits in: its problem alerts first, as they come, and the
// others at the end of its walk with what is left. It drops the rest (a
// problem alert's once-only mark is taken back, so the check's next run
// sends it) and says so in one action-log line at its end.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "qm_common/errors.hpp"
#include "qm_common/json.hpp"

namespace qm::monitor {

// WORK + "/alerts".
QM_API std::string OUTBOX();

// The queue mode of the thread that makes one: while it lives, send on that
// thread queues instead of delivering. The upkeep's pass makes one around its
// walk; every other caller of send delivers before it returns. Each sealed
// batch starts a sender unless one runs (the running one takes what was
// added); when the mode ends without a batch of its own, a sender starts if
// alerts of earlier passes still wait and none runs.
class QM_API Outbox {
public:
    Outbox();
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // The queue mode of the calling thread, or null.
    static Outbox* current();
    // The app whose turn of the walk begins (its site id): what is queued
    // until end is its.
    void begin(const std::string& sid);
    // Its turn ends: when some of its alerts did not fit, one action-log
    // line under its website's name says how many.
    void end(const std::string& name) noexcept;
    // Queues one alert with the texts send made, or drops it when its app
    // has APP_WAITING waiting already (a problem or spike alert, any event
    // but "error_new", only at twice that). Once the outbox could not be
    // written, the pass delivers at most DIRECT_ALERTS of its alerts under
    // st's settings, each begun only while its time-out (the webhook's, when
    // one is set) fits in what is left of DIRECT_SECONDS: a problem alert
    // (problem_alert) now, into errors; any other is held, behind every
    // problem alert of the walk, and delivered when the mode ends (st must
    // live until then). The rest are dropped and counted. False when the
    // alert was dropped.
    bool queue(Json& st, const std::string& title, const std::string& msg, const std::string& event,
               std::vector<std::string>& errors);

private:
    enum class Put { queued, dropped, failed };
    Put put(const std::string& title, const std::string& msg, const std::string& event) noexcept;
    bool by_hand(Json& st, const std::string& title, const std::string& msg, const std::string& event,
                 std::vector<std::string>& errors);
    bool may_deliver(Json& st) const;
    void hand(Json& st, const std::string& title, const std::string& msg, std::vector<std::string>& errors);
    void deliver_held() noexcept;
    void seal() noexcept;

    // An alert held for the end of the walk.
    struct Held {
        Json* st;
        std::string title, msg;
    };

    Outbox* outer_;
    int fd_ = -1;           // the open part, or -1
    std::string part_;      // its path
    std::size_t size_ = 0;  // its bytes: whole lines only
    std::string failed_;    // why the outbox could not be written; empty while it could
    long long handed_ = 0;  // alerts the pass delivered itself since
    long long lost_ = 0;    // and those it dropped
    double hand_s_ = 0;     // seconds its own deliveries took
    double opened_ = 0;     // when it was opened (seconds)
    bool tried_ = false;    // a sender was started or found running
    bool counted_ = false;  // waiting_ holds what earlier passes left
    std::string app_;       // the app whose turn it is
    long long dropped_ = 0; // its alerts dropped in this turn
    std::map<std::string, long long> waiting_;   // per app: what waits, this pass's own among it
    std::map<std::string, long long> counts_;    // per app: the lines of the open part
    std::vector<Held> held_;                     // delivered, if time is left, when the mode ends
};

// The alerts of a problem that the pass's own deliveries serve first: a
// site down or back up, a certificate, a worker, the scheduler, a deploy.
QM_API bool problem_alert(const std::string& event);

// Seconds a batch stays open before the next alert seals it.
inline constexpr double SEAL_AFTER = 5;
// The alerts one app may have waiting: about a pass's worth.
inline constexpr long long APP_WAITING = 500;
// What a pass that cannot write the outbox delivers itself: at most this
// many alerts, in this many seconds (a delivery begun only when its time-out
// fits in what is left).
inline constexpr long long DIRECT_ALERTS = 3;
inline constexpr double DIRECT_SECONDS = 10;

// Per app (its site id; "" for the alert files of an earlier version): the
// alerts waiting in the outbox and not yet sent.
QM_API std::map<std::string, long long> waiting_per_app();

// The sender: under the "alerts" lock, taken without waiting (when another
// sender holds it, it returns at once), delivers the queued alerts through
// deliver, the apps in turn, taking in what passes seal meanwhile, until
// nothing waits; then it looks once more after letting go of the lock, so a
// batch sealed while it was finishing is not left for a later pass.
QM_API void send_queued();
// Whether a sender holds the "alerts" lock.
QM_API bool sender_running();
// The sender's command line: the panel's interpreter running PLUGIN/alerts.py.
QM_API std::vector<std::string> sender_command();
// Starts a sender beside the caller: in a transient unit of its own where
// systemd runs, else detached in a session of its own; returns without
// waiting for it (systemd-run queues the start and is given
// SENDER_START_WAIT; its failure is logged). Raises when it could not be
// started.
QM_API void start_sender();

// Seconds a sender's unit may run before systemd stops it; what it did not
// deliver waits for the next pass's sender.
inline constexpr long SENDER_MAX_SECONDS = 3600;
// Seconds the pass waits for systemd-run to take the sender's unit.
inline constexpr double SENDER_START_WAIT = 5;

}  // namespace qm::monitor

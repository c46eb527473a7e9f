// The upkeep's alert outbox. While the pass walks the apps, send queues each
// alert it decided on (its event switched on, its texts made), and a sender
// process beside the pass delivers them in the order queued, so the pass's
// length grows neither with the number of alerts nor with how slowly the
// channels answer. OUTBOX is root's alone (0700), every file in it 0600.
//
// The pass appends its alerts, one JSON line each, to a batch file of its own
// ("<time>-<pid>.part") and seals it (synced to disk, renamed to ".batch")
// at the end of the walk, or with the next alert once it is SEAL_AFTER old:
// one sync per batch, not per alert. A pass that dies leaves its part to the
// sender, which takes it once its writer is gone. The sender unpacks each
// batch into one file per alert ("<batch>-<n>.json", each written whole,
// synced and renamed into place) before it removes the batch, then delivers
// the alert files in name order, removing each once delivered: a sender that
// stops loses none (a later pass starts another), and at most the one it was
// sending goes out twice. The sender reads the alert settings (channels,
// webhook) from the state as it delivers: the outbox holds the texts alone.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"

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
    // Queues one alert with the texts send made; false when it could not be
    // written, and the caller delivers it itself.
    bool queue(const std::string& title, const std::string& msg) noexcept;

private:
    void seal() noexcept;

    Outbox* outer_;
    int fd_ = -1;           // the open part, or -1
    std::string part_;      // its path
    double opened_ = 0;     // when it was opened (seconds)
    bool tried_ = false;    // a sender was started or found running
};

// Seconds a batch stays open before the next alert seals it.
inline constexpr double SEAL_AFTER = 5;

// The sender: under the "alerts" lock, taken without waiting (when another
// sender holds it, it returns at once), unpacks the batches and delivers
// every queued alert in order through deliver, until nothing waits; then it
// looks once more after letting go of the lock, so a batch sealed while it
// was finishing is not left for a later pass.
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

// The upkeep's alert outbox. While the pass walks the apps, send queues each
// alert it decided on (its event switched on, its texts made) as one file in
// OUTBOX, and a sender process beside the pass delivers them in the order
// queued, so the pass's length grows neither with the number of alerts nor
// with how slowly the channels answer. The folder is root's alone (0700),
// each file 0600, written whole and renamed into place (a crash never leaves
// half an alert), named so that the names sort in the order queued. An alert
// is removed only once delivered: a sender that stops loses none (a later
// pass starts another), and at most the one it was sending goes out twice.
// The sender reads the alert settings (channels, webhook) from the state as
// it delivers: a queued file holds the two texts alone.
#pragma once
#include <string>
#include <vector>

#include "qm_common/errors.hpp"

namespace qm::monitor {

// WORK + "/alerts".
QM_API std::string OUTBOX();

// The queue mode of the thread that makes one: while it lives, send on that
// thread queues instead of delivering. The upkeep's pass makes one around its
// walk; every other caller of send delivers before it returns. The first
// alert queued starts a sender unless one runs (the running one takes what
// was added); when the mode ends without one started, a sender starts if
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
    Outbox* outer_;
    bool started_ = false;
};

// The sender: under the "alerts" lock, taken without waiting (when another
// sender holds it, it returns at once), delivers every queued alert in order
// through deliver and removes each once delivered, until the outbox is
// empty; then it looks once more after letting go of the lock, so an alert
// queued while it was finishing is not left for a later pass.
QM_API void send_queued();
// Whether a sender holds the "alerts" lock.
QM_API bool sender_running();
// The sender's command line: the panel's interpreter running PLUGIN/alerts.py.
QM_API std::vector<std::string> sender_command();
// Starts a sender beside the caller: in a transient unit of its own where
// systemd runs, else detached in a session of its own; returns without
// waiting for it (systemd-run queues the start and is given 10 s). Raises
// when it could not be started.
QM_API void start_sender();

// Seconds a sender's unit may run before systemd stops it; what it did not
// deliver waits for the next pass's sender.
inline constexpr long SENDER_MAX_SECONDS = 3600;

}  // namespace qm::monitor

/*
 * Runs each queued task on a worker thread and turns the handler's reply, or its failure, into
 * answer bytes. A task goes from submit through tasks_ to work, which calls run with the lock
 * released and leaves the result in done_ for take. One mutex guards both queues and the idle
 * count.
 */
#include "pool.hpp"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <unordered_map>

#include "qm_common/actions.hpp"
#include "qm_common/pytext.hpp"
#include "qm_hook/http.hpp"

namespace qm::hook {

namespace C = qm::common;
namespace T = qm::text;

namespace {

using Clock = std::chrono::steady_clock;

// "webhook error: <text>" in the action log, at most one line a minute for
// one text: a damaged state file fails every request alike, and each would
// add its line.
void log_failure(const std::string& text) {
    static std::mutex mu;
    static std::unordered_map<std::string, Clock::time_point> logged;
    // The cut text is the key, so errors that differ only past SHOWN count as one. Dropped repeats
    // don't renew the time: logged at 0 s, dropped at 30 s, logged again at 60 s.
    const std::string line = "webhook error: " + T::first(text, SHOWN);
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> g(mu);
        if (logged.size() >= 64)
            for (auto it = logged.begin(); it != logged.end();)
                it = now - it->second >= std::chrono::minutes(1) ? logged.erase(it) : std::next(it);
        auto it = logged.find(line);
        if (it != logged.end() && now - it->second < std::chrono::minutes(1)) return;
        if (it == logged.end() && logged.size() >= 64) return;   // a flood of causes: the first ones stand for it
        logged[line] = now;
    }
    C::log(line);
}

}  // namespace

void Pool::submit(Task t) {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(t));
    // An idle thread already notified still counts until it wakes, so the queue length is
    // compared: with one idle and two tasks queued, 2 > 1 starts another.
    if ((int)tasks_.size() > idle_ && (int)threads_.size() < WORKERS) {
        try {
            threads_.emplace_back([this] { work(); });
            // No notify is needed, as a new thread checks the queue before it waits.
            return;
        } catch (...) {
            // a running thread takes it in its turn; with none, it goes with its connection
            if (threads_.empty()) {
                tasks_.pop_back();
                throw;
            }
        }
    }
    cv_.notify_one();
}

// A task already running isn't found here, so its answer still comes out of take.
void Pool::drop(std::uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it)
        if (it->id == id) {
            tasks_.erase(it);
            return;
        }
}

std::vector<Done> Pool::take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(done_);
}

void Pool::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
        tasks_.clear();
    }
    cv_.notify_all();
    // Joined without the lock, which workers need to leave their last answers.
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void Pool::work() noexcept {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        while (tasks_.empty()) {
            if (stopping_) return;
            ++idle_;
            cv_.wait(g);
            --idle_;
        }
        Task t = std::move(tasks_.front());
        tasks_.pop_front();
        g.unlock();
        Done d = run(std::move(t));
        g.lock();
        // Stored before the wake-up, so the woken loop finds it.
        done_.push_back(std::move(d));
        const std::uint64_t one = 1;
        ssize_t w = ::write(wake_, &one, sizeof one);
        (void)w;
    }
}

Done Pool::run(Task t) noexcept {
    Done d{t.id, {}};
    Answer a{500, nullptr};
    try {
        a = handler_(t.sid, t.token, std::move(t.headers), t.body.whole());
        d.out = json_bytes(t.version, a.status, a.reply);
        if (d.out.size() > MAX_ANSWER)
            throw std::runtime_error("an answer of " + std::to_string(d.out.size()) + " bytes (status " +
                                     std::to_string(a.status) + ") is too large to send");
    } catch (const std::exception& e) {
        log_failure(e.what());
        d.out.clear();
    } catch (...) {
        log_failure("unknown error");
        d.out.clear();
    }
    // Empty output marks a failure; if this fallback fails too, the connection's id still goes
    // back with no bytes.
    if (d.out.empty()) {
        try {
            d.out = json_bytes(t.version, 500, failure("server error"));
        } catch (...) {
        }
    }
    return d;
}

}  // namespace qm::hook

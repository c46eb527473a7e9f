// The threads that run whole requests. The connection loop submits each
// request whose head and body have arrived; a thread of the pool runs the
// handler on it and leaves the answer's bytes for the loop to take, waking
// it through an eventfd. At most WORKERS threads, started as requests come.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qm_common/json.hpp"
#include "qm_hook/body.hpp"
#include "qm_hook/server.hpp"

namespace qm::hook {

inline constexpr int WORKERS = 8;

// One whole request, for the handler.
struct Task {
    std::uint64_t id;   // the connection's
    std::string sid, token, version;
    Json headers;
    Body body;
};

// A handled request's answer, for its connection.
struct Done {
    std::uint64_t id;
    std::string out;   // the answer's bytes
};

class Pool {
public:
    // wake: an eventfd written once for every answer left.
    Pool(Handler h, int wake) : handler_(std::move(h)), wake_(wake) {}
    ~Pool() { stop(); }

    // Queues the request for a thread: a new one while all are busy and
    // fewer than WORKERS run. When none runs and none can start, raises and
    // keeps nothing of it.
    void submit(Task t);
    // Drops the connection's request if it is still queued.
    void drop(std::uint64_t id);
    // The answers left since the last take.
    std::vector<Done> take();
    // Waits for the requests being handled; those still queued are dropped.
    void stop();

private:
    const Handler handler_;
    const int wake_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::vector<Done> done_;
    std::vector<std::thread> threads_;
    int idle_ = 0;
    bool stopping_ = false;

    void work() noexcept;
    Done run(Task t) noexcept;
};

}  // namespace qm::hook

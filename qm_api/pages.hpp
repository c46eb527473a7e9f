// What the overview and the app page share: a few threads that build the
// parts of a page side by side, and the walk of a record's mapping in the
// order of its numeric keys.
#pragma once
#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qm_common/json.hpp"
#include "qm_common/pytext.hpp"

namespace qm::api {

// Threads that build a page's parts. Each part mostly waits for its
// children (systemctl, pgrep, git, php), so a few threads hide most of that
// wait while keeping the number of processes alive at once small.
inline constexpr std::size_t PAGE_THREADS = 8;

// fn(i) for every i below n, on at most `threads` threads taking the next
// index as they get free, in the order of `first` (indexes to start before
// the rest, which follow in their own order). Every index runs; then the
// failure of the lowest failing index is raised, the one a walk in order
// would have stopped at.
template <class Fn>
void each_on_pool(std::size_t n, std::size_t threads, Fn fn, const std::vector<std::size_t>& first = {}) {
    std::vector<std::size_t> order;
    if (!first.empty()) {
        std::vector<bool> early(n);
        for (std::size_t i : first) early[i] = true;
        order = first;
        for (std::size_t i = 0; i < n; ++i)
            if (!early[i]) order.push_back(i);
    }
    std::vector<std::exception_ptr> errors(n);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < n;) {
            const std::size_t i = order.empty() ? k : order[k];
            try {
                fn(i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    const std::size_t k = std::min(threads, n);
    for (std::size_t t = 1; t < k; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// The keys of a mapping (none for anything else) ascending by their whole
// number; keys of equal number ("2", "02") keep their stored order.
// ValueError (int()'s text) for a key that is no number.
inline std::vector<std::pair<long long, std::string>> by_number(const Json& m) {
    std::vector<std::pair<long long, std::string>> out;
    if (!m.is_object()) return out;
    for (auto it = m.begin(); it != m.end(); ++it) out.emplace_back(text::parse_int(it.key()), it.key());
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return out;
}

}  // namespace qm::api

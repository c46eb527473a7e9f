#include "locks.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "paths.hpp"
#include "state.hpp"

namespace qm::common {

Lock::Lock(const std::string& name, double timeout) {
    ensure_dirs();
    std::string path = paths().LOCK_DIR + "/" + name + ".lock";
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OsError(errno, path);
    // Monotonic, so a change of the system time cannot stretch or cut a wait.
    // A limit no deadline can hold (infinite, NaN, beyond 1e9 s) waits for good.
    const bool forever = !(timeout <= 1e9);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(forever ? 0 : timeout));
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        int e = errno;
        if (e == EINTR) continue;
        if (e != EWOULDBLOCK) {
            ::close(fd_);
            fd_ = -1;
            throw OsError(e);
        }
        if (!forever && std::chrono::steady_clock::now() > deadline) {
            ::close(fd_);
            fd_ = -1;
            throw LockBusy(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

void Lock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

Lock::~Lock() { release(); }

}  // namespace qm::common

// Named locks: an exclusive flock on LOCK_DIR/<name>.lock, shared by every
// process of the system. A request polls every 0.2 s until its timeout, then
// raises LockBusy. The lock file is opened close-on-exec, so no started
// program keeps a lock alive.
#pragma once
#include <string>

#include "errors.hpp"

namespace qm::common {

class QM_API Lock {
public:
    explicit Lock(const std::string& name = "state", double timeout = 60);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void release();

private:
    int fd_ = -1;
};

}  // namespace qm::common

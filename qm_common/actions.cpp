#include "actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "clock.hpp"
#include "fs.hpp"
#include "paths.hpp"
#include "state.hpp"

namespace qm::common {

void log(const std::string& msg) noexcept {
    try {
        // a work folder that cannot be made complete must not cost the line
        try {
            ensure_dirs();
        } catch (...) {
        }
        char stamp[32];
        const time_t now = (time_t)now_s();
        struct tm tm;
        localtime_r(&now, &tm);
        size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &tm);
        std::string line(stamp, n);
        line += msg;
        line += '\n';
        int fd = ::open(paths().LOG_FILE.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return;
        // whole or not at all: a cut line would take the next writer's with it
        (void)append_whole(fd, line, true);
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace qm::common

/*
 * Reads a slice of a job's log per call and returns the file's measured size as the next offset,
 * so a poller needs to keep only that number.
 */
#include "log_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm_common/fs.hpp"
#include "qm_common/pytext.hpp"
#include "qm_common/regex.hpp"
#include "store.hpp"

namespace qm::jobs {
namespace C = qm::common;

std::pair<std::string, long long> log_text(const std::string& jid, long long offset) {
    try {
        static const Regex ansi(ANSI_RE);
        const std::string path = lpath(jid);
        C::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!f || ::fstat(f.fd, &st) != 0) return {"", 0};
        const long long size = st.st_size;   // measured once: later bytes wait for the next poll
        // An offset past the end belongs to a longer log than this one, so reading starts over at
        // byte 0.
        if (offset > size) offset = 0;
        // A log of 600000 bytes polled from 0 is read from 75712, which leaves the newest 524288
        // bytes.
        if (size - offset > LOG_WINDOW) offset = size - LOG_WINDOW;
        if (offset < 0) return {"", 0};
        std::string bytes((std::size_t)(size - offset), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got, offset + (off_t)got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return {"", 0};
            }
            if (n == 0) break;   // cut meanwhile: what is there
            got += n;
        }
        bytes.resize(got);
        return {ansi.replace(text::decode_utf8(bytes), ""), size};
    } catch (...) {
        return {"", 0};
    }
}

}  // namespace qm::jobs

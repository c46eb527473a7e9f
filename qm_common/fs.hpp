// Small file helpers on plain system calls; errors come out as OsError with
// the interpreter's texts.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace qm::common {

// Owns one descriptor; closes it at scope end.
struct QM_API Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept;
    ~Fd();
    void close();
    int release() { int f = fd; fd = -1; return f; }
    explicit operator bool() const { return fd >= 0; }
};

// os.makedirs(path, mode, exist_ok=True).
QM_API void makedirs(const std::string& path, mode_t mode);
// The whole content of a file; throws OsError.
QM_API std::string read_file(const std::string& path);
// The rest of an open file's content; throws OsError naming path.
QM_API std::string read_all(int fd, const std::string& path);
// Room for files read whole, starting on a page: the kernel copies a file
// there several times faster than to just past a page's start, where
// malloc's large blocks begin. Its owner keeps it from read to read, so a
// large file costs no fresh pages each time.
class QM_API PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer();
    // The rest of an open file's content, valid until the next read; throws
    // OsError naming path. Room grown past keep is let go of by the next read
    // that needs less.
    std::string_view read(int fd, const std::string& path, std::size_t keep = std::size_t(16) << 20);

private:
    char* p_ = nullptr;
    std::size_t cap_ = 0;
    void reserve(std::size_t n, std::size_t used);  // room for n, the first used bytes kept
};
// A text made in room a thread keeps from use to use (up to keep bytes):
// a large file's text made again and again then costs no fresh pages, and
// blocks never freed do not keep the allocator from learning to take such
// sizes from its heap. room is the thread's own (thread_local).
class KeptText {
public:
    explicit KeptText(std::string& room, std::size_t keep = std::size_t(16) << 20) : room_(room), keep_(keep) {
        text.swap(room_);
        text.clear();
    }
    ~KeptText() {
        if (text.capacity() <= keep_) text.swap(room_);
    }
    KeptText(const KeptText&) = delete;
    KeptText& operator=(const KeptText&) = delete;
    std::string text;

private:
    std::string& room_;
    std::size_t keep_;
};
// Like read_file, but nullopt when the file is missing (ENOENT).
QM_API std::optional<std::string> read_file_if_exists(const std::string& path);
// Writes all bytes to fd (retrying short writes); throws OsError naming path.
QM_API void write_all(int fd, const std::string& data, const std::string& path);
// Appends data to fd, opened with O_APPEND, in one write, whole or not at all:
// the bytes of a short write (a full disk) are cut off again, so no cut line
// is left for the next writer's line to be glued to. The writers of one file
// take turns (an exclusive lock of the open file description around the write
// and its cut-back), so a cut never takes another writer's line. With
// own_line, for a file of whole lines opened for reading too, a file that
// does not end in a newline (a writer killed before its cut-back, or one
// that takes no lock) gets one first. False, errno set, when nothing of it
// stays.
QM_API bool append_whole(int fd, std::string_view data, bool own_line = false) noexcept;
// Atomic replace: a temporary file of the writer's own in the target's folder
// ("<name>.<pid>.<hex>.tmp", created exclusively with mode), synced, renamed
// over the target, then the folder synced so the rename survives a crash; the
// temporary file is removed again when anything fails. Before it starts, the
// temporary files that dead writers (pid no longer alive) left in that folder
// are removed.
QM_API void write_atomic(const std::string& path, const std::string& data, mode_t mode, bool exact_mode);
// fsync of the folder holding path: makes a rename into it durable.
QM_API void sync_dir(const std::string& path);
// Removes write_atomic's temporary files of writers no longer alive from the
// folder holding path.
QM_API void remove_dead_temps(const std::string& path);
// The same, the new file given owner uid:gid and exactly mode before the rename
// (for files another program owns, such as a website's vhost).
QM_API void write_atomic_owned(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid);
QM_API bool is_dir(const std::string& path);
QM_API bool exists(const std::string& path);
QM_API std::string basename(const std::string& path);   // os.path.basename
QM_API std::string dirname(const std::string& path);    // os.path.dirname

}  // namespace qm::common

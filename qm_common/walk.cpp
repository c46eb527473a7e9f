#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pytext.hpp"
#include "safe_open.hpp"
#include "util.hpp"

namespace qm::common {

namespace {

struct Frame {
    Fd fd;
    std::vector<std::string> subdirs;
    size_t next = 0;
};

// Lists the folder open at fd: every entry to `entry`, the name of each real
// sub-folder to `subdir`; one that cannot be listed is passed over. The
// entries seen.
template <class Subdir>
long long list_folder(int fd, std::vector<char>& buf, const WalkEntry& entry, Subdir&& subdir) {
    long long seen = 0;
    list_dir(fd, buf, [&](const Dirent64& d) {
        struct stat st;
        if (::fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        ++seen;
        entry(fd, d.d_name, st);
        if (S_ISDIR(st.st_mode)) subdir(d.d_name);
    });
    return seen;
}

void walk_alone(Fd top, const WalkEntry& entry) {
    std::vector<char> buf(1 << 16);
    std::vector<Frame> frames;
    frames.push_back(Frame{std::move(top), {}, 0});
    auto listed = [&] {
        Frame& f = frames.back();
        list_folder(f.fd.fd, buf, entry, [&f](const char* name) { f.subdirs.emplace_back(name); });
    };
    listed();
    while (!frames.empty()) {
        Frame& f = frames.back();
        if (f.next == f.subdirs.size()) {
            frames.pop_back();
            continue;
        }
        Fd child = open_dir_at(f.fd.fd, f.subdirs[f.next++].c_str());
        if (!child) continue;  // gone, swapped for a link, or out of descriptors
        frames.push_back(Frame{std::move(child), {}, 0});
        listed();
    }
}

// The same walk shared by the calling thread and up to `helpers` threads,
// started only once the tree has shown it is large. Folders wait on one stack
// as (open parent, name) and are opened when taken, so the descriptors held
// stay about as few as the walk alone holds.
class SharedWalk {
public:
    SharedWalk(const WalkEntry& entry, unsigned helpers) : entry_(entry), helpers_(helpers) {}

    void run(Fd top) {
        {
            std::lock_guard<std::mutex> l(mu_);
            stack_.push_back(Pending{nullptr, std::string(), std::make_shared<Fd>(std::move(top))});
        }
        guarded(true);
        for (auto& t : threads_) t.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Pending {
        std::shared_ptr<const Fd> parent;
        std::string name;
        std::shared_ptr<Fd> opened;   // the top, open already
    };

    // Entries listed before helpers are worth their start.
    static constexpr long long ALONE = 4096;

    const WalkEntry& entry_;
    unsigned helpers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Pending> stack_;
    unsigned busy_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;

    void start_helpers() {
        threads_.reserve(helpers_);
        for (unsigned i = 0; i < helpers_; ++i) {
            try {
                threads_.emplace_back([this] { guarded(false); });
            } catch (const std::system_error&) {
                break;   // no thread to be had: fewer hands
            }
        }
    }

    // The first failure anywhere stops every thread; the caller throws it.
    void guarded(bool caller) {
        try {
            work(caller);
        } catch (...) {
            std::lock_guard<std::mutex> l(mu_);
            if (!error_) error_ = std::current_exception();
            stop_ = true;
            cv_.notify_all();
        }
    }

    void work(bool caller) {
        std::vector<char> buf(1 << 16);
        long long seen = 0;
        std::vector<Pending> found;
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return stop_ || !stack_.empty() || busy_ == 0; });
            if (stop_ || stack_.empty()) break;
            Pending p = std::move(stack_.back());
            stack_.pop_back();
            ++busy_;
            l.unlock();
            std::shared_ptr<Fd> dir = p.opened;
            if (!dir) {
                Fd child = open_dir_at(p.parent->fd, p.name.c_str());
                if (child) dir = std::make_shared<Fd>(std::move(child));
            }
            p.parent.reset();
            if (dir) {   // else gone, swapped for a link, or out of descriptors
                seen += list_folder(dir->fd, buf, entry_,
                                    [&](const char* name) { found.push_back(Pending{dir, name, nullptr}); });
            }
            l.lock();
            for (auto it = found.rbegin(); it != found.rend(); ++it) stack_.push_back(std::move(*it));
            found.clear();
            --busy_;
            cv_.notify_all();
            if (caller && threads_.empty() && helpers_ > 0 && seen >= ALONE && stack_.size() > 1) {
                l.unlock();
                start_helpers();
                l.lock();
            }
        }
    }
};

}  // namespace

void walk_tree(Fd top, const WalkEntry& entry, unsigned helpers) {
    if (!top) return;
    if (helpers == 0) return walk_alone(std::move(top), entry);
    SharedWalk(entry, helpers).run(std::move(top));
}

unsigned walk_helpers() {
    // Read once: the count comes from a file under /sys on every call.
    static const unsigned helpers = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n > 1 ? std::min(n - 1, 3u) : 0u;
    }();
    return helpers;
}

namespace {

struct Entry {
    std::string name;
    unsigned char type;
};

// Every name of the folder open at fd, read in full before anything is
// removed (removing while reading could skip entries).
bool list_names(int fd, std::vector<Entry>& out, std::vector<char>& buf) {
    return list_dir(fd, buf, [&](const Dirent64& d) { out.push_back(Entry{d.d_name, d.d_type}); });
}

// Empties the folder open at fd; true when everything below it went.
bool empty_folder(int fd, std::vector<char>& buf, int depth) {
    std::vector<Entry> names;
    bool ok = list_names(fd, names, buf);
    for (const Entry& e : names) {
        bool dir = e.type == DT_DIR;
        if (e.type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) { ok = false; continue; }
            dir = S_ISDIR(st.st_mode);
        }
        if (!dir) {
            if (::unlinkat(fd, e.name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) { ok = false; continue; }
            dir = true;  // swapped for a folder since the listing
        }
        if (depth > 4096) { ok = false; continue; }
        Fd sub = open_dir_at(fd, e.name.c_str());
        if (!sub) {
            // swapped for a link or a file: remove that entry itself
            if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
            continue;
        }
        if (!empty_folder(sub.fd, buf, depth + 1)) ok = false;
        sub.close();
        if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    }
    return ok;
}

constexpr int MERGE_ROUNDS = 8;

// Where a merge stands: the folder of `into` it writes in, relative to the
// top `into` ("" there), and where each name kept beside a taken one is told.
struct MergeAt {
    const std::string& folder;
    std::vector<std::string>* kept;
};

std::string below(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

constexpr const char* KEPT_TAG = ".kept-";
constexpr size_t KEPT_HEX = 3;   // random bytes, twice as many hex digits

// `as` cut so that "<as>.kept-<hex>" fits in a name (NAME_MAX bytes): at a
// character boundary when it is UTF-8, else at the byte.
std::string kept_stem(const std::string& as) {
    const size_t room = NAME_MAX - std::char_traits<char>::length(KEPT_TAG) - 2 * KEPT_HEX;
    if (as.size() <= room) return as;
    size_t n = room;
    if (text::valid_utf8(as))
        while (n > 0 && (static_cast<unsigned char>(as[n]) & 0xC0) == 0x80) --n;
    return as.substr(0, n);
}

}  // namespace

std::string kept_name(const std::string& as) { return kept_stem(as) + KEPT_TAG + random_hex(KEPT_HEX); }

namespace {

// name of from moved to a free name beside `as` in into.
void move_beside(int from, const char* name, int into, const std::string& as, const std::string& shown,
                 const MergeAt& at) {
    for (int tries = 0;; ++tries) {
        const std::string alt = kept_name(as);
        if (::renameat2(from, name, into, alt.c_str(), RENAME_NOREPLACE) == 0) {
            if (at.kept) at.kept->push_back(below(at.folder, alt));
            return;
        }
        if (errno == ENOENT) return;
        if (errno != EEXIST || tries == 8) throw OsError(errno, shown);
    }
}

// shown: the path of the entry itself, so that a failure names it.
void merge_entry(int from, const char* name, int into, const char* as, int depth, std::vector<char>& buf,
                 const std::string& shown, const MergeAt& at) {
    if (::renameat2(from, name, into, as, RENAME_NOREPLACE) == 0 || errno == ENOENT) return;
    if (errno != EEXIST) throw OsError(errno, shown);
    const std::string inner = at.kept ? below(at.folder, as) : std::string();
    const MergeAt next{inner, at.kept};
    Fd dst = depth < MERGE_DEPTH ? open_dir_at(into, as) : Fd();
    for (int round = 0; dst && round < MERGE_ROUNDS; ++round) {
        Fd src = open_dir_at(from, name);
        if (!src) {
            if (errno == ENOENT) return;
            break;   // not a real folder (any more), or out of descriptors
        }
        std::vector<Entry> names;
        if (!list_names(src.fd, names, buf)) break;
        // An entry that cannot move stays, its folder with it; its siblings
        // move all the same, and the first such failure is raised after them.
        std::exception_ptr stuck;
        for (const Entry& e : names) {
            try {
                merge_entry(src.fd, e.name.c_str(), dst.fd, e.name.c_str(), depth + 1, buf, shown + "/" + e.name, next);
            } catch (const OsError&) {
                if (!stuck) stuck = std::current_exception();
            }
        }
        if (stuck) std::rethrow_exception(stuck);
        struct stat at, st;
        if (::fstat(src.fd, &st) != 0) break;
        if (::fstatat(from, name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;
            break;
        }
        if (!same_inode(at, st)) continue;   // another entry took the name: the next round sees it
        if (::unlinkat(from, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        if (errno != ENOTEMPTY && errno != EEXIST) break;
    }
    move_beside(from, name, into, as, shown, at);
}

}  // namespace

void move_into(int from, const char* name, int into, const char* as, const std::string& shown,
               std::vector<std::string>* kept) {
    std::vector<char> buf(1 << 16);
    const std::string top;
    merge_entry(from, name, into, as, 0, buf, shown, MergeAt{top, kept});
}

bool remove_tree_at(int dirfd, const char* name) {
    if (::unlinkat(dirfd, name, 0) == 0) return true;   // a file or a link: itself only
    if (errno == ENOENT) return true;
    if (errno != EISDIR) return false;
    Fd top = open_dir_at(dirfd, name);
    if (!top) return errno == ENOENT;
    std::vector<char> buf(1 << 16);
    bool ok = empty_folder(top.fd, buf, 0);
    top.close();
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return errno == ENOENT ? ok : false;
    return ok;
}

bool remove_tree(const std::string& path) {
    std::string parent = dirname(path), name = basename(path);
    if (name.empty()) return false;
    Fd pd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pd) return errno == ENOENT;
    return remove_tree_at(pd.fd, name.c_str());
}

}  // namespace qm::common

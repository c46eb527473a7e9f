// Owner and mode changes root makes in folders site users write: a file with
// a second link may be someone else's and stays as it is; folders, single
// files and links themselves change; a link or folder root just made is
// handed over only while the name still holds it. Runs as root on a small
// tree. Reads of files a site user controls stop at a bound fixed before
// they start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qm_common/fs.hpp"
#include "qm_common/safe_fs.hpp"

namespace C = qm::common;

namespace {

struct Owned : ::testing::Test {
    std::string top;
    C::Fd dir;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
        char tmpl[] = "/tmp/qm-safefs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top = tmpl;
        dir = C::Fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
    }
    void TearDown() override {
        if (!top.empty()) C::remove_tree(top);
    }
    std::string file(const char* name) {
        const std::string p = top + "/" + name;
        C::Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_TRUE(f);
        return p;
    }
    struct stat st(const char* name) {
        struct stat s {};
        EXPECT_EQ(::fstatat(dir.fd, name, &s, AT_SYMLINK_NOFOLLOW), 0) << name;
        return s;
    }
};

TEST_F(Owned, SecondLinkLeftAsItIs) {
    const std::string theirs = file("theirs");
    ASSERT_EQ(::link(theirs.c_str(), (top + "/linked").c_str()), 0);
    for (const char* name : {"linked", "theirs"}) {
        errno = 0;
        EXPECT_EQ(C::chown_at(dir.fd, name, 1234, 1234), -1) << name;
        EXPECT_EQ(errno, EMLINK) << name;
        errno = 0;
        EXPECT_EQ(C::chmod_at(dir.fd, name, 0666), -1) << name;
        EXPECT_EQ(errno, EMLINK) << name;
    }
    const struct stat s = st("theirs");
    EXPECT_EQ(s.st_uid, 0u);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
}

TEST_F(Owned, SingleFilesFoldersAndLinksChange) {
    file("own");
    ASSERT_EQ(::mkdirat(dir.fd, "sub", 0700), 0);
    ASSERT_EQ(::symlinkat("own", dir.fd, "link"), 0);
    for (const char* name : {"own", "sub"}) {
        EXPECT_EQ(C::chown_at(dir.fd, name, 1234, 4321), 0) << name;
        EXPECT_EQ(C::chmod_at(dir.fd, name, 0750), 0) << name;
        const struct stat s = st(name);
        EXPECT_EQ(s.st_uid, 1234u) << name;
        EXPECT_EQ(s.st_gid, 4321u) << name;
        EXPECT_EQ(s.st_mode & 0777, 0750u) << name;
    }
    // a link: its own owner changes, never what it points at; no mode
    EXPECT_EQ(C::chown_at(dir.fd, "link", 99, 99), 0);
    EXPECT_EQ(st("link").st_uid, 99u);
    EXPECT_EQ(st("own").st_uid, 1234u);
    errno = 0;
    EXPECT_EQ(C::chmod_at(dir.fd, "link", 0777), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(st("own").st_mode & 0777, 0750u);
    // a folder keeps changing though it has several links
    ASSERT_EQ(::mkdirat(dir.fd, "sub/inner", 0700), 0);
    EXPECT_GT(st("sub").st_nlink, 2u);
    EXPECT_EQ(C::chown_at(dir.fd, "sub", 0, 0), 0);
    errno = 0;
    EXPECT_EQ(C::chown_at(dir.fd, "missing", 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Owned, PinnedOnlyWhileTheNameHoldsTheEntrySeen) {
    file("a");
    file("b");
    const struct stat seen_a = st("a");
    EXPECT_TRUE(C::pin_checked(dir.fd, "a", seen_a));
    // another entry renamed over the name after it was looked at
    ASSERT_EQ(::renameat(dir.fd, "b", dir.fd, "a"), 0);
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "a", seen_a));
    EXPECT_EQ(errno, ESTALE);
    // a second name in the status looked at, or on the descriptor
    ASSERT_EQ(::linkat(dir.fd, "a", dir.fd, "a2", 0), 0);
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "a", st("a")));
    EXPECT_EQ(errno, EMLINK);
    struct stat single = st("a");
    single.st_nlink = 1;
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "a", single));
    EXPECT_EQ(errno, ESTALE);
    // the same inode, another type: never (a folder here)
    ASSERT_EQ(::mkdirat(dir.fd, "d", 0700), 0);
    struct stat as_file = st("d");
    as_file.st_mode = S_IFREG | 0600;
    EXPECT_FALSE(C::pin_checked(dir.fd, "d", as_file));
    struct stat now {};
    C::Fd f = C::pin_checked(dir.fd, "d", st("d"), O_RDONLY | O_DIRECTORY, &now);
    ASSERT_TRUE(f);
    EXPECT_TRUE(S_ISDIR(now.st_mode));
}

TEST_F(Owned, DeepPathsOddNamesAndFoldersInTurn) {
    // A path longer than PATH_MAX, names that read like the kernel's mark of
    // a removed entry, and pinnings moving between folders (each watched in
    // turn, one folder removed and made again meanwhile): told like any other.
    const std::string deep_name(200, 'd');
    C::Fd deep(::dup(dir.fd));
    for (int i = 0; i < 25; ++i) {   // 25 x 201 bytes: beyond PATH_MAX
        ASSERT_EQ(::mkdirat(deep.fd, deep_name.c_str(), 0700), 0);
        deep = C::open_dir_at(deep.fd, deep_name.c_str());
        ASSERT_TRUE(deep);
    }
    ASSERT_EQ(::mkdirat(dir.fd, "z (deleted)", 0700), 0);
    C::Fd z = C::open_dir_at(dir.fd, "z (deleted)");
    for (int round = 0; round < 3; ++round) {
        const std::pair<int, const char*> places[] = {{dir.fd, "x (deleted)"}, {deep.fd, "x"}, {z.fd, "f"}};
        for (const auto& [where, name] : places) {
            C::Fd made(::openat(where, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_TRUE(made);
            ASSERT_EQ(::fchmod(made.fd, 0666), 0);
            struct stat seen {};
            ASSERT_EQ(::fstatat(where, name, &seen, AT_SYMLINK_NOFOLLOW), 0);
            EXPECT_TRUE(C::pin_checked(where, name, seen)) << name << " " << round;
            ASSERT_EQ(::unlinkat(where, name, 0), 0);
        }
        z.close();
        ASSERT_EQ(::unlinkat(dir.fd, "z (deleted)", AT_REMOVEDIR), 0);
        ASSERT_EQ(::mkdirat(dir.fd, "z (deleted)", 0700), 0);
        z = C::open_dir_at(dir.fd, "z (deleted)");
    }
}

// Where no watch can be had, what the pin keeps tells which entries it takes
// for unreachable by others: with hard links protected, one the user it goes
// to owns already or one nobody but its owner may write; without (or unread),
// only the former; told nothing of a new owner, only the latter.
TEST_F(Owned, UnwatchedOnlyWhatNoOtherUserCanHaveLinkedIn) {
    const std::optional<uid_t> none, to_user{1234}, nobody{C::TO_NOBODY};
    struct Case {
        int protected_links;
        std::optional<uid_t> to;
        uid_t owner;
        mode_t mode;
        bool kept;
    } cases[] = {
        {1, to_user, 1234, 0666, true},   {1, to_user, 77, 0644, true},    {1, to_user, 77, 0664, false},
        {1, to_user, 77, 0606, false},    {1, nobody, 0, 0600, true},      {1, nobody, 1234, 0666, false},
        {1, none, 77, 0644, true},        {1, none, 1234, 0666, false},    {0, to_user, 1234, 0666, true},
        {0, to_user, 77, 0644, false},    {0, nobody, 0, 0600, false},     {0, none, 1234, 0600, false},
        {-1, to_user, 1234, 0600, true},  {-1, to_user, 77, 0600, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(i++);
        file(name.c_str());
        ASSERT_EQ(::fchownat(dir.fd, name.c_str(), c.owner, c.owner, 0), 0);
        ASSERT_EQ(::fchmodat(dir.fd, name.c_str(), c.mode, 0), 0);
        C::pin_testing::pretend(c.protected_links, true);
        errno = 0;
        const bool kept = (bool)C::pin_checked(dir.fd, name.c_str(), st(name.c_str()), O_PATH, nullptr, c.to);
        const int err = errno;
        C::pin_testing::pretend(-2, false);
        EXPECT_EQ(kept, c.kept) << name;
        if (!c.kept) {
            EXPECT_EQ(err, ESTALE) << name;
        }
    }
    // every check but the watch still holds where it is left out
    file("two");
    ASSERT_EQ(::fchownat(dir.fd, "two", 1234, 1234, 0), 0);
    ASSERT_EQ(::linkat(dir.fd, "two", dir.fd, "two-b", 0), 0);
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "two", st("two"), O_PATH, nullptr, to_user));
    EXPECT_EQ(errno, EMLINK);
    struct stat single = st("two");
    single.st_nlink = 1;
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "two", single, O_PATH, nullptr, to_user));
    EXPECT_EQ(errno, ESTALE);
    file("seen");
    file("other");
    const struct stat seen = st("seen");
    ASSERT_EQ(::renameat(dir.fd, "other", dir.fd, "seen"), 0);
    errno = 0;
    EXPECT_FALSE(C::pin_checked(dir.fd, "seen", seen, O_PATH, nullptr, nobody));
    EXPECT_EQ(errno, ESTALE);
}

TEST_F(Owned, NewLinkOnlyWhileTheNameHoldsIt) {
    ASSERT_EQ(::symlinkat("releases/1", dir.fd, "made"), 0);
    struct stat made {};
    EXPECT_EQ(C::chown_new_link(dir.fd, "made", "releases/1", 1234, 4321, &made), 0);
    EXPECT_EQ(st("made").st_uid, 1234u);
    EXPECT_EQ(st("made").st_gid, 4321u);
    EXPECT_EQ(made.st_ino, st("made").st_ino);
    // what a user may have renamed over the name: left as it is
    file("theirs");
    ASSERT_EQ(::link((top + "/theirs").c_str(), (top + "/hard").c_str()), 0);
    file("single");
    ASSERT_EQ(::symlinkat("releases/2", dir.fd, "other-text"), 0);
    ASSERT_EQ(::symlinkat("releases/1", dir.fd, "twice"), 0);
    ASSERT_EQ(::linkat(dir.fd, "twice", dir.fd, "twice2", 0), 0);
    ASSERT_EQ(::symlinkat("releases/1", dir.fd, "users"), 0);
    ASSERT_EQ(::fchownat(dir.fd, "users", 77, 77, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::mkdirat(dir.fd, "folder", 0700), 0);
    for (const char* name : {"hard", "single", "other-text", "twice", "users", "folder"}) {
        const struct stat before = st(name);
        errno = 0;
        EXPECT_EQ(C::chown_new_link(dir.fd, name, "releases/1", 1234, 4321), -1) << name;
        EXPECT_EQ(errno, ESTALE) << name;
        EXPECT_EQ(st(name).st_uid, before.st_uid) << name;
    }
    errno = 0;
    EXPECT_EQ(C::chown_new_link(dir.fd, "missing", "releases/1", 1234, 4321), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Owned, NewFolderOnlyWhileTheNameHoldsIt) {
    ASSERT_EQ(::mkdirat(dir.fd, "made", 0755), 0);
    C::Fd f = C::chown_new_dir(dir.fd, "made", 1234, 4321);
    ASSERT_TRUE(f);
    EXPECT_EQ(st("made").st_uid, 1234u);
    // a folder of the user's, a file, a link, and a folder of root's that
    // holds something (root's own, renamed by the user over the new name
    // beside it: a folder just made is empty): left as they are
    ASSERT_EQ(::mkdirat(dir.fd, "users", 0755), 0);
    ASSERT_EQ(::fchownat(dir.fd, "users", 77, 77, 0), 0);
    file("file");
    ASSERT_EQ(::symlinkat("made", dir.fd, "link"), 0);
    ASSERT_EQ(::mkdirat(dir.fd, "roots", 0755), 0);
    ASSERT_EQ(::mkdirat(dir.fd, "roots/inner", 0755), 0);
    for (const auto& [name, err] :
         {std::pair{"users", ESTALE}, {"file", ENOTDIR}, {"link", ENOTDIR}, {"roots", ESTALE}}) {
        errno = 0;
        EXPECT_FALSE(C::chown_new_dir(dir.fd, name, 1234, 4321)) << name;
        EXPECT_EQ(errno, err) << name;
        errno = 0;
        EXPECT_FALSE(C::open_new_dir(dir.fd, name)) << name;
        EXPECT_EQ(errno, err) << name;
    }
    EXPECT_EQ(st("users").st_uid, 77u);
    EXPECT_EQ(st("file").st_uid, 0u);
    EXPECT_EQ(st("roots").st_uid, 0u);
    EXPECT_EQ(st("made").st_uid, 1234u);
    // opened for a later hand-over: root's still, the very folder
    ASSERT_EQ(::mkdirat(dir.fd, "later", 0755), 0);
    C::Fd later = C::open_new_dir(dir.fd, "later");
    ASSERT_TRUE(later);
    struct stat ls {};
    ASSERT_EQ(::fstat(later.fd, &ls), 0);
    EXPECT_TRUE(C::same_inode(ls, st("later")));
    EXPECT_EQ(ls.st_uid, 0u);
}

}  // namespace

// A folder of 200,000 names that another process keeps listing in four
// threads (tests/fixtures/lister.c): each listing holds the folder's lock
// shared for its whole length, so a rename there, which takes it
// exclusively, waits for one. The watch waits only for a change under way
// (taking the lock shared); a pin that needs no watch never takes it.
namespace {

struct Listed : ::testing::Test {
    std::string top, lister_exe;
    C::Fd dir;
    pid_t lister = -1;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
        char tmpl[] = "/tmp/qm-listed-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top = tmpl;
        dir = C::Fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir);
        for (int i = 0; i < 200000; ++i) {
            char name[16];
            snprintf(name, sizeof name, "n%06d", i);
            C::Fd f(::openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            ASSERT_TRUE(f) << name;
        }
        lister_exe = top + ".lister";
        const std::string cc = "cc -O2 -o " + lister_exe + " " + QM_SOURCE_DIR + "/tests/fixtures/lister.c";
        ASSERT_EQ(std::system(cc.c_str()), 0) << cc;
        lister = ::fork();
        ASSERT_GE(lister, 0);
        if (lister == 0) {
            ::execl(lister_exe.c_str(), lister_exe.c_str(), top.c_str(), "4", (char*)nullptr);
            ::_exit(127);
        }
        ::usleep(300000);   // under way
    }
    void TearDown() override {
        if (lister > 0) {
            ::kill(lister, SIGKILL);
            ::waitpid(lister, nullptr, 0);
        }
        if (!lister_exe.empty()) ::unlink(lister_exe.c_str());
        if (!top.empty()) C::remove_tree(top);
    }
    std::string made(const char* name, uid_t owner, mode_t mode) {
        C::Fd f(::openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        EXPECT_TRUE(f) << name;
        EXPECT_EQ(::fchown(f.fd, owner, owner), 0);
        EXPECT_EQ(::fchmod(f.fd, mode), 0);
        return name;
    }
    // The median time of fn, in milliseconds.
    template <class Fn>
    static double median_ms(Fn fn, int rounds = 7) {
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            fn();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    double pin_ms(const std::string& name, std::optional<uid_t> to) {
        struct stat seen {};
        EXPECT_EQ(::fstatat(dir.fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW), 0);
        return median_ms([&] { EXPECT_TRUE(C::pin_checked(dir.fd, name.c_str(), seen, O_PATH, nullptr, to)) << name; });
    }
};

}  // namespace

TEST_F(Listed, NoPinWaitsForTheListings) {
    const std::string mine = made("mine.log", 1234, 0666), theirs = made("theirs.log", 77, 0666);
    const std::string private_log = made("private.log", 77, 0600);
    const double rename = median_ms([&] { ::renameat(dir.fd, mine.c_str(), dir.fd, mine.c_str()); });
    ASSERT_GT(rename, 2.0) << "the listing does not hold the folder's lock here";
    // the user's own file, and one nobody else may write: no watch
    EXPECT_LT(pin_ms(mine, 1234), rename / 5);
    EXPECT_LT(pin_ms(private_log, 1234), rename / 5);
    EXPECT_LT(pin_ms(private_log, C::TO_NOBODY), rename / 5);
    // another user's file open to others, nothing told of the new owner, or
    // hard links unprotected: watched, and still no wait for a listing
    EXPECT_LT(pin_ms(theirs, 1234), rename / 5);
    EXPECT_LT(pin_ms(mine, std::nullopt), rename / 5);
    C::pin_testing::pretend(0, false);
    const double unprotected = pin_ms(mine, 1234);
    C::pin_testing::pretend(-2, false);
    EXPECT_LT(unprotected, rename / 5);
}

// read_capped: the bound is fixed before reading; a bigger file, however
// sparse, is refused without being read.
TEST(ReadCapped, WithinAtAndOverTheBound) {
    char tmpl[] = "/tmp/qm-capped-XXXXXX";
    C::Fd f(::mkstemp(tmpl));
    ASSERT_TRUE(f);
    ::unlink(tmpl);
    std::string out = "left over";
    ASSERT_EQ(C::read_capped(f.fd, 16, out), C::ReadCapped::read);
    EXPECT_EQ(out, "");
    ASSERT_EQ(::pwrite(f.fd, "0123456789abcdef", 16, 0), 16);
    ASSERT_EQ(C::read_capped(f.fd, 16, out), C::ReadCapped::read);
    EXPECT_EQ(out, "0123456789abcdef");
    ASSERT_EQ(::lseek(f.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(C::read_capped(f.fd, 15, out), C::ReadCapped::too_big);
    EXPECT_EQ(out, "");
    ASSERT_EQ(::ftruncate(f.fd, 1LL << 40), 0);   // a sparse terabyte
    ASSERT_EQ(::lseek(f.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(C::read_capped(f.fd, 1 << 20, out), C::ReadCapped::too_big);
    EXPECT_LT(out.capacity(), 1u << 21);
}

TEST(ReadCapped, AReadErrorIsFailed) {
    C::Fd d(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));   // read(2) of a folder: EISDIR
    ASSERT_TRUE(d);
    std::string out;
    EXPECT_EQ(C::read_capped(d.fd, 1 << 20, out), C::ReadCapped::failed);
    EXPECT_EQ(errno, EISDIR);
}

// walk_tree with helper threads: on a tree large enough that they start,
// every entry is seen exactly once, a folder before anything inside it, and
// links are never entered; the first exception of `entry` ends the walk and
// reaches the caller.
namespace {

struct BigTree : ::testing::Test {
    std::string top;
    ino_t open_top_ino = 0;
    void SetUp() override {
        char tmpl[] = "/tmp/qm-walk-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top = tmpl;
        for (int a = 0; a < 40; ++a) {
            const std::string d = top + "/" + std::to_string(a);
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((d + "/deep").c_str(), 0700), 0);
            for (int i = 0; i < 150; ++i) {
                const std::string f = d + (i % 2 ? "/deep/" : "/") + std::to_string(i);
                C::Fd fd(::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
                ASSERT_TRUE(fd);
            }
            ASSERT_EQ(::symlink("/etc", (d + "/deep/etc").c_str()), 0);
        }
    }
    void TearDown() override {
        if (!top.empty()) C::remove_tree(top);
    }
    C::Fd open_top() { return C::Fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
};

}  // namespace

TEST_F(BigTree, EveryEntryOnceWhateverTheHelpers) {
    auto walk = [&](unsigned helpers) {
        std::mutex mu;
        std::map<std::pair<dev_t, ino_t>, int> seen;
        std::set<ino_t> dirs_seen;
        bool order_ok = true;
        C::walk_tree(
            open_top(),
            [&](int dirfd, const char*, const struct stat& st) {
                struct stat parent;
                ASSERT_EQ(::fstat(dirfd, &parent), 0);
                std::lock_guard<std::mutex> l(mu);
                ++seen[{st.st_dev, st.st_ino}];
                if (S_ISDIR(st.st_mode)) dirs_seen.insert(st.st_ino);
                // the folder listed was itself seen first (or is the top)
                if (parent.st_ino != open_top_ino && !dirs_seen.count(parent.st_ino)) order_ok = false;
            },
            helpers);
        EXPECT_TRUE(order_ok) << helpers;
        return seen;
    };
    struct stat t;
    ASSERT_EQ(::stat(top.c_str(), &t), 0);
    open_top_ino = t.st_ino;
    const auto alone = walk(0);
    EXPECT_EQ(alone.size(), 40u * (1 + 1 + 150 + 1));   // folder, deep, files, the link
    for (const auto& kv : alone) EXPECT_EQ(kv.second, 1);
    EXPECT_EQ(walk(3), alone);
    EXPECT_EQ(walk(7), alone);
}

TEST_F(BigTree, TheFirstExceptionStopsTheWalk) {
    std::atomic<int> calls{0};
    EXPECT_THROW(C::walk_tree(
                     open_top(),
                     [&](int, const char*, const struct stat&) {
                         if (++calls == 5000) throw std::runtime_error("stop");
                     },
                     3),
                 std::runtime_error);
    EXPECT_LT(calls.load(), 40 * 153);
}

namespace {

// A tree moved into another by move_into: by renames, nothing deleted.
struct Moved : Owned {
    void mk(const std::string& rel) { ASSERT_EQ(::mkdirat(dir.fd, rel.c_str(), 0755), 0) << rel; }
    void put(const std::string& rel, const std::string& text) {
        C::Fd f(::openat(dir.fd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
        ASSERT_TRUE(f) << rel;
        C::write_all(f.fd, text, rel);
    }
    std::string get(const std::string& rel) { return C::read_file(top + "/" + rel); }
    // Names in folder rel beginning with prefix.
    std::vector<std::string> named(const std::string& rel, const std::string& prefix) {
        std::vector<std::string> out;
        C::Fd d = C::open_dir_at(dir.fd, rel.c_str());
        std::vector<char> buf(1 << 16);
        C::list_dir(d.fd, buf, [&](const C::Dirent64& e) {
            if (std::string(e.d_name).rfind(prefix, 0) == 0) out.push_back(e.d_name);
        });
        std::sort(out.begin(), out.end());
        return out;
    }
    // What move_into said it kept beside a taken name, relative to dst.
    std::vector<std::string> kept;
    void move() {
        C::Fd into = C::open_dir_at(dir.fd, "dst");
        ASSERT_TRUE(into);
        kept.clear();
        C::move_into(dir.fd, "src", into.fd, "storage", top + "/src", &kept);
        std::sort(kept.begin(), kept.end());
        EXPECT_FALSE(C::exists(top + "/src"));
    }
};

}  // namespace

TEST_F(Moved, WholeWhereFreeMergedWhereBothAreFolders) {
    mk("src"); mk("src/logs"); mk("src/new"); put("src/logs/b.log", "b"); put("src/new/n", "n");
    mk("dst"); mk("dst/storage"); mk("dst/storage/logs"); put("dst/storage/logs/a.log", "a");
    const ino_t new_ino = st("src/new").st_ino;
    move();
    EXPECT_EQ(get("dst/storage/logs/a.log"), "a");
    EXPECT_EQ(get("dst/storage/logs/b.log"), "b");
    EXPECT_EQ(st("dst/storage/new").st_ino, new_ino);   // moved whole
    EXPECT_EQ(st("dst/storage/logs/b.log").st_mode & 07777, 0640u);
    EXPECT_TRUE(kept.empty());
    // a storage that is free moves whole
    mk("src"); put("src/x", "x");
    ASSERT_EQ(::renameat(dir.fd, "dst/storage", dir.fd, "old-storage"), 0);
    move();
    EXPECT_EQ(get("dst/storage/x"), "x");
}

TEST_F(Moved, TakenNamesKeptBesideLinksAndFifosMovedThemselves) {
    mk("src"); mk("dst"); mk("dst/storage"); mk("elsewhere");
    put("src/laravel.log", "new line");
    put("dst/storage/laravel.log", "old lines");
    mk("src/logs"); put("src/logs/f", "f");
    ASSERT_EQ(::symlinkat((top + "/elsewhere").c_str(), dir.fd, "dst/storage/logs"), 0);   // planted
    ASSERT_EQ(::symlinkat((top + "/elsewhere").c_str(), dir.fd, "src/link"), 0);
    ASSERT_EQ(::mkfifoat(dir.fd, "src/pipe", 0600), 0);
    move();
    EXPECT_EQ(get("dst/storage/laravel.log"), "old lines");
    auto log = named("dst/storage", "laravel.log.kept-");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(get("dst/storage/" + log[0]), "new line");
    // the folder went beside the link, never through it
    EXPECT_TRUE(named("elsewhere", "").empty());
    auto logs = named("dst/storage", "logs.kept-");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(get("dst/storage/" + logs[0] + "/f"), "f");
    EXPECT_EQ(kept, (std::vector<std::string>{"storage/" + log[0], "storage/" + logs[0]}));
    EXPECT_TRUE(S_ISLNK(st("dst/storage/link").st_mode));
    EXPECT_TRUE(S_ISFIFO(st("dst/storage/pipe").st_mode));
}

TEST_F(Moved, DeeperThanItDescendsKeptWhole) {
    std::string s = "src", d = "dst/storage";
    mk("src"); mk("dst"); mk(d);
    for (int i = 0; i < C::MERGE_DEPTH + 20; ++i) {
        s += "/d"; d += "/d";
        mk(s); mk(d);
    }
    put(s + "/bottom", "deep");
    move();
    // MERGE_DEPTH folders down the rest sits beside its namesake
    std::string at = "dst/storage";
    for (int i = 0; i < C::MERGE_DEPTH - 1; ++i) at += "/d";
    auto deep = named(at, "d.kept-");
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(kept, std::vector<std::string>{at.substr(4) + "/" + deep[0]});
    std::string rest = at + "/" + deep[0];
    for (int i = C::MERGE_DEPTH; i < C::MERGE_DEPTH + 20; ++i) rest += "/d";
    EXPECT_EQ(get(rest + "/bottom"), "deep");
}

// A taken name too long for its kept suffix: cut to fit (at a character
// boundary when it is UTF-8, else at the byte), kept aside like the others,
// and none of the 100 files beside it stays behind.
TEST_F(Moved, LongTakenNamesCutToFitAndSiblingsAllMove) {
    const std::string e_acute = "\xc3\xa9";
    const struct {
        std::string name;
        size_t stem;   // bytes of the name before ".kept-"
    } cases[] = {
        {std::string(250, 'a'), 243},
        {std::string(242, 'b') + e_acute + "bbbbbb", 242},   // the cut would split the two bytes of é
        {std::string(242, 'c') + "\xff\xfe" + "cccc", 243},    // not UTF-8: cut at the byte
        {std::string(243, 'd'), 243},                         // fits as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(240));
        mk("src"); mk("dst"); mk("dst/storage");
        for (int i = 0; i < 100; ++i) put("src/f" + std::to_string(i), std::to_string(i));
        put("src/" + c.name, "new");
        put("dst/storage/" + c.name, "old");
        move();
        for (int i = 0; i < 100; ++i) EXPECT_EQ(get("dst/storage/f" + std::to_string(i)), std::to_string(i));
        EXPECT_EQ(get("dst/storage/" + c.name), "old");
        auto k = named("dst/storage", c.name.substr(0, c.stem) + ".kept-");
        ASSERT_EQ(k.size(), 1u);
        EXPECT_EQ(k[0].size(), c.stem + 12);
        EXPECT_EQ(get("dst/storage/" + k[0]), "new");
        EXPECT_EQ(kept, std::vector<std::string>{"storage/" + k[0]});
        ASSERT_TRUE(C::remove_tree(top + "/dst"));
    }
}

// An entry whose rename fails (flagged immutable) stays with its folders;
// every sibling moves, and the error names that entry.
TEST_F(Moved, OneStuckEntryStopsNoneOfItsSiblings) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to flag a file";
    mk("src"); mk("src/logs"); mk("dst"); mk("dst/storage"); mk("dst/storage/logs");
    for (int i = 0; i < 20; ++i) put("src/logs/l" + std::to_string(i), "l");
    put("src/logs/stuck.log", "s");
    put("src/z", "z");
    C::Fd f(::openat(dir.fd, "src/logs/stuck.log", O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(f.fd, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(f.fd, FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable flag here";
    C::Fd into = C::open_dir_at(dir.fd, "dst");
    std::string what;
    try {
        C::move_into(dir.fd, "src", into.fd, "storage", top + "/src", &kept);
    } catch (const qm::OsError& e) {
        what = e.what();
    }
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(f.fd, FS_IOC_SETFLAGS, &flags);
    EXPECT_NE(what.find("'" + top + "/src/logs/stuck.log'"), std::string::npos) << what;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(get("dst/storage/logs/l" + std::to_string(i)), "l");
    EXPECT_EQ(get("dst/storage/z"), "z");
    EXPECT_EQ(named("src", ""), std::vector<std::string>{"logs"});
    EXPECT_EQ(named("src/logs", ""), std::vector<std::string>{"stuck.log"});
}

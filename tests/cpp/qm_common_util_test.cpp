// dir_size against a tree that changes under it: a folder swapped for a link
// to a huge tree elsewhere while the walk runs never leads it there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "qm_common/util.hpp"

namespace C = qm::common;

namespace {

std::string temp_dir() {
    char tmpl[] = "/tmp/qm-util-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    return d;
}

void put(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: the size costs no space
    ::close(fd);
}

}  // namespace

TEST(DirSize, FolderSwappedForALinkMidWalkIsNotFollowed) {
    const std::string root = temp_dir();
    const std::string top = root + "/top", outside = root + "/outside";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
    put(top + "/sub/a", 10);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    const off_t huge = off_t(1) << 40;
    put(outside + "/huge", huge);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/spare").c_str()), 0);

    // top/sub is by turns the real folder and a link to `outside`.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load(std::memory_order_relaxed))
            ::renameat2(AT_FDCWD, (top + "/sub").c_str(), AT_FDCWD, (root + "/spare").c_str(), RENAME_EXCHANGE);
    });
    long long worst = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
        long long n = C::dir_size(top);
        if (n > worst) worst = n;
        if (worst >= huge) break;
    }
    stop = true;
    swapper.join();
    EXPECT_LT(worst, huge);
    // Still sized right when nothing moves: the file, or nothing for a link to a folder.
    long long now = C::dir_size(top);
    EXPECT_TRUE(now == 10 || now == 0) << now;
    std::system(("rm -rf '" + root + "'").c_str());
}

TEST(RandomToken, UrlSafeBase64WithoutPadding) {
    for (std::size_t n : {0, 1, 2, 3, 14, 32}) {
        const std::string t = C::random_urlsafe(n);
        EXPECT_EQ(t.size(), (4 * n + 2) / 3) << n;
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos) << t;
    }
    EXPECT_NE(C::random_urlsafe(14), C::random_urlsafe(14));
}

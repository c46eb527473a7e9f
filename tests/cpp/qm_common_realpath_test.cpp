// Resolving a path the way os.path.realpath does when the target may not
// exist yet (a .env link into a shared folder still to be filled), and the
// fresh-name replace that writes beside it. Checked on a small tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "qm_common/fs.hpp"
#include "qm_common/safe_fs.hpp"

namespace C = qm::common;

namespace {

struct Tree : ::testing::Test {
    std::string top;
    void SetUp() override {
        char tmpl[] = "/tmp/qm-realpath-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        char buf[4096];
        ASSERT_NE(::realpath(tmpl, buf), nullptr);
        top = buf;
        ::mkdir((top + "/site").c_str(), 0755);
        ::mkdir((top + "/site/shared").c_str(), 0755);
        ::mkdir((top + "/site/releases").c_str(), 0755);
        ::mkdir((top + "/site/releases/1").c_str(), 0755);
        ::symlink("../../shared/.env", (top + "/site/releases/1/.env").c_str());
        ::symlink("releases/1", (top + "/site/current").c_str());
        ::symlink("loop", (top + "/site/loop").c_str());
        ::symlink((top + "/site/shared").c_str(), (top + "/site/abs").c_str());
    }
    void TearDown() override { std::system(("rm -rf '" + top + "'").c_str()); }
};

}  // namespace

TEST_F(Tree, ResolvesLikeTheInterpreter) {
    const std::string s = top + "/site";
    const std::pair<std::string, std::string> cases[] = {
        {s + "/current/.env", s + "/shared/.env"},          // dangling at the end: the path it points to
        {s + "/current/", s + "/releases/1"},
        {s + "/current/../current/./.env", s + "/releases/current/.env"},   // ".." after the link
        {s + "/abs/x/../y", s + "/shared/y"},                // missing parts keep folding
        {s + "/nope/a/b", s + "/nope/a/b"},
        {s + "/loop/x", s + "/loop/x"},                      // a loop stays as written
        {s + "//shared///.env", s + "/shared/.env"},
        {"/", "/"},
        {"/..", "/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(C::real_path_loose(in), want) << in;
}

TEST_F(Tree, ReplaceAtNeverWritesThroughLinks) {
    const std::string shared = top + "/site/shared";
    std::ofstream(top + "/outside") << "keep\n";
    ::symlink((top + "/outside").c_str(), (shared + "/.env").c_str());
    ::symlink((top + "/outside").c_str(), (shared + "/.env.tmp").c_str());
    C::Fd dir = C::open_resolved_dir(shared);
    ASSERT_TRUE(dir);
    C::replace_at(dir.fd, shared, ".env", "A=1\n", 0640, std::nullopt, ".tmp");
    EXPECT_EQ(C::read_file(top + "/outside"), "keep\n");
    EXPECT_EQ(C::read_file(shared + "/.env"), "A=1\n");
    struct stat st;
    ASSERT_EQ(::lstat((shared + "/.env").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(::lstat((shared + "/.env.tmp").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    // A failed rename (a folder in the way) leaves no temporary file behind.
    ::mkdir((shared + "/dir").c_str(), 0755);
    EXPECT_THROW(C::replace_at(dir.fd, shared, "dir", "x", 0600, std::nullopt, ".tmp"), qm::OsError);
    int n = 0;
    for (const char* name : {".env", ".env.tmp", "dir"}) n += ::access((shared + "/" + name).c_str(), F_OK) == 0;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::system(("test $(ls -A '" + shared + "' | wc -l) -eq 3").c_str()), 0);
}

TEST_F(Tree, CreateAtRefusesAnythingInPlace) {
    const std::string shared = top + "/site/shared";
    C::Fd dir = C::open_resolved_dir(shared);
    ::symlink((top + "/nowhere").c_str(), (shared + "/v.env").c_str());
    EXPECT_THROW(C::create_at(dir.fd, shared, "v.env", "x", 0600), qm::OsError);
    EXPECT_NE(::access((top + "/nowhere").c_str(), F_OK), 0);
    C::create_at(dir.fd, shared, "w.env", "old", 0600);
    EXPECT_EQ(C::read_file(shared + "/w.env"), "old");
}

// What /proc tells of a process: its group, session and start time, also
// when its command name holds the characters that the stat line is written
// with; and the table of the groups a stop signal's handler ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "qm_jobs/stop.hpp"

namespace J = qm::jobs;

namespace {

// A child in a group of its own named name, stopped at pause() until killed.
pid_t child_named(const char* name) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, name);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) pid = -1;
    ::close(ready[0]);
    return pid;
}

}  // namespace

TEST(ProcStat, GroupAndStartWhateverTheName) {
    J::ProcStat me;
    ASSERT_TRUE(J::proc_stat(::getpid(), me));
    EXPECT_EQ(me.pgrp, (long)::getpgrp());
    EXPECT_EQ(me.session, (long)::getsid(0));
    for (const char* name : {"plain", "a) 1 2 (b", ") ) )", "x\ny z", "-1 -2 -3"}) {
        pid_t pid = child_named(name);
        ASSERT_GT(pid, 0);
        J::ProcStat ps;
        EXPECT_TRUE(J::proc_stat(pid, ps)) << name;
        EXPECT_EQ(ps.pgrp, (long)pid) << name;
        EXPECT_NE(ps.state, 'Z') << name;
        EXPECT_GE(ps.start, me.start) << name;   // clock ticks after boot: later than the test's own start
        J::ProcStat again;
        EXPECT_TRUE(J::proc_stat(pid, again));
        EXPECT_EQ(again.start, ps.start) << name;   // a process keeps its start
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        EXPECT_FALSE(J::proc_stat(pid, ps)) << name;   // gone
    }
    J::ProcStat none;
    for (pid_t p : {0, -1, -::getpid()}) EXPECT_FALSE(J::proc_stat(p, none)) << p;
}

TEST(WatchedGroup, PlacesTakenSetAndGivenBack) {
    pid_t seen[qm::common::WATCHED_MOST];
    {
        std::vector<std::unique_ptr<qm::common::WatchedGroup>> all;
        for (int i = 0; i < qm::common::WATCHED_MOST; ++i) {
            all.push_back(std::make_unique<qm::common::WatchedGroup>());
            ASSERT_TRUE(*all.back()) << i;
        }
        EXPECT_FALSE(qm::common::WatchedGroup());   // none free
        EXPECT_EQ(qm::common::watched_groups(seen, qm::common::WATCHED_MOST), 0);   // taken, none started
        all[3]->set(1234);
        all[7]->set(99);
        all[7]->set(0);   // its start failed
        EXPECT_EQ(qm::common::watched_groups(seen, qm::common::WATCHED_MOST), 1);
        EXPECT_EQ(seen[0], 1234);
    }
    EXPECT_EQ(qm::common::watched_groups(seen, qm::common::WATCHED_MOST), 0);
    EXPECT_TRUE(qm::common::WatchedGroup());   // given back
}

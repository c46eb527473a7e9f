// What /proc tells of a process: its group and start time, also when its
// command name holds the characters that the stat line is written with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

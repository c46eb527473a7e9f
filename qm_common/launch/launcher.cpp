// qm-launch: the last step before a site user's program starts. The runner
// (process.cpp) execs it as root from a vfork child; it gives up the terminal
// when asked, takes the site user's identity, joins a session keyring of its
// own and execs the program. The identity change happens here, in a process
// image of its own, so it never marks the caller's memory (which a vfork child
// shares) as not dumpable.
//
// Free-standing: no C library, raw system calls, its own entry point. It
// starts in a few pages (a C library's start-up would cost more than the
// program it launches), and no loader or library reads an environment while
// it is root: it is started with an empty one. The program's environment
// comes in a memory file (env-fd), never on the command line, which every
// user can read: n+1 eight-byte slots holding the offsets of the n strings
// from the file's start and a 0, then the NUL-ended strings.
//
// argv: report-fd env-fd uid gid umask flags ngroups group... [cwd] program arg...
//   flags: 't' give up the controlling terminal, 'c' a working folder follows,
//   'g' set the groups, 'm' set the umask.
// A failure before the program starts writes {errno, stage} to report-fd and
// exits 127; the stages are process.cpp's: 1 working folder, 2 exec, 3 identity.
// Arguments not of that form get the usage on stderr and exit 2.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>

namespace {

long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
    long ret;
    register long r10 asm("r10") = d;
    register long r8 asm("r8") = e;
    register long r9 asm("r9") = f;
    asm volatile("syscall"
                 : "=a"(ret)
                 : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    register long x4 asm("x4") = e;
    register long x5 asm("x5") = f;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else
#error "qm-launch: no system call stub for this architecture"
#endif
}

int report_fd = -1;

[[noreturn]] void leave(int code) {
    for (;;) sys(SYS_exit_group, code);
}

// err: a negative system call result.
[[noreturn]] void fail(long err, int stage) {
    int msg[2] = {(int)-err, stage};
    if (report_fd >= 0) sys(SYS_write, report_fd, (long)msg, sizeof msg);
    leave(127);
}

[[noreturn]] void bad_call() { fail(-EINVAL, 3); }

unsigned long number(const char* s) {
    if (!s || !*s) bad_call();
    unsigned long v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9' || v > (~0UL - 9) / 10) bad_call();
        v = v * 10 + (unsigned long)(*s - '0');
    }
    return v;
}

bool has(const char* flags, char f) {
    for (; *flags; ++flags)
        if (*flags == f) return true;
    return false;
}

// The environment in the memory file fd, mapped privately: its offsets
// become the pointers of the envp it returns. Read while still root.
char** environment(long fd) {
    long size = sys(SYS_lseek, fd, 0, 2 /* SEEK_END */);
    if (size < 8) bad_call();
    long base = sys(SYS_mmap, 0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (base < 0) fail(base, 3);
    sys(SYS_close, fd);
    auto* slot = reinterpret_cast<unsigned long*>(base);
    const char* bytes = reinterpret_cast<const char*>(base);
    const unsigned long end = (unsigned long)size;
    for (unsigned long i = 0;; ++i) {
        if ((i + 1) * 8 > end) bad_call();
        unsigned long at = slot[i];
        if (at == 0) break;
        // Each string lies after the slots and ends inside the file.
        unsigned long e = at;
        if (at < (i + 1) * 8) bad_call();
        while (e < end && bytes[e]) ++e;
        if (e >= end) bad_call();
        slot[i] = (unsigned long)base + at;
    }
    return reinterpret_cast<char**>(base);
}

bool digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// Whether argv has the runner's form up to the groups: numbers where numbers
// go, and flags as "-" and letters of "tcgm".
bool runner_call(long argc, char** argv) {
    if (argc < 9) return false;
    static const int numeric[] = {1, 2, 3, 4, 5, 7};
    for (int k : numeric)
        if (!digits(argv[k])) return false;
    if (argv[6][0] != '-') return false;
    for (const char* f = argv[6] + 1; *f; ++f)
        if (*f != 't' && *f != 'c' && *f != 'g' && *f != 'm') return false;
    return true;
}

// Someone running it by hand (--help, a typo): there is no report-fd to
// answer on, so say how it is called.
[[noreturn]] void usage() {
    static const char text[] =
        "usage: qm-launch report-fd env-fd uid gid umask -[tcgm] ngroups group... [cwd] program arg...\n"
        "  (the plugin's runner starts it as root; it is not run by hand)\n";
    sys(SYS_write, 2, (long)text, sizeof text - 1);
    leave(2);
}

}  // namespace

extern "C" [[noreturn]] __attribute__((used)) void launcher_main(long* sp) {
    long argc = sp[0];
    char** argv = reinterpret_cast<char**>(sp + 1);
    if (!runner_call(argc, argv)) usage();
    report_fd = (int)number(argv[1]);
    sys(SYS_fcntl, report_fd, F_SETFD, FD_CLOEXEC);  // an exec that works closes it
    const long env_fd = (long)number(argv[2]);
    unsigned long uid = number(argv[3]);
    unsigned long gid = number(argv[4]);
    unsigned long mask = number(argv[5]);
    const char* flags = argv[6];
    unsigned long ngroups = number(argv[7]);
    long i = 8;
    if (ngroups > 65536 || (unsigned long)(argc - i) < ngroups) bad_call();
    unsigned int groups[ngroups ? ngroups : 1];  // gid_t
    for (unsigned long g = 0; g < ngroups; ++g) groups[g] = (unsigned int)number(argv[i++]);
    const char* cwd = nullptr;
    if (has(flags, 'c')) {
        if (i >= argc) bad_call();
        cwd = argv[i++];
    }
    if (i + 1 > argc) bad_call();
    const char* prog = argv[i++];
    char** env = environment(env_fd);
    char** args = argv + i;  // the rest, ended by argv's own null

    long r;
    if (has(flags, 't')) {
        // Off the caller's terminal: the program can neither read it nor push
        // keystrokes into it (TIOCSTI needs it as the controlling terminal).
        long tty = sys(SYS_openat, AT_FDCWD, (long)"/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (tty >= 0) {
            sys(SYS_ioctl, tty, TIOCNOTTY);
            sys(SYS_close, tty);
        }
    }
    if (has(flags, 'g') && (r = sys(SYS_setgroups, (long)ngroups, (long)groups)) < 0) fail(r, 3);
    if ((r = sys(SYS_setgid, (long)gid)) < 0) fail(r, 3);
    if ((r = sys(SYS_setuid, (long)uid)) < 0) fail(r, 3);
    // A new anonymous session keyring, owned by the user: root's session keys
    // are out of reach. Without keyrings at all (ENOSYS, or a filter that
    // refuses the call) there is nothing to reach either.
    r = sys(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, 0);
    if (r < 0 && r != -ENOSYS && r != -EPERM && r != -EACCES) fail(r, 3);
    if (has(flags, 'm')) sys(SYS_umask, (long)mask);
    if (cwd && (r = sys(SYS_chdir, (long)cwd)) < 0) fail(r, 1);
    r = sys(SYS_execve, (long)prog, (long)args, (long)env);
    fail(r, 2);
}

// The kernel enters here with argc, argv and the environment on the stack.
#if defined(__x86_64__)
asm(".text\n.globl _start\n_start:\n"
    "  xor %rbp, %rbp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call launcher_main\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n.globl _start\n_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  and sp, x0, #-16\n"
    "  bl launcher_main\n");
#endif

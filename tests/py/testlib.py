"""Shared set-up of the Python suites: a fresh test root for this process.

Import this before any qm_* module: the modules read QUILLMOOR_ROOT once, when
they load. The root holds the sandbox panel; tests/fixtures/bin goes first on
PATH with the stand-ins for programs that cannot run here (systemctl, ...).
"""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("QM_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(SRC, "tests", "fixtures")
FIXTURE_BIN = os.path.join(FIXTURES, "bin")

ROOT = tempfile.mkdtemp(prefix="qm-root-")
os.environ["QUILLMOOR_ROOT"] = ROOT
os.environ["PATH"] = FIXTURE_BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
if FIXTURES not in sys.path:
    sys.path.insert(0, FIXTURES)


# Under `make sanitize` single tests that cannot run there are skipped, with
# the reason tests/sanitize-skip gives ("test <suite.Class.method> <why>").
if os.environ.get("QM_SANITIZE"):
    import unittest

    _SKIPS = {}
    with open(os.path.join(SRC, "tests", "sanitize-skip")) as _f:
        for _line in _f:
            _words = _line.split("#", 1)[0].split(None, 2)
            if len(_words) == 3 and _words[0] == "test":
                _SKIPS[_words[1]] = _words[2].strip()
    _run = unittest.TestCase.run

    def _run_unless_skipped(self, result=None):
        why = _SKIPS.get(self.id())
        if why is None:
            return _run(self, result)
        result.startTest(self)
        result.addSkip(self, "under the sanitizers: " + why)
        result.stopTest(self)
        return result

    unittest.TestCase.run = _run_unless_skipped

    # The sanitizer's runtime is loaded where sanitized modules are: in this
    # interpreter, which has it already, and in the interpreters it starts.
    # Every other program (nginx, PHP, chattr, git) runs as it does outside
    # the sanitizers, and what the modules start inherits no runtime either
    # (the panel's interpreter, PY, is a script that puts it back).
    _RUNTIME = [p for p in os.environ.get("QM_SANITIZER_PRELOAD", "").split(":") if p]
    _EXE = os.path.realpath(sys.executable)
    _popen_init = subprocess.Popen.__init__

    def _preload(env, keep):
        rest = [p for p in env.get("LD_PRELOAD", "").split(":") if p and p not in _RUNTIME]
        env = dict(env, LD_PRELOAD=":".join((_RUNTIME if keep else []) + rest))
        if not env["LD_PRELOAD"]:
            del env["LD_PRELOAD"]
        return env

    def _runs_interpreter(args):
        words = [args] if isinstance(args, (str, bytes)) else list(args)
        for w in words:
            for part in os.fsdecode(w).split():
                if os.path.basename(part).startswith("python") or ("/" in part and os.path.realpath(part) == _EXE):
                    return True
        return False

    def _popen_sanitized(self, args, *a, **kw):
        env = os.environ if kw.get("env") is None else kw["env"]
        kw["env"] = _preload(env, _runs_interpreter(args))
        _popen_init(self, args, *a, **kw)

    _rest = _preload(os.environ, False).get("LD_PRELOAD")
    if _rest:
        os.environ["LD_PRELOAD"] = _rest
    else:
        os.environ.pop("LD_PRELOAD", None)
    subprocess.Popen.__init__ = _popen_sanitized


def interpreter_env(env=None):
    """env (this process's by default) as an interpreter a test starts
    itself, not through subprocess, needs it: under make sanitize, with the
    sanitizer's runtime preloaded."""
    env = dict(os.environ if env is None else env)
    if os.environ.get("QM_SANITIZE"):
        env = _preload(env, True)
    return env


@atexit.register
def _cleanup():
    try:
        shutil.rmtree(ROOT, ignore_errors=True)
    except RecursionError:
        pass
    if os.path.lexists(ROOT):
        # the panel's immutable .user.ini files, or a tree deeper than the
        # interpreter's recursion limit
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["chattr", "-R", "-f", "-i", ROOT], **quiet)
        subprocess.run(["rm", "-rf", "--one-file-system", ROOT], **quiet)


def rooted(path):
    """A documented absolute path inside this test root."""
    return ROOT + path


def python(code, *args, env=None, timeout=120, check=True):
    """Runs code in a fresh interpreter of the same kind, sharing this root."""
    e = dict(os.environ)
    if env:
        e.update(env)
    p = subprocess.run([sys.executable, "-c", code] + list(args), env=e, timeout=timeout,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if check and p.returncode != 0:
        raise AssertionError("child failed (%d): %s" % (p.returncode, p.stderr))
    return p


_PEAK = r"""
import json, resource, sys
def kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
CAP_MIB = int(sys.argv[1])
exec(sys.argv[2])
# a weak build fails here instead of eating the machine
resource.setrlimit(resource.RLIMIT_AS, ((kib("VmSize") + (CAP_MIB << 10)) << 10, resource.getrlimit(resource.RLIMIT_AS)[1]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # the peak starts again from now
before = kib("VmHWM")
result = eval(sys.argv[3])
print(json.dumps([result, (kib("VmHWM") - before) >> 10]))
"""


def peak_growth(setup, expr, cap_mib=1024, timeout=60):
    """Runs setup, then evaluates expr in a fresh interpreter (the process
    doing root's work) with its address space capped cap_mib above what it
    holds; (expr's JSON-shaped value, how many MiB its peak resident memory,
    VmHWM of /proc, grew by)."""
    p = python(_PEAK, str(cap_mib), setup, expr, timeout=timeout)
    value, grew = json.loads(p.stdout.strip().splitlines()[-1])
    return value, grew


def popen(code, *args, env=None):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.Popen([sys.executable, "-c", code] + list(args), env=e,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


def hold_lock(name, seconds=120):
    """Another process holding the named lock of qm_common for seconds (or
    until killed); the process."""
    holder = popen("import time, qm_common as C\n"
                   "with C.lock(%r):\n"
                   "    print('held', flush=True)\n"
                   "    time.sleep(%r)\n" % (name, seconds))
    assert holder.stdout.readline().strip() == "held"
    return holder


def json_lines(procs, timeout=60):
    """What each process of popen printed, read as one JSON value, in order;
    a process that fails raises AssertionError with its error output."""
    out = []
    for pr in procs:
        text, errs = pr.communicate(timeout=timeout)
        if pr.returncode != 0:
            raise AssertionError("child failed (%d): %s" % (pr.returncode, errs))
        out.append(json.loads(text))
    return out


def open_fds():
    """This process's open descriptors, but for the few inotify instances the
    library keeps to watch folders while it changes entries there (lent out
    one at a time, so never more than the threads that pin at once)."""
    fds, watchers = [], 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue   # the listing's own descriptor, closed meanwhile
        if target == "anon_inode:inotify":
            watchers += 1
        else:
            fds.append(fd)
    assert watchers <= 8, "%d inotify instances open" % watchers
    return sorted(fds)


def write(path, data, mode=None):
    """Writes data to path (folders made); a link there is replaced, never
    written through (fixtures' files.write)."""
    import files
    return files.write(path, data, mode)


def read(path, binary=False):
    with open(path, "rb" if binary else "r") as f:
        return f.read()


def install_plugin():
    """Installs the plugin into this root as `make install` does (plugin/ and
    the built modules under test into PLUGIN/lib/python<X.Y>/) and makes the
    panel's interpreter PY a script running this interpreter, so job runners started by the
    modules run the installed job.py under the interpreter under test.
    Returns PLUGIN."""
    import qm_common
    build = os.path.dirname(os.path.dirname(os.path.abspath(qm_common.__file__)))
    subprocess.run([os.path.join(SRC, "scripts", "install-plugin"), build], check=True,
                   stdout=subprocess.DEVNULL, env=dict(os.environ, QUILLMOOR_ROOT=ROOT))
    if not os.path.lexists(qm_common.PY):
        import files
        files.wrapper(qm_common.PY, sys.executable)
    return qm_common.PLUGIN


SYSTEMD_UNITS = ROOT + "/run/systemd/system"   # where it is, systemd-run is used
SYSTEMD_RUN_LOG = ROOT + "/systemd-run.log"    # the systemd-run stand-in's calls


def upkeep_root(php=("83",), plugin=False):
    """What the upkeep's suites set up once: the real site users, who can
    reach the test root, the PHP CLI of each version in php, the work
    folders and the unit, cron and systemd folders a pass writes to, and,
    when plugin is true, the plugin installed (the alert sender a pass
    starts runs)."""
    import accounts
    import php as php_fixture
    import qm_common
    import qm_procs
    accounts.ensure()
    accounts.open_to_users(ROOT)
    for v in php:
        php_fixture.link_php(ROOT, v)
    qm_common.ensure_dirs()
    for d in (qm_common.UNIT_DIR, qm_procs.CRON_DIR, SYSTEMD_UNITS):
        os.makedirs(d, exist_ok=True)
    if plugin:
        install_plugin()


def upkeep_test(settings=None, gone=()):
    """What they set up before each test: the stand-in systemctl as new, a
    state of no app with these settings, no action log, no record of
    systemd-run calls and none of the files in gone; the systemd folder
    back should a test have removed it."""
    import qm_common
    import systemd
    systemd.reset()
    qm_common.write_json(qm_common.STATE_FILE, {"apps": {}, "settings": settings or {}})
    for f in (qm_common.LOG_FILE, SYSTEMD_RUN_LOG) + tuple(gone):
        if os.path.exists(f):
            os.unlink(f)
    os.makedirs(SYSTEMD_UNITS, exist_ok=True)


def entry_actions(p, site_id, actions, timeout=60):
    """The installed entry script called as the panel calls it (its
    interpreter, in the panel folder of panel.Panel p), with site_id as the
    request's one field: each action's reply, in order."""
    plugin = install_plugin()
    code = (
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import public, quillmoor_main\n"
        "plugin = quillmoor_main.quillmoor_main()\n"
        "get = public.dict_obj()\n"
        "get.site_id = sys.argv[2]\n"
        "for action in sys.argv[3:]:\n"
        "    print(json.dumps(getattr(plugin, action)(get)))\n"
    )
    env = dict(os.environ, PYTHONPATH=p.panel + "/class")
    out = subprocess.run([sys.executable, "-c", code, plugin, str(site_id)] + list(actions), cwd=p.panel, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("entry script failed: " + out.stderr)
    return [json.loads(line) for line in out.stdout.splitlines()]


def wait_job(jid, timeout=30):
    """Waits until the job's record is final ("done" or "failed"); the record."""
    import qm_jobs
    import time
    deadline = time.time() + timeout
    while True:
        rec = qm_jobs.get(jid)
        if rec and rec.get("status") in ("done", "failed"):
            return rec
        if time.time() > deadline:
            raise AssertionError("job %s did not end: %r" % (jid, rec))
        time.sleep(0.02)


def wait_for(pred, timeout=20):
    """Waits until pred() is true; AssertionError after timeout seconds."""
    import time
    deadline = time.time() + timeout
    while not pred():
        if time.time() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.02)


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command's name, its state first."""
    with open("/proc/%s/stat" % pid) as f:
        return f.read().rsplit(") ", 1)[1].split()


def _proc_stat(pid):
    """(state, pgid) of a process from /proc, or None when it is gone."""
    try:
        rest = _stat_fields(pid)
        return rest[0], int(rest[2])
    except (OSError, IndexError, ValueError):
        return None


def process_start(pid):
    """When the process started, in clock ticks after boot (field 22 of its
    /proc stat): what tells it from a later process with the same number."""
    return int(_stat_fields(pid)[19])


def process_gone(pid):
    """True when the process has ended (a zombie nobody reaped counts as ended)."""
    st = _proc_stat(pid)
    return st is None or st[0] == "Z"


def group_gone(pgid):
    """True when no living process is left in the process group."""
    for n in os.listdir("/proc"):
        if n.isdigit():
            st = _proc_stat(n)
            if st and st[1] == pgid and st[0] != "Z":
                return False
    return True


def session_gone(sid):
    """True when no living process is left in the session."""
    for n in os.listdir("/proc"):
        if n.isdigit():
            try:
                rest = _stat_fields(n)
            except (OSError, IndexError):
                continue
            if rest[0] != "Z" and int(rest[3]) == sid:
                return False
    return True


def living(match):
    """(pid, command name, ppid, pgid) of every living process for which
    match(that tuple) is true."""
    out = []
    for n in os.listdir("/proc"):
        if n.isdigit():
            try:
                with open("/proc/%s/stat" % n) as f:
                    head, rest = f.read().rsplit(") ", 1)
                fields = rest.split()
                p = (int(n), head.split(" (", 1)[1], int(fields[1]), int(fields[2]))
            except (OSError, IndexError, ValueError):
                continue
            if fields[0] != "Z" and match(p):
                out.append(p)
    return out


def running_script(path):
    """Pids of the living processes whose command line names path (an
    installed entry script)."""
    def names(p):
        try:
            return path.encode() in read("/proc/%d/cmdline" % p[0], True)
        except OSError:
            return False
    return [p[0] for p in living(names)]


def jobs_stay_queued():
    """Jobs go to the systemd-run stand-in, whose runner cannot start (no
    panel interpreter PY): every started job stays queued, alive for 120 s."""
    import qm_common
    os.makedirs(ROOT + "/run/systemd/system", exist_ok=True)
    if os.path.lexists(qm_common.PY):
        os.unlink(qm_common.PY)


def action_log():
    """The action log's text so far ("" before its first line)."""
    import qm_common
    try:
        return read(qm_common.LOG_FILE)
    except OSError:
        return ""


def managed_site(p, name, record=None):
    """A website of the stand-in panel p with an adopted app record in its
    folder, changed by record(rec) first when given; its site id as text."""
    import qm_apps
    import qm_common
    sid = str(p.add_site(name))
    site = qm_common.aa_site(sid)
    rec = qm_apps.new_record(site, site["path"], "adopt")
    if record:
        record(rec)
    qm_common.update_state(lambda st: st["apps"].__setitem__(sid, rec))
    return sid

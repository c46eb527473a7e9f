"""scripts/install-deps on a machine without Debian's web, database and
PHP-FPM servers: the panel server's form installs none of them; the tests'
form installs them and leaves none enabled at boot nor started, also when
apt-get fails part-way, and what was enabled before stays so.

The script runs as it is, in a mount namespace whose boot configuration
(/etc/systemd/system, the runlevel folders, deb-systemd-helper's state) and
/usr/sbin are copies inside the test root, with the real systemctl,
update-rc.d and deb-systemd-helper. Only apt-get and dpkg-query are stand-ins
(nothing is installed or removed on this machine): apt-get "installs" by
running what a service package's maintainer script runs, and asks
policy-rc.d for the start as invoke-rc.d does, starting nothing itself."""
import os
import shutil
import subprocess
import tempfile
import unittest

import testlib

SCRIPT = os.path.join(testlib.SRC, "scripts", "install-deps")
SERVERS = ("nginx-light", "mariadb-server", "php-fpm", "php-laravel-framework", "composer")
# package: the units it enables, "init:" its init script
SERVICES = {
    "nginx-light": ["nginx.service", "init:nginx"],
    "mariadb-server": ["mariadb.service", "init:mariadb"],
    "php-fpm": ["php8.2-fpm.service", "init:php8.2-fpm"],
    "php-cli": ["phpsessionclean.timer"],
}
UNITS = ["nginx.service", "mariadb.service", "php8.2-fpm.service", "phpsessionclean.timer"]

FAKE_DPKG_QUERY = r"""#!/bin/sh
# dpkg-query -W -f=... PKG: installed when listed in $T/installed
for p; do :; done
grep -qx "$p" "$T/installed" && { echo 'install ok installed'; exit 0; }
echo "dpkg-query: no packages found matching $p" >&2
exit 1
"""

# apt-get "unpacks" what it installs, then has dpkg configure it; like
# Debian's it refuses while an earlier dpkg run was cut short
FAKE_APT_GET = r"""#!/bin/bash
set -e
echo "$*" >>"$T/apt.log"
[ "$1" = install ] || exit 0
if [ -s "$T/unpacked" ]; then
  echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2
  exit 100
fi
# a dropped session: apt-get and dpkg go on
trap '' HUP
pkgs=()
for p; do
  case "$p" in -*|install) continue ;; esac
  echo "$p" >>"$T/unpacked"
  pkgs+=("$p")
done
dpkg --configure "${pkgs[@]}"
# a package whose configuring failed, after the others were set up
[ ! -e "$T/fail" ] || { echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >&2; exit 100; }
"""

# dpkg --configure: runs what a service package's maintainer script runs, and
# asks policy-rc.d for the start as invoke-rc.d does, starting nothing itself.
# With $T/signal ("SIG PKG") it sends SIG to its process group as it
# configures PKG; on TERM it finishes that package a moment later, after
# apt-get has ended, and leaves the rest unconfigured. "KILL PKG alone" kills
# install-deps alone (apt-get's parent): apt-get and dpkg go on to the end.
FAKE_DPKG = r"""#!/bin/bash
set -e
if [ "$1" = --audit ]; then
  [ ! -s "$T/unpacked" ] || echo "The following packages have been unpacked but not yet configured: $(cat "$T/unpacked")"
  exit 0
fi
[ "$1" = --configure ] || exit 2
shift
args="$*"
[ "$1" != -a ] || set -- $(cat "$T/unpacked")
exec 9>/var/lib/dpkg/lock
flock 9
echo "configure $args policy-rc.d:$([ -e /usr/sbin/policy-rc.d ] && echo yes || echo no)" >>"$T/dpkg.log"
cut=0
for p; do
  if [ -e "$T/signal" ] && [ "$(cut -d' ' -f2 "$T/signal")" = "$p" ]; then
    sig=$(cut -d' ' -f1 "$T/signal")
    alone=$(cut -d' ' -f3 "$T/signal")
    rm "$T/signal"
    trap 'cut=1' TERM
    if [ -n "$alone" ]; then
      kill -s "$sig" "$(ps -o ppid= $PPID | tr -d ' ')"
    else
      kill -s "$sig" -- -"$(ps -o pgid= $$ | tr -d ' ')"
    fi
    for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.1 || true; done
  fi
  for s in $(sed -n "s/^$p //p" "$T/services"); do
    case "$s" in
      init:*)
        n=${s#init:}
        update-rc.d "$n" defaults >/dev/null
        rc=0; /usr/sbin/policy-rc.d "$n" start || rc=$?
        [ $rc = 101 ] || echo "$n" >>"$T/started" ;;
      *)
        export DPKG_MAINTSCRIPT_PACKAGE=$p
        deb-systemd-helper unmask "$s" >/dev/null
        if deb-systemd-helper --quiet was-enabled "$s"; then deb-systemd-helper enable "$s" >/dev/null; fi
        rc=0; /usr/sbin/policy-rc.d "${s%.*}" start || rc=$?
        [ $rc = 101 ] || echo "$s" >>"$T/started" ;;
    esac
  done
  echo "$p" >>"$T/installed"
  grep -vx "$p" "$T/unpacked" >"$T/unpacked.new" || true
  mv "$T/unpacked.new" "$T/unpacked"
  [ $cut = 0 ] || exit 1
done
"""

# $1: the script's argument; $2: the units the machine has not installed;
# $3: those its admin enabled.
NAMESPACE = r"""set -euo pipefail
# the real systemctl, not the tests' stand-in, and never a running systemd's:
# that one would change the machine's own folders
export PATH="$T/bin:/usr/sbin:/usr/bin:/sbin:/bin" SYSTEMD_OFFLINE=1
[ ! -d /run/systemd/system ] || mount -t tmpfs none /run/systemd
# a rerun finds the machine as the last run left it
[ -e "$T/sbin" ] && first=0 || first=1
for d in /etc/systemd/system /etc/rc?.d /var/lib/systemd/deb-systemd-helper-enabled; do
  mkdir -p "$d" "$T/copy$d"
  [ $first = 0 ] || cp -a "$d/." "$T/copy$d/"
  mount --bind "$T/copy$d" "$d"
done
mkdir -p "$T/realsbin" "$T/sbin" "$T/dpkg" "$T/state"
mount --bind /usr/sbin "$T/realsbin"
mount --bind "$T/dpkg" /var/lib/dpkg
# the script's own record and lock (the folder it makes on a machine anyway)
mkdir -p /var/lib/quillmoor-deps
mount --bind "$T/state" /var/lib/quillmoor-deps
if [ $first = 1 ]; then
  for f in "$T"/realsbin/*; do
    [ "${f##*/}" = policy-rc.d ] || ln -s "$f" "$T/sbin/"
  done
  [ -e "$T/policy" ] && cp -p "$T/policy" "$T/sbin/policy-rc.d"
fi
mount --bind "$T/sbin" /usr/sbin
if [ $first = 1 ]; then
  # the packages not installed yet: no trace of their enablement
  for u in $2; do
    n=${u%.*}
    rm -f /etc/systemd/system/*.wants/$u /etc/rc?.d/[SK][0-9][0-9]$n \
      /var/lib/systemd/deb-systemd-helper-enabled/$u.dsh-also \
      /var/lib/systemd/deb-systemd-helper-enabled/*.wants/$u
  done
  for u in $3; do systemctl enable --quiet "$u" 2>/dev/null; done
fi
boot() { ls /etc/systemd/system/*.wants/ /etc/rc?.d/ >"$1"; }
boot "$T/boot.before"
# another run holding the lock for a moment
[ ! -e "$T/held" ] || { flock /var/lib/quillmoor-deps sleep 2 & sleep 0.5; }
# in a session of its own, as from a login: a signal may go to all of it
rc=0; setsid -w "$SCRIPT" $1 >"$T/out" 2>&1 </dev/null || rc=$?
# what a dpkg it left behind does meanwhile counts too
touch /var/lib/dpkg/lock
flock /var/lib/dpkg/lock true
boot "$T/boot.after"
for u in """ + " ".join(UNITS) + r"""; do
  echo "$u $(systemctl is-enabled "$u" 2>/dev/null || true)"
done >"$T/enabled"
rm -f "$T/policy.after"
[ ! -e /usr/sbin/policy-rc.d ] || cat /usr/sbin/policy-rc.d >"$T/policy.after"
exit $rc
"""


def installs(pkgs, policy=None, fails=False):
    """A test root for one run of the script."""
    t = tempfile.mkdtemp(dir=testlib.ROOT, prefix="deps-")
    os.mkdir(t + "/bin")
    for name, text in (("apt-get", FAKE_APT_GET), ("dpkg", FAKE_DPKG), ("dpkg-query", FAKE_DPKG_QUERY)):
        testlib.write(t + "/bin/" + name, text, 0o755)
    testlib.write(t + "/installed", "".join(p + "\n" for p in pkgs))
    testlib.write(t + "/services", "".join("%s %s\n" % (p, s) for p, ss in SERVICES.items() for s in ss))
    if policy is not None:
        testlib.write(t + "/policy", policy, 0o755)
    if fails:
        testlib.write(t + "/fail", "")
    return t


def run(t, mode, had=()):
    units = {p: [s for s in ss if not s.startswith("init:")] for p, ss in SERVICES.items()}
    absent = [u for p, us in units.items() if p not in had for u in us]
    enabled = [u for p in had for u in units[p]]
    env = dict(os.environ, T=t, SCRIPT=SCRIPT)
    p = subprocess.run(["unshare", "-m", "bash", "-c", NAMESPACE, "ns", mode, " ".join(absent), " ".join(enabled)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
    out = testlib.read(t + "/out") if os.path.exists(t + "/out") else ""
    return p.returncode, p.stdout + out


def lines(path):
    return testlib.read(path).splitlines() if os.path.exists(path) else []


def installed_by(t):
    """The packages apt-get was asked to install."""
    got = []
    for line in lines(t + "/apt.log"):
        if line.startswith("install "):
            got += [w for w in line.split()[1:] if not w.startswith("-")]
    return got


@unittest.skipUnless(shutil.which("unshare") and shutil.which("deb-systemd-helper")
                     and os.path.exists("/lib/systemd/system/nginx.service"), "needs Debian's service packages")
class InstallDeps(unittest.TestCase):

    def test_panel_server_form_installs_no_server(self):
        t = installs([])
        rc, out = run(t, "")
        self.assertEqual(rc, 0, out)
        got = installed_by(t)
        self.assertIn("cmake", got)
        self.assertIn("libgtest-dev", got)
        self.assertEqual([p for p in got if p in SERVERS or p in SERVICES], [])
        self.assertEqual(lines(t + "/boot.before"), lines(t + "/boot.after"))
        self.assertFalse(os.path.exists(t + "/policy.after"), "its policy-rc.d was left")

    def test_tests_form_leaves_servers_disabled_and_stopped(self):
        # (what the machine had, its policy-rc.d, apt-get fails at the end):
        # a machine with none of them; one whose MariaDB its admin enabled,
        # with a policy-rc.d of its own; an install that fails after setting
        # up the services
        docker = "#!/bin/sh\n# the machine's own\nexit 101\n"
        for had, policy, fails in (([], None, False), (["mariadb-server"], docker, False), ([], None, True)):
            with self.subTest(had=had, fails=fails):
                t = installs(had, policy, fails)
                rc, out = run(t, "tests", had)
                self.assertEqual(rc != 0, fails, out)
                got = installed_by(t)
                self.assertEqual(sorted(set(SERVICES) & set(got)), sorted(set(SERVICES) - set(had)))
                want = {u: "disabled" for u in UNITS}
                if had:
                    want["mariadb.service"] = "enabled"
                self.assertEqual(dict(line.split(" ", 1) for line in lines(t + "/enabled")), want, out)
                # the runlevels start none of the new ones; nothing else changed
                after = lines(t + "/boot.after")
                self.assertEqual([n for n in after if n[:1] == "S" and n[3:] in ("nginx", "php8.2-fpm")], [])
                new = {"nginx", "php8.2-fpm", "nginx.service", "php8.2-fpm.service", "phpsessionclean.timer"}
                if not had:
                    new |= {"mariadb", "mariadb.service"}
                keep = [n for n in lines(t + "/boot.before") if n not in new and n[3:] not in new]
                self.assertEqual([n for n in after if n not in new and n[3:] not in new], keep)
                self.assertEqual(lines(t + "/started"), [])
                if policy:
                    self.assertEqual(testlib.read(t + "/policy.after"), policy)
                else:
                    self.assertFalse(os.path.exists(t + "/policy.after"), "its policy-rc.d was left")

    def test_interrupted_install_leaves_servers_disabled(self):
        # a dropped session (HUP: apt-get and dpkg go on configuring) and a
        # timeout (TERM: apt-get ends, dpkg finishes the package it is on
        # and leaves the rest, which a rerun configures)
        for sig, at in (("HUP", "nginx-light"), ("TERM", "php-fpm")):
            with self.subTest(sig=sig):
                t = installs([])
                testlib.write(t + "/signal", "%s %s\n" % (sig, at))
                for attempt in ("cut", "rerun"):
                    rc, out = run(t, "tests")
                    self.assertEqual(rc == 0, attempt == "rerun", out)
                    self.assertEqual(dict(line.split(" ", 1) for line in lines(t + "/enabled")),
                                     {u: "disabled" for u in UNITS}, out)
                    after = lines(t + "/boot.after")
                    self.assertEqual([n for n in after if n[:1] == "S" and n[3:] in ("nginx", "mariadb", "php8.2-fpm")], [])
                    self.assertEqual(lines(t + "/started"), [], out)
                    self.assertFalse(os.path.exists(t + "/policy.after"), "its policy-rc.d was left")
                self.assertEqual(set(SERVICES) - set(lines(t + "/installed")), set())
                self.assertEqual(lines(t + "/unpacked"), [])
                log = lines(t + "/dpkg.log")
                self.assertEqual([line for line in log if not line.endswith(" policy-rc.d:yes")], [], log)
                self.assertEqual(any(line.startswith("configure -a ") for line in log), sig == "TERM", log)

    def test_killed_install_is_repaired_by_its_rerun(self):
        # SIGKILL (the OOM killer, kill -9, a reboot) once apt enabled units:
        # of install-deps alone (apt-get and dpkg go on to the end, so the
        # rerun finds nothing missing), or of the whole session (dpkg cut,
        # finished by the rerun); also on a machine with a policy-rc.d of its
        # own whose admin enabled MariaDB
        docker = "#!/bin/sh\n# the machine's own\nexit 101\n"
        for alone, had, policy in ((True, [], None), (False, [], None), (True, ["mariadb-server"], docker)):
            with self.subTest(alone=alone, had=had):
                t = installs(had, policy)
                testlib.write(t + "/signal", "KILL php-fpm%s\n" % (" alone" if alone else ""))
                rc, out = run(t, "tests", had)
                self.assertEqual(rc, 137, out)
                if policy:
                    self.assertEqual(testlib.read(t + "/policy.after"), policy)
                else:
                    self.assertIn("Quillmoor's install-deps", testlib.read(t + "/policy.after"))
                self.assertEqual(lines(t + "/enabled")[0], "nginx.service enabled", out)
                apt_runs = len(lines(t + "/apt.log"))
                rc, out = run(t, "tests", had)
                self.assertEqual(rc, 0, out)
                self.assertIn("an install-deps was killed", out)
                self.assertEqual("was left by an install-deps that was killed" in out, not policy, out)
                want = {u: "disabled" for u in UNITS}
                if had:
                    want["mariadb.service"] = "enabled"
                self.assertEqual(dict(line.split(" ", 1) for line in lines(t + "/enabled")), want, out)
                self.assertEqual([n for n in lines(t + "/boot.after") if n[:1] == "S" and n[3:] in ("nginx", "php8.2-fpm")],
                                 [])
                self.assertEqual(lines(t + "/started"), [])
                if policy:
                    self.assertEqual(testlib.read(t + "/policy.after"), policy)
                else:
                    self.assertFalse(os.path.exists(t + "/policy.after"), "the killed run's policy-rc.d was left")
                self.assertEqual(os.listdir(t + "/state"), [])
                self.assertEqual(set(SERVICES) - set(lines(t + "/installed")), set())
                self.assertEqual(lines(t + "/unpacked"), [])
                # with nothing missing any more, no apt-get
                self.assertEqual(len(lines(t + "/apt.log")) == apt_runs, alone, out)
                log = lines(t + "/dpkg.log")
                self.assertEqual([line for line in log if not line.endswith(" policy-rc.d:yes")], [], log)
                self.assertEqual(any(line.startswith("configure -a ") for line in log), not alone, log)
                # a third run has nothing to do
                rc, out = run(t, "tests", had)
                self.assertEqual((rc, out), (0, ""))

    def test_second_run_waits_for_the_first(self):
        t = installs([])
        testlib.write(t + "/held", "")
        rc, out = run(t, "")
        self.assertEqual(rc, 0, out)
        self.assertIn("waiting for another install-deps to end", out)
        self.assertIn("cmake", installed_by(t))
        self.assertFalse(os.path.exists(t + "/policy.after"), "its policy-rc.d was left")


if __name__ == "__main__":
    unittest.main()

"""fix_permissions on a storage tree of 200,000 files: once with everything
already right (against `find storage -printf '%u %m\\n' > /dev/null`, which
only reads what is there) and once with everything wrong (against `chown -R`
followed by `chmod -R` on the same tree; ours changes every entry through a
descriptor pinned to it, which the tools, working by name, do not)."""
import benchlib

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import accounts  # noqa: E402

import qm_apps as A  # noqa: E402

FILES = 200000


def build(app):
    """storage/framework/cache/data/<aa>/<bb>/<file>, as Laravel's file cache lays it out."""
    data = os.path.join(app, "storage", "framework", "cache", "data")
    per_dir, n = 100, 0
    for a in range(100):
        for b in range(FILES // per_dir // 100):
            d = os.path.join(data, "%02x" % a, "%02x" % b)
            os.makedirs(d)
            for i in range(per_dir):
                fd = os.open(os.path.join(d, "%040x" % n), os.O_WRONLY | os.O_CREAT, 0o600)
                os.close(fd)
                n += 1
    os.makedirs(os.path.join(app, "storage", "logs"))
    return os.path.join(app, "storage")


def spoil(storage):
    subprocess.run(["chown", "-R", "root:root", storage], check=True)
    subprocess.run(["chmod", "-R", "600", storage], check=True)


def main():
    accounts.ensure()
    app = os.path.join(benchlib.ROOT, "app")
    storage = build(app)
    A.fix_permissions(app, "www")

    ours = benchlib.best(lambda: A.fix_permissions(app, "www"), 5)
    base = benchlib.best(lambda: subprocess.run("find storage -printf '%u %m\\n' > /dev/null", shell=True,
                                                cwd=app, check=True), 5)
    benchlib.report("fix_permissions, %d files already right vs find -printf" % FILES, ours, base, 0.25)

    def timed(fn):
        spoil(storage)
        return benchlib.best(fn, 1)

    ours = min(timed(lambda: A.fix_permissions(app, "www")) for _ in range(3))
    base = min(timed(lambda: subprocess.run(
        "chown -R www:www storage && chmod -R u=rwX,g=rwX,o=rX storage", shell=True, cwd=app, check=True))
        for _ in range(3))
    benchlib.report("fix_permissions, %d files all wrong vs chown -R + chmod -R" % FILES, ours, base, 1.3)
    benchlib.cleanup()


if __name__ == "__main__":
    main()

"""The create job's move of its fetched project out of .qm_new: a project
whose vendor tree holds 50,000 files against one with 50 (same top-level
entries). Entries are renamed, not copied, so the two should take about
the same time."""
import benchlib

import os
import shutil

import qm_jobs as J

TOP = ["app", "bootstrap", "config", "database", "public", "resources", "routes", "storage", "tests",
       "artisan", "composer.json", "composer.lock", ".env.example", ".gitignore"]


def project(d, files):
    os.makedirs(d + "/.qm_new")
    p = d + "/.qm_new"
    for n in TOP:
        if "." in n or n == "artisan":
            with open(p + "/" + n, "w") as f:
                f.write("x\n")
        else:
            os.makedirs(p + "/" + n)
    per = 100
    for i in range(files):
        sub = "%s/vendor/pkg%03d/src" % (p, i // per)
        if i % per == 0:
            os.makedirs(sub)
        fd = os.open("%s/f%05d.php" % (sub, i), os.O_WRONLY | os.O_CREAT, 0o644)
        os.close(fd)


def timed_move(d, files, rounds=150):
    """Best time of the move over many rounds; between rounds the entries go
    back into .qm_new (by renames, so the tree is built once)."""
    shutil.rmtree(d, ignore_errors=True)
    project(d, files)
    names = sorted(os.listdir(d + "/.qm_new"))
    times = []
    for _ in range(rounds):
        times.append(benchlib.best(lambda: J._move_into_place(d), 1))
        os.mkdir(d + "/.qm_new")
        for n in names:
            os.rename(d + "/" + n, d + "/.qm_new/" + n)
    return min(times)


def main():
    big = timed_move(benchlib.ROOT + "/big", 50000)
    small = timed_move(benchlib.ROOT + "/small", 50)
    J._move_into_place(benchlib.ROOT + "/big")
    assert os.path.isdir(benchlib.ROOT + "/big/vendor/pkg499") and not os.path.exists(benchlib.ROOT + "/big/.qm_new")
    benchlib.report("create: moving .qm_new with 50,000 vendor files vs 50", big, small, 1.5)
    benchlib.cleanup()


if __name__ == "__main__":
    main()

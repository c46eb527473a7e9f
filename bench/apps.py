"""The requirements report against its slowest probe: a PHP stand-in that
takes 300 ms to answer `-m` and Composer's `--version`. The probes run side
by side, so the report should take little more than the slower of the two
run alone (each measured in the same run)."""
import benchlib

import os

import qm_apps as A
import qm_common as C

DELAY = 0.3
STAND_IN = """#!/bin/sh
sleep %s
case " $* " in
  *" -m "*) printf '[PHP Modules]\\nCore\\nctype\\ncurl\\n' ;;
  *" --version "*) echo "Composer version 2.7.1 2024-02-09 15:26:28" ;;
esac
""" % DELAY


def setup():
    d = C.PHP_BASE + "/83/bin"
    os.makedirs(d)
    with open(d + "/php", "w") as f:
        f.write(STAND_IN)
    os.chmod(d + "/php", 0o755)
    os.makedirs(C.BIN, exist_ok=True)
    with open(C.COMPOSER_PHAR, "w") as f:
        f.write("<?php // stand-in\n/*" + "x" * 500000 + "*/")
    app = benchlib.ROOT + "/app"
    os.makedirs(app + "/vendor/composer")
    with open(app + "/composer.json", "w") as f:
        f.write('{"require": {"php": "^8.2", "ext-intl": "*"}}')
    with open(app + "/.env", "w") as f:
        f.write("CACHE_STORE=redis\nDB_CONNECTION=sqlite\n")
    return app


def main():
    app = setup()
    assert C.composer_version() == "2.7.1"
    report = A.requirements(app, "83")
    assert [c["id"] for c in report["checks"]][:3] == ["php", "exts", "composer"], report
    modules = benchlib.best(lambda: A.php_modules("83"), 3)
    composer = benchlib.best(lambda: C.composer_version(), 3)
    ours = benchlib.best(lambda: A.requirements(app, "83"), 3)
    benchlib.report("requirements vs its slowest probe alone (%d ms stand-ins)" % (DELAY * 1000),
                    ours, max(modules, composer), 1.3)
    benchlib.cleanup()


if __name__ == "__main__":
    main()

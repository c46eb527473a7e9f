"""The minute upkeep: the timer's service runs this script with the panel's
interpreter once a minute for one pass over every managed app."""
import os
import sys


def main(argv):
    # its unit runs it bare; anything else (--help) is a mistake, not a pass
    if len(argv) != 1:
        sys.stderr.write("usage: tick.py   (no arguments: one upkeep pass over every managed app)\n")
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_tick
    qm_tick.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The minute upkeep: the timer's service runs this script with the panel's
interpreter once a minute for one pass over every managed app."""
import os
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_tick
    qm_tick.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())

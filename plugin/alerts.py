"""Delivers the alerts the minute upkeep queued, beside it: the upkeep starts
this script with the panel's interpreter from the panel folder, in a
transient unit of its own or detached."""
import os
import sys


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_monitor
    qm_monitor.send_queued()
    return 0


if __name__ == "__main__":
    sys.exit(main())

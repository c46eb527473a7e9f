"""Runs the Composer audit of one app beside the minute upkeep: the upkeep
starts this script with the panel's interpreter from the panel folder with
the app's site id, in the audit's transient unit or detached."""
import os
import sys


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: audit.py <site id>\n")
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_monitor
    qm_monitor.audit_app(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

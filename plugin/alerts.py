"""Delivers the alerts the minute upkeep queued, beside it: the upkeep starts
this script with the panel's interpreter from the panel folder, in a
transient unit of its own or detached."""
import os
import sys


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: alerts.py   (no arguments: sends the queued alerts)\n")
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_monitor
    try:
        qm_monitor.send_queued()
    except OSError as e:
        # a mark that cannot be written (a full disk): it stops before the
        # next post, and what is left waits for a later pass's sender
        sys.stderr.write("alerts: the sender stopped: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

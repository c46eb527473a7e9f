"""Runs the Composer audit of one app beside the minute upkeep: the upkeep
starts this script with the panel's interpreter from the panel folder with
the app's site id, in the audit's transient unit or detached. It watches the
audit, which it starts as itself with the run flag before the id, in a
process group of its own that it ends at the audit's time limit."""
import os
import re
import sys


def main(argv):
    args = argv[1:]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_common
    import qm_monitor
    run = args[:1] == [qm_monitor.RUN_HERE]
    if run:
        args = args[1:]
    # the upkeep passes the site id's decimal text, which a site id (a 64-bit
    # integer) holds
    if len(args) != 1 or not re.match(r"-?[0-9]{1,19}\Z", args[0]) or not -2**63 <= int(args[0]) < 2**63:
        sys.stderr.write("usage: audit.py [%s] <site id>\n" % qm_monitor.RUN_HERE)
        return 2
    # before the app's audit lock is taken: nothing is left for an id that
    # names no app
    sid = str(int(args[0]))
    if sid not in qm_common.load_state()["apps"]:
        sys.stderr.write("audit.py: site %s: That app is not managed by Quillmoor.\n" % sid)
        return 1
    if run:
        qm_monitor.audit_app(args[0])
    else:
        qm_monitor.watch_audit(args[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

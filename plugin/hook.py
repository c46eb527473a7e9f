"""The deploy-on-push listener: quillmoor-hook.service runs this script with
the panel's interpreter; it serves on 127.0.0.1 until the service stops."""
import os
import sys


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: hook.py   (no arguments: serves the deploy-on-push listener)\n")
        return 2
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "lib", "python%d.%d" % sys.version_info[:2]))
    import qm_hook
    qm_hook.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The demo's steps, in the order of the main road. Each step module has a
run(show) function; show(label, fn, *args) prints a call and its result
and checks it (checks.py). A step whose outcome contradicts its heading
ends the demo with exit code 1, naming it."""
import importlib
import os
import pkgutil
import sys
import traceback

import demo_steps
from demo_steps import app_site
from demo_steps.checks import StepFailed, show


def main():
    print("Sandbox root:", os.environ["QUILLMOOR_ROOT"])
    names = sorted(n for _, n, _ in pkgutil.iter_modules(demo_steps.__path__) if n[:2].isdigit())
    try:
        for n in names:
            mod = importlib.import_module("demo_steps." + n)
            heading = (mod.__doc__ or n).strip().splitlines()[0]
            print("\n=== " + heading)
            try:
                mod.run(show)
            except StepFailed as e:
                print("\ndemo: step %s (%s) failed: %s" % (n, heading, e), file=sys.stderr)
                sys.exit(1)
            except Exception:
                traceback.print_exc()
                print("\ndemo: step %s (%s) failed" % (n, heading), file=sys.stderr)
                sys.exit(1)
    finally:
        app_site.stop()   # the website's nginx and PHP-FPM, also after a failed step
    print("\nDemo finished. Sandbox root: " + os.environ["QUILLMOOR_ROOT"])


if __name__ == "__main__":
    main()

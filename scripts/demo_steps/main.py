"""The demo's steps, in the order of the main road. Each step module has a
run(show) function; show(label, fn, *args) prints a call and its result."""
import importlib
import os
import pkgutil
import sys
import traceback

import demo_steps
from demo_steps import app_site


def show(label, fn=None, *args, **kw):
    print("\n>>> " + label)
    if fn is None:
        return None
    try:
        r = fn(*args, **kw)
    except Exception as e:  # the demo shows failures as the panel would
        print("    raises %s: %s" % (type(e).__name__, e))
        return e
    text = repr(r) if not isinstance(r, str) else r
    for line in text.splitlines() or [""]:
        print("    " + line)
    return r


def main():
    print("Sandbox root:", os.environ["QUILLMOOR_ROOT"])
    names = sorted(n for _, n, _ in pkgutil.iter_modules(demo_steps.__path__) if n[:2].isdigit())
    try:
        for n in names:
            mod = importlib.import_module("demo_steps." + n)
            print("\n=== " + (mod.__doc__ or n).strip().splitlines()[0])
            try:
                mod.run(show)
            except Exception:
                traceback.print_exc()
                sys.exit(1)
    finally:
        app_site.stop()   # the website's nginx and PHP-FPM, also after a failed step
    print("\nDemo finished.")


if __name__ == "__main__":
    main()

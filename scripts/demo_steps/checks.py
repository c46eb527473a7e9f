"""How the demo shows a call and checks it against its heading.

show(label, fn, *args) prints the call's heading and its result. By default
the call must not raise and, for a panel action, not answer
{"status": False}; expect= says more (a value to equal, or a test of the
result); refused=True marks a refusal the step shows on purpose, which
must come. check(ok, what) tests anything else. Either raises StepFailed,
which ends the demo naming the step."""


# What no output of a step may hold, unless it shows a refusal on purpose.
TROUBLE = ("Traceback", "Failed to connect", "Could not resolve host", "Permission denied",
           "Failed to clear cache")


class StepFailed(Exception):
    """The outcome of a call contradicts its heading."""


def clean(text, label):
    """Ends the step as failed when text tells of trouble (TROUBLE)."""
    for t in TROUBLE:
        if t in text:
            raise StepFailed("%s: its output holds %r" % (label, t))


def refusal(r):
    """Whether r is a refusal: an exception or an action's error reply."""
    return isinstance(r, Exception) or (isinstance(r, dict) and r.get("status") is False)


def show(label, fn=None, *args, expect=None, refused=False, **kw):
    print("\n>>> " + label)
    if fn is None:
        return None
    try:
        r = fn(*args, **kw)
    except StepFailed:
        raise
    except Exception as e:  # the demo shows failures as the panel would
        r = e
    if isinstance(r, Exception):
        text = "raises %s: %s" % (type(r).__name__, r)
    else:
        text = repr(r) if not isinstance(r, str) else r
    for line in text.splitlines() or [""]:
        print("    " + line)
    if refused:
        if not refusal(r):
            raise StepFailed("%s: a refusal was expected, it answered %r" % (label, r))
        print("    (refused, as it should be)")
        return r
    clean(text, label)
    if refusal(r):
        raise StepFailed("%s: %s" % (label, "%s: %s" % (type(r).__name__, r) if isinstance(r, Exception) else r))
    if expect is not None:
        good = expect(r) if callable(expect) else r == expect
        if not good:
            raise StepFailed("%s: not what it should be%s" % (
                label, "" if callable(expect) else " (expected %r)" % (expect,)))
    return r


def check(ok, what):
    """Ends the step as failed unless ok; what says what should hold."""
    if not ok:
        raise StepFailed(what)

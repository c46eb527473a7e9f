"""The state file under its lock, commands, and the action log."""
import qm_common as C


def run(show):
    show("load_state() on a new server: defaults, nothing written", C.load_state,
         expect=lambda st: st["apps"] == {})

    def add(st):
        st["apps"]["7"] = {"site_id": 7, "dir": "/www/wwwroot/shop"}
        return len(st["apps"])

    show("update_state(add an app) returns the callback's value", C.update_state, add, expect=1)
    show("state.json as written (one-blank indent, ASCII escapes)", lambda: open(C.STATE_FILE).read(),
         expect=lambda text: text.startswith('{\n "apps": {\n  "7": {'))
    # No website 7 stands behind that record: the later steps' websites start without one.
    show("update_state(remove it again): the apps left", C.update_state,
         lambda st: (st["apps"].pop("7"), len(st["apps"]))[1], expect=0)
    show("run(['uname', '-s'])", C.run, ["uname", "-s"], expect=(0, "Linux\n", ""))
    show("run(['sh', '-c', 'echo oops >&2; exit 3']) fails with the tail of its output",
         C.run, ["sh", "-c", "echo oops >&2; exit 3"], refused=True)
    show("run(['sleep', '5'], timeout=0.2) is stopped", C.run, ["sleep", "5"], timeout=0.2, refused=True)
    with C.lock("tick", 5):
        show("lock('tick') held: another request with timeout 0.3 is turned away",
             lambda: C.lock("tick", 0.3).__enter__(), refused=True)
    C.log("demo: foundation step done")
    show("tail(LOG_FILE)", C.tail, C.LOG_FILE, expect=lambda lines: lines[-1].endswith("demo: foundation step done"))
    show("human(1536), hostname()", lambda: (C.human(1536), C.hostname()), expect=lambda r: r[0] == "1.5 KB")

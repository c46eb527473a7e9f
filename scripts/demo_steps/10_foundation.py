"""The state file under its lock, commands, and the action log."""
import qm_common as C


def run(show):
    show("load_state() on a new server: defaults, nothing written", C.load_state)

    def add(st):
        st["apps"]["7"] = {"site_id": 7, "dir": "/www/wwwroot/shop"}
        return len(st["apps"])

    show("update_state(add an app) returns the callback's value", C.update_state, add)
    show("state.json as written (one-blank indent, ASCII escapes)", lambda: open(C.STATE_FILE).read())
    show("run(['uname', '-s'])", C.run, ["uname", "-s"])
    show("run(['sh', '-c', 'echo oops >&2; exit 3']) fails with the tail of its output",
         C.run, ["sh", "-c", "echo oops >&2; exit 3"])
    show("run(['sleep', '5'], timeout=0.2)", C.run, ["sleep", "5"], timeout=0.2)
    with C.lock("tick", 5):
        show("lock('tick') held: another request with timeout 0.3", lambda: C.lock("tick", 0.3).__enter__())
    C.log("demo: foundation step done")
    show("tail(LOG_FILE)", C.tail, C.LOG_FILE)
    show("human(1536), hostname()", lambda: (C.human(1536), C.hostname()))

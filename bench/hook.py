"""The push listener against CPython's http.server doing the same checks:
requests per second on loopback with 64 connections at once (one request
per connection, as both answer) for a path that does not match and for a
wrong token (the state read and the token compared), with the p99 latency
of each; the time to answer a POST of a 5 MiB body to a wrong token against
the floor for it: a C server that does nothing but take the body in (the
interpreter's server printed beside it); and a signed push answered while
1,000 idle connections are held against the same push with none held; a
wrong-token POST with a body (the token checked before the body is read)
with 1,000 apps in the state against 10; and a signed push answered while
16 clients send wrong-token POSTs without pause, at 1,000 apps, against
none sending. The load comes from a small C client built here, so neither side waits for the
other's interpreter; it writes the whole body before it reads, so no server
can answer it, short of resetting it, sooner than the body takes to cross.
Goals: at least 10 times the requests per second (a ratio of at most 0.1 in
time per request), at most 1.3 of the floor for the body, at most twice the
time for the push when idle connections are held, at most 1.5 of the time
for the wrong token at 10 apps, at most twice the time for the push while
wrong tokens arrive."""
import benchlib

import hashlib
import hmac
import http.server
import json
import os
import re
import resource
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import hook_listener
import ports

import qm_common as C

CLIENT = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port, threads_n; static double seconds; static const char *req; static size_t req_len;
static const char *body; static size_t body_len;
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
typedef struct { double *lat; long n, cap; } res_t;
static void *run(void *arg) {
    res_t *r = arg; double end = now() + seconds; char buf[65536];
    while (now() < end) {
        double t0 = now();
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) { close(s); usleep(1000); continue; }
        size_t off = 0; while (off < req_len) { ssize_t w = write(s, req + off, req_len - off); if (w <= 0) break; off += w; }
        off = 0; while (off < body_len) { ssize_t w = write(s, body + off, body_len - off); if (w <= 0) break; off += w; }
        long got = 0; ssize_t n; while ((n = read(s, buf, sizeof buf)) > 0) got += n;
        close(s);
        if (got <= 0) continue;
        if (r->n == r->cap) { r->cap = r->cap ? r->cap * 2 : 1024; r->lat = realloc(r->lat, r->cap * sizeof(double)); }
        r->lat[r->n++] = now() - t0;
    }
    return NULL;
}
static int cmp(const void *x, const void *y) { double a = *(const double *)x, b = *(const double *)y; return a < b ? -1 : a > b; }
/* "sink PORT TOTAL": a server that only takes TOTAL bytes in (dropped by the
   kernel, nothing parsed) and answers 404: the least a server can spend on
   a body whose sender writes all of it before it reads. */
static int sink(int p, long total) {
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_port = htons(p); a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 128) != 0) return 1;
    const char *rep = "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 36\r\n\r\n"
                      "{\"ok\": false, \"error\": \"not found\"}";
    for (;;) {
        int s = accept(ls, NULL, NULL); if (s < 0) continue;
        long got = 0; ssize_t n;
        while (got < total && (n = recv(s, NULL, total - got, MSG_TRUNC)) > 0) got += n;
        send(s, rep, strlen(rep), MSG_NOSIGNAL); shutdown(s, SHUT_WR); close(s);
    }
}
int main(int argc, char **argv) {
    if (!strcmp(argv[1], "sink")) return sink(atoi(argv[2]), atol(argv[3]));
    port = atoi(argv[1]); threads_n = atoi(argv[2]); seconds = atof(argv[3]); req = argv[4]; req_len = strlen(req);
    body_len = argc > 5 ? (size_t)atol(argv[5]) : 0; char *b = malloc(body_len + 1); memset(b, 'x', body_len); body = b;
    pthread_t t[256]; res_t r[256]; memset(r, 0, sizeof r);
    double t0 = now();
    for (int i = 0; i < threads_n; i++) pthread_create(&t[i], NULL, run, &r[i]);
    for (int i = 0; i < threads_n; i++) pthread_join(t[i], NULL);
    double took = now() - t0; long total = 0;
    for (int i = 0; i < threads_n; i++) total += r[i].n;
    double *all = malloc((total + 1) * sizeof(double)); long k = 0;
    for (int i = 0; i < threads_n; i++) for (long j = 0; j < r[i].n; j++) all[k++] = r[i].lat[j];
    qsort(all, total, sizeof(double), cmp);
    printf("%ld %f %f %f\n", total, took, total ? all[(long)(total * 0.99)] : 0.0, total ? all[total / 2] : 0.0);
    return 0;
}
"""

PATH_RE = re.compile(r"^/_quillmoor/hook/(\d+)/([A-Za-z0-9_\-]{20,80})/?$")


class Baseline(http.server.BaseHTTPRequestHandler):
    """The same checks in the interpreter: the path, the length, the body,
    the state read and the token compared."""
    server_version = "QuillmoorHook"

    def log_message(self, *args):
        pass

    def _send(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._send(405, {"ok": False, "error": "POST only"})

    def do_POST(self):
        m = PATH_RE.match(self.path.split("?", 1)[0])
        if not m:
            return self._send(404, {"ok": False, "error": "not found"})
        n = int(self.headers.get("Content-Length") or 0)
        if n > 5242880:
            return self._send(413, {"ok": False, "error": "too large"})
        self.rfile.read(n) if n else b""
        try:
            with open(C.STATE_FILE) as f:
                st = json.load(f)
        except (OSError, ValueError):
            st = {}
        a = st.get("apps", {}).get(m.group(1)) or {}
        hook = (a.get("deploy") or {}).get("webhook") or {}
        if not (a and hook.get("enabled") and hook.get("token") and hmac.compare_digest(hook["token"], m.group(2))):
            return self._send(404, {"ok": False, "error": "not found"})
        self._send(500, {"ok": False, "error": "unexpected"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def load(client, port, request, seconds, conns=64, body=0):
    out = subprocess.run([client, str(port), str(conns), str(seconds), request, str(body)], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    n, took, p99, p50 = int(out[0]), float(out[1]), float(out[2]), float(out[3])
    return n / took, p99, p50


def signed_push():
    """A signed push of app 50 to a branch it does not deploy: every check made, no job."""
    body = json.dumps({"ref": "refs/heads/other", "before": "a" * 40, "after": "b" * 40,
                       "repository": {"full_name": "shop/app", "clone_url": "https://git.example/shop/app.git"},
                       "commits": [{"id": "%040x" % i, "message": "change %d" % i, "author": {"name": "dev"}}
                                   for i in range(20)]})
    sig = "sha256=" + hmac.new(b"S" * 32, body.encode(), hashlib.sha256).hexdigest()
    return ("POST /_quillmoor/hook/50/%s HTTP/1.1\r\nHost: x\r\nX-GitHub-Event: push\r\nX-Hub-Signature-256: %s\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % ("T%031d" % 50, sig, len(body), body))


def signed_push_with_idle(client, pid):
    """The signed push one connection after another, with 1,000 idle
    connections held and with none; the median, the best of three rounds
    taken in turn."""
    req = signed_push()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 2000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard) if hard != resource.RLIM_INFINITY else 4096, hard))
    none, held = [], []
    for _ in range(3):
        none.append(load(client, 47817, req, 1.0, conns=1)[2])
        idle = []
        try:
            for _ in range(1000):
                idle.append(socket.create_connection(("127.0.0.1", 47817), timeout=10))
            # held: every one accepted by the listener
            deadline = time.time() + 10
            while len(os.listdir("/proc/%d/fd" % pid)) < 1000 and time.time() < deadline:
                time.sleep(0.01)
            held.append(load(client, 47817, req, 1.0, conns=1)[2])
        finally:
            for s in idle:
                s.close()
    benchlib.report("hook signed push answered while 1,000 idle connections are held, against none held (median)",
                    min(held), min(none), goal=2)


def app_record(i):
    """An app record of about 1.9 KiB, its hook on with token T%031d and secret S*32."""
    return {"site_id": i, "dir": "/www/wwwroot/app%d.example.com" % i, "adopted": True, "created_by": "adopt",
            "scheduler": {"enabled": True},
            "workers": [{"id": "w%d" % k, "kind": "queue", "connection": "redis", "queue": "default,emails",
                         "processes": 2, "tries": 3, "timeout": 60, "memory": 256, "sleep": 3} for k in range(2)],
            "git": {"repo": "git@github.com:acme/app%d.git" % i, "branch": "main",
                    "script": "composer install --no-dev\nphp artisan migrate --force\n", "last": None},
            "deploy": {"mode": "releases", "keep": 5,
                       "webhook": {"enabled": True, "token": "T%031d" % i, "secret": "S" * 32},
                       "history": [{"release": "20261201%06d" % k, "commit": "%040x" % (i * 31 + k), "ok": True,
                                    "took": 42, "error": "", "trigger": "push", "at": 1765000000 + k}
                                   for k in range(4)]}}


def state_of(n):
    """A state of n apps, settled: written as the system writes it, and then
    left alone a little, as a state is between its changes."""
    C.update_state(lambda st: st.__setitem__("apps", {str(i): app_record(i) for i in range(1, n + 1)}))
    time.sleep(2.5)
    return os.path.getsize(C.STATE_FILE)


def wrong_tokens(client):
    """A wrong-token POST of a 1 KiB body, one connection after another, with
    1,000 apps in the state and with 10; then a signed push one connection
    after another while 16 clients send such POSTs without pause, and with
    none sending, at 1,000 apps. Medians, the best of three rounds taken in
    turn."""
    wrong = ("POST /_quillmoor/hook/5/%s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 1024\r\n\r\n" % ("W" * 32))
    small, large, size = [], [], 0
    for _ in range(3):
        state_of(10)
        small.append(load(client, 47817, wrong, 1.0, conns=1, body=1024)[2])
        size = state_of(1000)
        large.append(load(client, 47817, wrong, 1.0, conns=1, body=1024)[2])
    benchlib.report("hook wrong-token POST with a body, 1,000 apps (%.1f MiB state) against 10 (median)" %
                    (size / 1048576.0), min(large), min(small), goal=1.5)
    req = signed_push()
    none, flooded, rates = [], [], []
    for _ in range(3):
        none.append(load(client, 47817, req, 1.0, conns=1)[2])
        flood = subprocess.Popen([client, "47817", "16", "1.6", wrong, "1024"], stdout=subprocess.PIPE,
                                 universal_newlines=True)
        try:
            time.sleep(0.3)   # every sender going
            flooded.append(load(client, 47817, req, 1.0, conns=1)[2])
        finally:
            out = flood.communicate()[0].split()
        rates.append(int(out[0]) / float(out[1]))
    benchlib.report("hook signed push answered while 16 clients send wrong-token POSTs, 1,000 apps, against none "
                    "sending (median)", min(flooded), min(none), goal=2)
    print("  wrong tokens answered meanwhile: %.0f a second" % max(rates))


def main():
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        print("hook: no C compiler, skipped")
        return
    work = tempfile.mkdtemp(dir=benchlib.ROOT)
    src, client = work + "/load.c", work + "/load"
    with open(src, "w") as f:
        f.write(CLIENT)
    subprocess.run([cc, "-O2", "-pthread", "-o", client, src], check=True)

    # a state of 100 apps with hooks, like a busy server's
    def fill(st):
        for i in range(1, 101):
            st["apps"][str(i)] = {"site_id": i, "dir": "/www/wwwroot/s%d" % i, "workers": {}, "git": {"branch": "main"},
                                  "deploy": {"webhook": {"enabled": True, "token": "T%031d" % i, "secret": "S" * 32}}}
    C.update_state(fill)

    base_port = free_port()
    srv = Server(("127.0.0.1", base_port), Baseline)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    seconds = float(os.environ.get("QM_BENCH_HOOK_SECONDS", "3"))
    nomatch = "POST /not/a/hook HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
    wrong = "POST /_quillmoor/hook/50/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" % ("W" * 32)
    big = "POST /_quillmoor/hook/50/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\n" % ("W" * 32)
    with ports.hook_port():
        listener = hook_listener.Listener([sys.executable, "-c", "import qm_hook; qm_hook.serve()"])
        try:
            for name, req in (("path that does not match", nomatch), ("wrong token", wrong)):
                ours, o99, _ = load(client, 47817, req, seconds)
                base, b99, _ = load(client, base_port, req, seconds)
                benchlib.report("hook %s, 64 connections (time per request)" % name, 1 / ours, 1 / base, goal=0.1)
                print("  ours %.0f req/s p99 %.2f ms; baseline %.0f req/s p99 %.2f ms" % (ours, o99 * 1000, base,
                                                                                          b99 * 1000))
            # one connection after another, the client writing the whole body before it reads; the median
            # time from connecting to the close, the best of three rounds taken in turn
            sink_port = free_port()
            sink = subprocess.Popen([client, "sink", str(sink_port), str(len(big) + 5242880)])
            try:
                ours, base, least = [], [], []
                for _ in range(3):
                    ours.append(load(client, 47817, big, 1.0, conns=1, body=5242880)[2])
                    base.append(load(client, base_port, big, 1.0, conns=1, body=5242880)[2])
                    least.append(load(client, sink_port, big, 1.0, conns=1, body=5242880)[2])
            finally:
                sink.kill()
                sink.wait()
            # no server can answer such a sender before the body is in: taking it in is the floor
            benchlib.report("hook 5 MiB body to a wrong token answered (median), against a C server that only "
                            "takes it in", min(ours), min(least), goal=1.3)
            print("  the interpreter's server: %.1f ms (ours %.2f of it)" % (min(base) * 1000, min(ours) / min(base)))
            signed_push_with_idle(client, listener.proc.pid)
            wrong_tokens(client)
        finally:
            listener.stop()
            srv.shutdown()


if __name__ == "__main__":
    try:
        main()
    finally:
        benchlib.cleanup()

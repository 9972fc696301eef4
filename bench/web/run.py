#!/usr/bin/python3
"""The web server measured against references in the same run, on a host
run of the interface (bus daemon, mirrad, hastrel on a staged root, from the
optimised build), with wrk's keep-alive connections:

  static      hastrel's requests/s for a 4 KiB file / Debian nginx-light's
              for the same file (one worker process each)
  bridge      `session` `access` calls/s through hastrel's JSON-RPC bridge /
              the same calls straight on the bus from a C++ client with as
              many calls in flight as wrk has connections
  dispatcher  requests/s of the CGI dispatcher's login page / static
  login       latency of a login through the bridge and through the
              dispatcher's form / a login straight on the bus

  make bench-web           (fetches the tools, builds, runs)
  bench/web/run.py [-b build/bench] [-T build/bench/web-tools] [-c 64] [-t 5]

Nothing is asserted; the figures and their ratios are printed."""
import argparse
import http.client
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "userland/velmor-server/tests"))
import velmor_host  # noqa: E402

PASSWORD = "bench-pass"
FILE = "file4k.bin"

NGINX_CONF = """
worker_processes 1;
daemon off;
master_process on;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    keepalive_timeout 20;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {www};
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Wrk:
    def __init__(self, tools, conns, seconds, threads):
        self.exe = os.path.join(tools, "usr/bin/wrk")
        self.env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(tools, "usr/lib/x86_64-linux-gnu"))
        self.conns, self.seconds, self.threads = conns, seconds, threads

    def rate(self, url, script=None, want_2xx=True):
        """Requests per second; fails when a request failed (or, with
        want_2xx, was answered with another status than 2xx/3xx)."""
        argv = [self.exe, "-t", str(self.threads), "-c", str(self.conns), "-d", "%gs" % self.seconds]
        if script:
            argv += ["-s", script]
        r = subprocess.run(argv + [url], capture_output=True, text=True, env=self.env, timeout=self.seconds + 60)
        out = r.stdout
        if r.returncode:
            raise SystemExit("wrk failed on %s:\n%s%s" % (url, out, r.stderr))
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if not m:
            raise SystemExit("no rate from wrk:\n" + out)
        errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        if errors and any(int(x) for x in errors.groups()):
            raise SystemExit("wrk saw socket errors on %s:\n%s" % (url, out))
        if want_2xx and "Non-2xx or 3xx responses" in out:
            raise SystemExit("wrk saw failed requests on %s:\n%s" % (url, out))
        return float(m.group(1))


def post_script(path, body):
    with open(path, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "application/json"\n'
                "wrk.body = %s\n" % json.dumps(json.dumps(body)))
    return path


def rpc(conn, sid, obj, method, args):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [sid, obj, method, args]})
    conn.request("POST", "/qobi/%s.%s" % (obj, method), body, {"Content-Type": "application/json"})
    r = conn.getresponse()
    data = r.read()
    if r.status != 200:
        raise SystemExit("the bridge answered %d" % r.status)
    return json.loads(data)["result"]


def percentiles(ms):
    ms = sorted(ms)
    return ms[len(ms) // 2], ms[min(len(ms) - 1, len(ms) * 9 // 10)]


def start_nginx(tools, work, www):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=work, port=port, www=www))
    log = open(os.path.join(work, "nginx.out"), "w")
    p = subprocess.Popen([os.path.join(tools, "usr/sbin/nginx"), "-p", work, "-e", os.path.join(work, "error.log"),
                          "-c", conf], stdout=log, stderr=log)
    log.close()
    for _ in range(500):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/" + FILE)
            r = c.getresponse()
            body = r.read()
            c.close()
            if r.status != 200 or len(body) != 4096:
                raise SystemExit("nginx answered %d with %d bytes" % (r.status, len(body)))
            return p, port
        except OSError:
            if p.poll() is not None:
                raise SystemExit("nginx ended:\n" + open(os.path.join(work, "error.log")).read())
            time.sleep(0.02)
    raise SystemExit("nginx did not listen")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-b", dest="build", default=os.path.join(REPO, "build/bench"))
    ap.add_argument("-T", dest="tools", default=None, help="where deps.sh unpacked wrk and nginx")
    ap.add_argument("-c", dest="conns", type=int, default=64)
    ap.add_argument("-t", dest="seconds", type=float, default=5)
    ap.add_argument("-w", dest="threads", type=int, default=2, help="wrk's threads")
    ap.add_argument("-n", dest="logins", type=int, default=20)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tools = os.path.abspath(args.tools or os.path.join(build, "web-tools"))
    client = os.path.join(build, "bench/web/web_bus_client")
    progs = velmor_host.Programs(build)
    missing = progs.missing() + [p for p in (client,) if not os.path.exists(p)]
    if missing:
        sys.exit("not built: " + ", ".join(missing))
    for tool in ("usr/bin/wrk", "usr/sbin/nginx"):
        if not os.path.exists(os.path.join(tools, tool)):
            sys.exit("%s missing: run bench/web/deps.sh %s" % (tool, tools))
    wrk = Wrk(tools, args.conns, args.seconds, args.threads)

    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as work:
        velmor_host.stage(root, progs, password=PASSWORD)
        www = os.path.join(root, "www")
        with open(os.path.join(www, FILE), "wb") as f:
            f.write(os.urandom(4096))
        # nginx's worker runs as another user: the file must be readable.
        for d in (root, www):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(www, FILE), 0o644)
        host = velmor_host.Host(root, progs).start()
        nginx, nginx_port = start_nginx(tools, work, www)
        try:
            base = "http://127.0.0.1:%d" % host.port
            static = wrk.rate(base + "/" + FILE)
            reference = wrk.rate("http://127.0.0.1:%d/%s" % (nginx_port, FILE))

            conn = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
            login = rpc(conn, velmor_host.ANON, "session", "login", {"username": "root", "password": PASSWORD})
            if login[0] != 0:
                raise SystemExit("the login was refused: %r" % login)
            sid = login[1]["qobi_rpc_session"]
            access = {"scope": "qobi", "object": "session", "function": "access"}
            if rpc(conn, sid, "session", "access", access) != [0, {"access": True}]:
                raise SystemExit("session access is not granted through the bridge")
            body = {"jsonrpc": "2.0", "id": 1, "method": "call", "params": [sid, "session", "access", access]}
            bridge = wrk.rate(base + "/qobi/session.access", post_script(os.path.join(work, "access.lua"), body))
            r = subprocess.run([client, "-s", host.sock, "access", sid, "-c", str(args.conns),
                                "-t", str(args.seconds)], capture_output=True, text=True, timeout=args.seconds + 60)
            m = re.match(r"calls/s ([\d.]+)", r.stdout)
            if r.returncode or not m:
                raise SystemExit("the bus client failed: %s%s" % (r.stdout, r.stderr))
            direct = float(m.group(1))

            conn.request("GET", "/cgi-bin/velmor/")
            resp = conn.getresponse()
            resp.read()
            if resp.status != 403:
                raise SystemExit("the login page answered %d" % resp.status)
            dispatch = wrk.rate(base + "/cgi-bin/velmor/", want_2xx=False)

            bridge_ms = []
            for _ in range(args.logins):
                t = time.monotonic()
                res = rpc(conn, velmor_host.ANON, "session", "login", {"username": "root", "password": PASSWORD})
                bridge_ms.append((time.monotonic() - t) * 1000)
                if res[0] != 0:
                    raise SystemExit("a login through the bridge was refused")
            form = urllib.parse.urlencode({"velmor_username": "root", "velmor_password": PASSWORD})
            form_ms = []
            for _ in range(args.logins):
                t = time.monotonic()
                conn.request("POST", "/cgi-bin/velmor/", form, {"Content-Type": "application/x-www-form-urlencoded"})
                resp = conn.getresponse()
                resp.read()
                form_ms.append((time.monotonic() - t) * 1000)
                if resp.status != 302:
                    raise SystemExit("the form login answered %d" % resp.status)
            conn.close()
            r = subprocess.run([client, "-s", host.sock, "login", "root", PASSWORD, "-n", str(args.logins)],
                               capture_output=True, text=True, timeout=120)
            m = re.match(r"login-ms ([\d.]+) ([\d.]+)", r.stdout)
            if r.returncode or not m:
                raise SystemExit("the bus client's login failed: %s%s" % (r.stdout, r.stderr))
            direct_ms = (float(m.group(1)), float(m.group(2)))
        finally:
            nginx.terminate()
            nginx.wait()
            host.stop()

    b_med, b_p90 = percentiles(bridge_ms)
    f_med, f_p90 = percentiles(form_ms)
    print("%d keep-alive connections, %g s per run, wrk with %d threads" % (args.conns, args.seconds, args.threads))
    print("static      hastrel %10.1f req/s   nginx-light %10.1f req/s   ratio %.3f (4 KiB file)"
          % (static, reference, static / reference))
    print("bridge      hastrel %10.1f calls/s bus client  %10.1f calls/s ratio %.3f (session access)"
          % (bridge, direct, bridge / direct))
    print("dispatcher  hastrel %10.1f req/s   static      %10.1f req/s   ratio %.4f (login page)"
          % (dispatch, static, dispatch / static))
    print("login       bridge %.1f ms (p90 %.1f), form %.1f ms (p90 %.1f), bus client %.1f ms (p90 %.1f); "
          "ratios %.2f, %.2f (median, %d logins)"
          % (b_med, b_p90, f_med, f_p90, direct_ms[0], direct_ms[1], b_med / direct_ms[0], f_med / direct_ms[0],
             args.logins))


if __name__ == "__main__":
    main()

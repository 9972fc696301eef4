#!/usr/bin/python3
"""Dispatcher requests per second against static files, both through hastrel
in the same run: keep-alive clients fetch a 4 KiB static file, then the
dispatcher's login page (a full dispatch with its bus calls).

  cmake --build build/bench --target hastrel mirrad qobid quorm_cli velmor_modules
  bench/web/run.py [-b build/bench] [-c 8] [-t 5]

Prints both rates and their ratio (dispatcher / static)."""
import argparse
import http.client
import os
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "userland/velmor-server/tests"))
import velmor_host  # noqa: E402


def rate(port, path, conns, seconds, want):
    counts = [0] * conns
    errors = []
    stop = time.monotonic() + seconds

    def worker(i):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            while time.monotonic() < stop:
                c.request("GET", path)
                r = c.getresponse()
                r.read()
                if r.status != want:
                    errors.append(r.status)
                    return
                counts[i] += 1
        finally:
            c.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(conns)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit("%s answered %s" % (path, errors[0]))
    return sum(counts) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-b", dest="build", default=os.path.join(REPO, "build/bench"))
    ap.add_argument("-c", dest="conns", type=int, default=8)
    ap.add_argument("-t", dest="seconds", type=float, default=5)
    args = ap.parse_args()
    progs = velmor_host.Programs(args.build)
    if progs.missing():
        sys.exit("not built: " + ", ".join(progs.missing()))
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as www:
        with open(os.path.join(www, "file4k.txt"), "w") as f:
            f.write("x" * 4096)
        velmor_host.stage(root, progs, www=www)
        host = velmor_host.Host(root, progs).start()
        try:
            static = rate(host.port, "/file4k.txt", args.conns, args.seconds, 200)
            dispatch = rate(host.port, "/cgi-bin/velmor/", args.conns, args.seconds, 403)
        finally:
            host.stop()
    print("static      %10.1f requests/s (4 KiB file, %d keep-alive connections)" % (static, args.conns))
    print("dispatcher  %10.1f requests/s (login page)" % dispatch)
    print("ratio       %10.4f (dispatcher / static)" % (dispatch / static))


if __name__ == "__main__":
    main()

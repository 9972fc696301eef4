#!/usr/bin/python3
"""Runs the web interface on the host: stages a root (a temporary one unless
-R is given) from the host build, starts the bus daemon, mirrad and hastrel
on it, prints the URL and the login, and runs until interrupted.

  make host JOBS=4
  tests/web/run_host.py [-R dir] [-p 127.0.0.1:8080] [-P 127.0.0.1:8443] [--www userland/velmor/www] [--password root]

The dispatcher is at /cgi-bin/velmor/, the bus bridge at /qobi/ and
/cgi-bin/velmor/admin/qobi/; files below --www (default: userland/velmor/www
of this tree when present) are copied into the root's /www (hastrel serves no
link out of its root): restart, or copy again, to pick up changes. The
templates, menus and quorm modules are links into this tree."""
import argparse
import os
import signal
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "userland/velmor-server/tests"))
import velmor_host  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-R", dest="root", help="root directory to stage into (default: a temporary one)")
    ap.add_argument("-p", dest="listen", default="127.0.0.1:0", help="listener, address:port (port 0: a free one)")
    ap.add_argument("-P", dest="https", help="an HTTPS listener too, address:port (its certificate is made in the root)")
    ap.add_argument("-b", dest="build", help="host build directory (default: build/host)")
    ap.add_argument("--www", help="static files to serve below /www")
    ap.add_argument("--password", default="root", help="root's password (default: root)")
    args = ap.parse_args()

    progs = velmor_host.Programs(args.build)
    missing = progs.missing()
    if missing:
        sys.exit("not built: " + ", ".join(missing) + " (make host)")
    www = args.www or os.path.join(REPO, "userland/velmor/www")
    tmp = None
    root = args.root
    if not root:
        tmp = tempfile.TemporaryDirectory(prefix="velmor-host.")
        root = tmp.name
    root = os.path.abspath(root)
    os.makedirs(root, exist_ok=True)
    velmor_host.stage(root, progs, password=args.password, www=www if os.path.isdir(www) else None)
    host = velmor_host.Host(root, progs)
    try:
        host.start(args.listen, https=args.https)
        print("root      %s" % root)
        print("log       %s" % host.log)
        print("url       http://127.0.0.1:%d/cgi-bin/velmor/" % host.port)
        if host.tls_port:
            print("https     https://127.0.0.1:%d/cgi-bin/velmor/ (certificate %s/etc/hastrel.crt)" % (host.tls_port, root))
        print("login     root / %s" % args.password, flush=True)
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        host.stop()
        if tmp:
            tmp.cleanup()


if __name__ == "__main__":
    main()

"""A host run of the web interface: a staged root with the bus daemon, mirrad
and hastrel from a host build, serving the CGI dispatcher on 127.0.0.1.
Shared by the tests and tests/web/run_host.py."""
import ctypes
import glob
import json
import os
import re
import shutil
import subprocess
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(os.path.dirname(SRC))
ANON = "0" * 32

HASTREL_CONFIG = """
config hastrel 'main'
	list listen_http '127.0.0.1:80'
	option home '/www'
	option cgi_prefix '/cgi-bin'
	option qobi_prefix '/qobi'
	option max_requests '8'
	option script_timeout '{script_timeout}'
	option network_timeout '30'
	option http_keepalive '20'
"""

MIRRAD_CONFIG = """
config login
	option username 'root'
	option password '$p$root'
	list read '*'
	list write '*'
"""


def crypt(password, salt="$6$velmorhost$"):
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), salt.encode()).decode()


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(target, path)


class Programs:
    """Where the programs of a host build are; the tests get them from ctest's
    environment, the host run from the build directory."""

    def __init__(self, build=None):
        env = os.environ
        build = os.path.abspath(build or env.get("QUENDAY_BUILD") or os.path.join(REPO, "build/host"))
        u = os.path.join(build, "userland")
        self.quorm = env.get("QUORM") or os.path.join(u, "quorm/quorm")
        self.quorm_moddir = env.get("QUORM_MODDIR") or os.path.join(u, "quorm/modules")
        self.velmor_moddir = env.get("VELMOR_MODDIR") or os.path.join(u, "velmor-server/modules")
        self.qobid = env.get("QOBID") or os.path.join(u, "qobi/qobid")
        self.mirrad = env.get("MIRRAD") or os.path.join(u, "mirrad/mirrad")
        self.hastrel = env.get("HASTREL") or os.path.join(u, "hastrel/hastrel")
        cgi_io = os.path.join(os.path.dirname(self.hastrel), "cgi-io")
        self.cgi_io = cgi_io if os.path.exists(cgi_io) else None
        self.mirrad_files = env.get("MIRRAD_FILES") or os.path.join(REPO, "userland/mirrad/files")
        self.mirrad_plugins = env.get("MIRRAD_PLUGINDIR") or os.path.join(os.path.dirname(self.mirrad), "plugins")

    def missing(self):
        return [p for p in (self.quorm, self.qobid, self.mirrad, self.hastrel,
                            os.path.join(self.velmor_moddir, "velmorhttp.so")) if not os.path.exists(p)]


def cgi_wrapper(progs, root):
    """The CGI program as the host runs it: the build's interpreter on the
    tree's script and modules (the image's starts "#!/usr/bin/env quorm")."""
    return ("#!/bin/sh\nexec '%s' -L '%s' -L '%s' -L '%s/usr/share/quorm' '%s/velmor.cgi'\n"
            % (progs.quorm, progs.quorm_moddir, progs.velmor_moddir, root, SRC))


def stage(root, progs, password="root", www=None, script_timeout=30):
    """Builds the tree: configuration, accounts, access lists, menus, the
    modules and templates, the CGI program and the static files."""
    write(os.path.join(root, "etc/config/hastrel"), HASTREL_CONFIG.format(script_timeout=script_timeout))
    write(os.path.join(root, "etc/config/mirrad"), MIRRAD_CONFIG)
    shutil.copy(os.path.join(SRC, "files/velmor.config"), os.path.join(root, "etc/config/velmor"))
    shutil.copy(os.path.join(SRC, "files/vektrack.config"), os.path.join(root, "etc/config/vektrack"))
    write(os.path.join(root, "etc/config/network"),
          "config interface 'loopback'\n\toption device 'lo'\n\toption proto 'static'\n")
    write(os.path.join(root, "etc/config/system"), "config system\n\toption hostname 'Quenday'\n")
    write(os.path.join(root, "etc/shadow"), "root:%s:19000:0:99999:7:::\n" % crypt(password), 0o600)
    write(os.path.join(root, "etc/os-release"),
          'NAME="Quenday"\nVERSION="host"\nHOME_URL="https://quenday.org/"\nBUILD_ID="r1"\n')
    acl = os.path.join(root, "usr/share/mirrad/acl.d")
    os.makedirs(acl, exist_ok=True)
    for f in glob.glob(os.path.join(SRC, "acl.d/*.json")):
        shutil.copy(f, os.path.join(acl, os.path.basename(f)))
    shutil.copy(os.path.join(progs.mirrad_files, "unauthenticated.json"),
                os.path.join(root, "usr/share/mirrad/acl.d/unauthenticated.json"))
    os.makedirs(os.path.join(root, "usr/share/velmor/menu.d"), exist_ok=True)
    for f in glob.glob(os.path.join(SRC, "menu.d/*.json")):
        shutil.copy(f, os.path.join(root, "usr/share/velmor/menu.d", os.path.basename(f)))
    qdir = os.path.join(root, "usr/share/quorm/velmor")
    for name in ("dispatcher.qm", "runtime.qm", "http.qm", "zoneinfo.qm", "controller"):
        link(os.path.join(SRC, "modules/velmor", name), os.path.join(qdir, name))
    link(os.path.join(SRC, "template"), os.path.join(qdir, "template"))
    # mirrad runs the bus object of the interface's script itself, with the
    # native modules where the image has them, and loads its native plug-ins
    # (velmor-rpc among them).
    link(os.path.join(SRC, "rpc", "velmor.qm"), os.path.join(root, "usr/share/mirrad/quorm", "velmor"))
    lib = os.path.join(root, "usr/lib/quorm")
    for d in (progs.quorm_moddir, progs.velmor_moddir):
        for path in glob.glob(os.path.join(d, "*.so")) + glob.glob(os.path.join(d, "*/*.so")):
            link(os.path.abspath(path), os.path.join(lib, os.path.relpath(path, d)))
    for path in glob.glob(os.path.join(progs.mirrad_plugins, "*.so")):
        link(os.path.abspath(path), os.path.join(root, "usr/lib/mirrad", os.path.basename(path)))
    write(os.path.join(root, "www/cgi-bin/velmor"), cgi_wrapper(progs, root), 0o755)
    if progs.cgi_io:
        for gw in ("cgi-upload", "cgi-download", "cgi-exec", "cgi-backup"):
            link(progs.cgi_io, os.path.join(root, "www/cgi-bin", gw))
    # The backup download's archive tool.
    os.makedirs(os.path.join(root, "sbin"), exist_ok=True)
    shutil.copy(os.path.join(SRC, "scripts/sysupgrade.standin"), os.path.join(root, "sbin/sysupgrade"))
    if www:
        # Copied: hastrel serves no link that leads out of its root.
        for name in os.listdir(www):
            if name == "cgi-bin":
                continue
            src, dst = os.path.join(www, name), os.path.join(root, "www", name)
            if os.path.isdir(src):
                shutil.copytree(src, dst, dirs_exist_ok=True)
            else:
                shutil.copy(src, dst)
    if not os.path.exists(os.path.join(root, "www/index.html")):
        write(os.path.join(root, "www/index.html"),
              '<!DOCTYPE html>\n<html><head><meta http-equiv="cache-control" content="no-cache">\n'
              '<meta http-equiv="refresh" content="0; URL=cgi-bin/velmor/"></head><body></body></html>\n')
    link("/dev/urandom", os.path.join(root, "dev/urandom"))
    for d in ("var/run/qobi", "tmp", "acl", "etc/velmor-uploads"):
        os.makedirs(os.path.join(root, d), exist_ok=True)


class Host:
    """The three daemons on a staged root; `port` once hastrel listens."""

    def __init__(self, root, progs, log=None):
        self.root = root
        self.progs = progs
        self.sock = os.path.join(root, "var/run/qobi/qobi.sock")
        self.log = log or os.path.join(root, "host.log")
        self.procs = []
        self.port = None

    def _spawn(self, argv):
        out = open(self.log, "a")
        p = subprocess.Popen(argv, stdout=out, stderr=out)
        out.close()
        self.procs.append(p)
        return p

    def start(self, listen="127.0.0.1:0", hastrel=True, https=None):
        """`https`: an HTTPS listener as well ("127.0.0.1:0"), its port in
        `tls_port` (the certificate is made in the root's /etc)."""
        self._spawn([self.progs.qobid, "-s", self.sock, "-A", os.path.join(self.root, "acl")])
        for _ in range(1000):
            if os.path.exists(self.sock):
                break
            time.sleep(0.01)
        self._spawn([self.progs.mirrad, "-s", self.sock, "-R", self.root])
        if not hastrel:
            self.wait_session()
            return self
        h = self._spawn([self.progs.hastrel, "-s", self.sock, "-R", self.root, "-p", listen] +
                        (["-P", https] if https else []))
        self.tls_port = None
        for _ in range(1000):
            with open(self.log) as f:
                text = f.read()
            m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", text)
            t = re.search(r"Listening with TLS on 127\.0\.0\.1:(\d+)", text)
            if m and (t or not https):
                self.port = int(m.group(1))
                self.tls_port = int(t.group(1)) if t else None
                break
            if h.poll() is not None:
                raise RuntimeError("hastrel ended:\n" + open(self.log).read())
            time.sleep(0.01)
        else:
            raise RuntimeError("hastrel did not listen")
        self.wait_session()
        return self

    def wait_session(self):
        """mirrad's objects, its plug-ins' included, are on the bus once
        `session` answers."""
        for _ in range(1000):
            r = subprocess.run([self.progs.qobid.replace("qobid", "qobi"), "-s", self.sock, "list", "session"],
                               capture_output=True, text=True)
            if r.returncode == 0 and "session" in r.stdout:
                return
            time.sleep(0.01)
        raise RuntimeError("mirrad did not publish session:\n" + open(self.log).read())

    def cgi(self, path="/", method="GET", body=b"", env=None, timeout=30):
        """Runs the CGI program as hastrel would: returns (status, headers
        as a list of (lower-case name, value), body, standard error)."""
        e = {"PATH": "/usr/bin:/bin", "QUENDAY_ROOT": self.root, "GATEWAY_INTERFACE": "CGI/1.1",
             "REQUEST_METHOD": method, "SCRIPT_NAME": "/cgi-bin/velmor", "PATH_INFO": path,
             "QUERY_STRING": "", "REMOTE_ADDR": "10.0.0.1", "SERVER_PROTOCOL": "HTTP/1.1",
             "DOCUMENT_ROOT": os.path.join(self.root, "www")}
        if isinstance(body, str):
            body = body.encode()
        if body or method == "POST":
            e["CONTENT_LENGTH"] = str(len(body))
            e.setdefault("CONTENT_TYPE", "application/x-www-form-urlencoded")
        e.update(env or {})
        if "CONTENT_TYPE" in (env or {}) and env["CONTENT_TYPE"] is None:
            del e["CONTENT_TYPE"]
        r = subprocess.run([os.path.join(self.root, "www/cgi-bin/velmor")], input=body, env=e,
                           capture_output=True, timeout=timeout, cwd=os.path.join(self.root, "www/cgi-bin"))
        head, sep, rest = r.stdout.partition(b"\r\n\r\n")
        assert sep, (r.stdout, r.stderr)
        lines = head.decode().split("\r\n")
        m = re.match(r"Status: (\d+) (.*)$", lines[0])
        assert m, lines
        headers = []
        for line in lines[1:]:
            k, _, v = line.partition(": ")
            headers.append((k.lower(), v))
        return int(m.group(1)), headers, rest, r.stderr.decode()

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []

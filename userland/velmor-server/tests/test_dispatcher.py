"""The CGI dispatcher run as hastrel runs it (environment and standard input
in, status, headers and body out) on a staged root with a real bus daemon
and mirrad."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velmor_host  # noqa: E402

PROGS = velmor_host.Programs()
pytestmark = pytest.mark.skipif(bool(PROGS.missing()), reason="programs not built: %s" % PROGS.missing())

ANON = "0" * 32
COOKIE_RE = re.compile(r"^sysauth_http=([0-9a-f]{32}); path=/cgi-bin/velmor; SameSite=strict; HttpOnly$")


@pytest.fixture(scope="module")
def host():
    with tempfile.TemporaryDirectory() as root:
        velmor_host.stage(root, PROGS, password="secret")
        h = velmor_host.Host(root, PROGS).start(hastrel=False)
        yield h
        h.stop()


def header(headers, name):
    vals = [v for k, v in headers if k == name]
    return vals[0] if vals else None


def login(host, password="secret", env=None):
    return host.cgi("/admin", "POST", "velmor_username=root&velmor_password=" + password, env=env)


@pytest.fixture(scope="module")
def sid(host):
    st, hd, body, err = login(host)
    assert st == 302, (body, err)
    return COOKIE_RE.match(header(hd, "set-cookie")).group(1)


def with_cookie(sid, extra=None):
    e = {"HTTP_COOKIE": "other=1; sysauth_http=%s" % sid}
    e.update(extra or {})
    return e


def session_token(host, sid):
    r = subprocess.run([PROGS.qobid.replace("qobid", "qobi"), "-s", host.sock, "call", "session", "get",
                        json.dumps({"qobi_rpc_session": sid})], capture_output=True, text=True)
    return json.loads(r.stdout)["values"]["token"]


def test_login_page_when_not_logged_in(host):
    for path in ("/", "", "/admin", "/admin/status/overview"):
        st, hd, body, _ = host.cgi(path)
        assert st == 403, path
        assert header(hd, "x-velmor-login-required") == "yes"
        assert b'name="velmor_username"' in body and b'name="velmor_password"' in body
        assert b'value="root"' in body  # duser
    # A node that needs a session but allows no login: the header, no body.
    st, hd, body, _ = host.cgi("/admin/vek/apply_rollback", "POST", "token=x")
    assert st == 403 and header(hd, "x-velmor-login-required") == "yes" and body == b""


def test_login_table(host):
    cases = [
        # password, status, log word
        ("secret", 302, "accepted"),
        ("wrong", 403, "failed"),
        ("", 403, "failed"),
    ]
    for password, want, word in cases:
        st, hd, body, err = login(host, password)
        assert st == want, (password, body)
        assert ("[info] velmor: %s login on /admin/status/overview for root from 10.0.0.1" % word) in err
        assert password == "" or password not in err.replace("secret" if want != 302 else "\0", "")
        if want == 302:
            assert COOKIE_RE.match(header(hd, "set-cookie"))
            assert header(hd, "location") == "/cgi-bin/velmor/admin/status/overview"
        else:
            assert header(hd, "set-cookie") is None
            assert header(hd, "x-velmor-login-required") == "yes"
            assert b"Invalid username and/or password" in body
    # The credentials may come as HTTP_AUTH_USER / HTTP_AUTH_PASS instead.
    st, hd, _, _ = host.cgi("/admin", env={"HTTP_AUTH_USER": "root", "HTTP_AUTH_PASS": "secret"})
    assert st == 302
    # Over HTTPS the cookie is the secure one.
    st, hd, _, _ = login(host, env={"HTTPS": "on"})
    assert st == 302
    assert re.match(r"^sysauth_https=[0-9a-f]{32}; path=/cgi-bin/velmor; SameSite=strict; HttpOnly; secure$",
                    header(hd, "set-cookie"))


def test_page_with_session(host, sid):
    st, hd, body, err = host.cgi("/admin/status/overview", env=with_cookie(sid))
    assert st == 200, (body, err)
    assert header(hd, "content-type") == "text/html; charset=UTF-8"
    for name, value in (("cache-control", "no-cache"), ("expires", "0"), ("x-frame-options", "SAMEORIGIN"),
                        ("x-xss-protection", "1; mode=block"), ("x-content-type-options", "nosniff")):
        assert header(hd, name) == value
    m = re.search(rb"L = new Velmor\((.*)\);", body)
    env = json.loads(m.group(1))
    assert env["sessionid"] == sid and env["token"] == session_token(host, sid)
    assert env["scriptname"] == "/cgi-bin/velmor" and env["requestpath"] == ["admin", "status", "overview"]
    assert env["apply_rollback"] == 90 and env["apply_holdoff"] == 4
    assert b"\\/velmor-static\\/resources" in m.group(1)  # slashes escaped
    # A bad cookie is no session.
    st, hd, _, _ = host.cgi("/admin/status/overview", env=with_cookie("f" * 32))
    assert st == 403 and header(hd, "x-velmor-login-required") == "yes"


def test_theme_frame(host, sid):
    """The page frame the client's scripts draw into, and the theme
    variants' colour scheme: the plain theme follows the browser's."""
    conf = os.path.join(host.root, "etc/config/velmor")
    saved = open(conf).read()
    cases = [("/velmor-static/bootstrap", None), ("/velmor-static/bootstrap-dark", "true"),
             ("/velmor-static/bootstrap-light", "false")]
    try:
        for media, dark in cases:
            with open(conf, "w") as f:
                f.write(saved.replace("option mediaurlbase '/velmor-static/bootstrap'", "option mediaurlbase '%s'" % media))
            st, hd, body, err = host.cgi("/admin/status/overview", env=with_cookie(sid))
            assert st == 200, err
            page = body.decode()
            for ident in ("topmenu", "modemenu", "tabmenu", "indicators", "maincontent", "view"):
                assert page.count('id="%s"' % ident) == 1, (media, ident)
            assert "L.require('menu-bootstrap')" in page
            assert page.index("L.require('menu-bootstrap')") > page.index("L = new Velmor(")
            assert ('href="%s/cascade.css"' % media) in page
            html = re.search(r"<html[^>]*>", page).group(0)
            if dark:
                assert ('data-darkmode="%s"' % dark) in html and "prefers-color-scheme" not in page, media
            else:
                assert "data-darkmode" not in html and "prefers-color-scheme: dark" in page
    finally:
        with open(conf, "w") as f:
            f.write(saved)


def test_post_rules(host, sid):
    token = session_token(host, sid)
    st, hd, body, _ = host.cgi("/admin/vek/revert", env=with_cookie(sid))
    assert (st, header(hd, "allow")) == (405, "POST")
    st, hd, body, _ = host.cgi("/admin/vek/revert", "POST", "token=bad", env=with_cookie(sid))
    assert st == 403 and b"Form token mismatch" in body
    st, hd, body, _ = host.cgi("/admin/vek/revert", "POST", "", env=with_cookie(sid))
    assert st == 403 and b"Form token mismatch" in body
    st, hd, body, err = host.cgi("/admin/vek/revert", "POST", "token=" + token, env=with_cookie(sid))
    assert (st, body) == (200, b"OK"), err
    # CORS preflight on a CORS node.
    st, hd, _, _ = host.cgi("/admin/vek/confirm", "OPTIONS", env={"HTTP_ORIGIN": "http://x"})
    assert st == 200 and header(hd, "access-control-allow-origin") == "http://x"
    assert header(hd, "access-control-allow-methods") == "GET, POST, OPTIONS"


def test_not_found_texts(host, sid):
    st, hd, body, _ = host.cgi("/admin/nonexistent/<b>", env=with_cookie(sid))
    assert st == 404
    assert b"No page is registered at '/admin/nonexistent/&#60;b&#62;'." in body
    pre = re.search(rb"<pre>(.*?)</pre>", body, re.S).group(1)
    assert b"<b>" not in pre and b"&#60;b&#62;" in pre
    st, _, body, _ = host.cgi("/nothing")
    assert st == 404 and b"If the extension was recently installed" in body


def rpc(host, payload, sid=None, ctype="application/json", method="POST"):
    body = payload if isinstance(payload, (str, bytes)) else json.dumps(payload)
    env = {"CONTENT_TYPE": ctype}
    if sid:
        env["HTTP_COOKIE"] = "sysauth_http=" + sid
    st, hd, out, err = host.cgi("/admin/qobi/x", method, body, env=env)
    return st, hd, out, err


def test_qobi_bridge(host, sid):
    def one(payload, sid=None):
        st, _, out, err = rpc(host, payload, sid)
        assert st == 200, err
        return json.loads(out)

    call = lambda s, o, m, a=None, i=1: {"jsonrpc": "2.0", "id": i, "method": "call",
                                         "params": [s, o, m] + ([a] if a is not None else [])}
    assert one("{not json")["error"] == {"code": -32700, "message": "Parse error"}
    assert one({"jsonrpc": "2.0", "method": "call"})["error"]["code"] == -32600
    assert one({"jsonrpc": "1.0", "id": 1, "method": "call"})["error"]["code"] == -32600
    assert one({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [ANON, "x"]})["error"] == \
        {"code": -32600, "message": "Invalid parameters"}
    assert one(call(ANON, "session", "get", [1]))["error"] == {"code": -32602, "message": "Invalid parameters"}
    assert one(call(ANON, "session", "get", {"qobi_rpc_session": sid}))["error"]["code"] == -32602
    assert one({"jsonrpc": "2.0", "id": 1, "method": "nope"})["error"] == \
        {"code": -32601, "message": "Method not found"}
    # Anonymous: only what "unauthenticated" grants.
    assert one(call(ANON, "session", "list"))["error"] == {"code": -32002, "message": "Access denied"}
    r = one(call(ANON, "session", "access", {"scope": "qobi", "object": "session", "function": "login"}))
    assert r.get("result") == [0, {"access": True}] and r["id"] == 1 and r["jsonrpc"] == "2.0"
    # The all-zero id stands for the cookie's login, and a batch answers in order.
    probe = {"scope": "qobi", "object": "velmor", "function": "setPassword"}
    batch = [call(ANON, "session", "access", probe, 1), {"jsonrpc": "2.0", "id": 2, "method": "list"},
             call(sid, "session", "access", probe, 3)]
    out = one(batch, sid)
    assert [x["id"] for x in out] == [1, 2, 3]
    assert out[0]["result"] == [0, {"access": True}] == out[2]["result"]
    assert one(batch)[0]["result"] == [0, {"access": False}]  # no cookie: anonymous
    assert "session" in out[1]["result"]
    sig = one({"jsonrpc": "2.0", "id": 4, "method": "list", "params": ["session"]})["result"]["session"]
    assert sig["login"] == {"username": "string", "password": "string", "timeout": "number"}
    assert one({"jsonrpc": "2.0", "id": 5, "method": "list", "params": "session"})["error"]["code"] == -32602
    # Only POST with JSON: a text or form post is what another site can send.
    st, hd, _, _ = rpc(host, batch, sid, method="GET")
    assert (st, header(hd, "allow")) == (405, "POST")
    for ctype in ("text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x"):
        assert rpc(host, json.dumps(call(ANON, "session", "get")), sid, ctype=ctype)[0] == 415


def test_menu_and_translations(host, sid):
    st, hd, body, _ = host.cgi("/admin/menu", env=with_cookie(sid))
    tree = json.loads(body)
    admin = tree["children"]["admin"]
    assert admin["children"]["status"]["children"]["overview"].get("satisfied") is True
    st, hd, body, _ = host.cgi("/admin/menu")
    overview = json.loads(body)["children"]["admin"]["children"]["status"]["children"]["overview"]
    assert overview["satisfied"] is False  # no session: its group is denied
    # A catalog: key hash -> text, served as window.TR.
    d = os.path.join(host.root, "usr/lib/lua/velmor/i18n")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "base.de.lmo"), "wb") as f:
        f.write(lmo([(0, "nplurals=2; plural=(n > 1);")]))
        for text, tr in (("Overview", "Übersicht"), ("Log in", 'An"melden')):
            b = text.encode()
            key = sfh(b, len(b))
            t = tr.encode()
            f.write(key.to_bytes(4, "big") + len(t).to_bytes(4, "big") + t)
    st, hd, body, err = host.cgi("/admin/translations/de")
    assert st == 200, err
    assert header(hd, "content-type").startswith("application/javascript")
    text = body.decode()
    assert text.startswith("window.TR={") and text.endswith("};")
    assert ('"%08x":"Übersicht",' % sfh(b"Overview", 8)) in text
    assert ('"%08x":"An\\"melden",' % sfh(b"Log in", 6)) in text
    # The header's rule becomes TR.pluralIndex; the header itself is no entry.
    assert '"00000000"' not in text and '"pluralIndex":(function(){' in text
    r = subprocess.run(["node", "-e", "var window = {};" + text +
                        "console.log([0, 1, 2].map(function(n) { return window.TR.pluralIndex(n); }).join(' '))"],
                       capture_output=True, text=True, timeout=30)
    assert r.stdout.split() == ["0", "0", "1"], r.stderr


def test_logout(host):
    st, hd, _, _ = login(host)
    mine = COOKIE_RE.match(header(hd, "set-cookie")).group(1)
    st, hd, _, _ = host.cgi("/admin/logout", env=with_cookie(mine))
    assert st == 302 and header(hd, "location") == "/cgi-bin/velmor"
    assert header(hd, "set-cookie") == "sysauth_http=; expires=Thu, 01 Jan 1970 01:00:00 GMT; path=/cgi-bin/velmor"
    assert host.cgi("/admin/status/overview", env=with_cookie(mine))[0] == 403


def test_apply_rollback_one_timeout(host, sid):
    """The stored rollback expires when the daemon's does: one time-out."""
    token = session_token(host, sid)
    st, _, out, _ = rpc(host, {"jsonrpc": "2.0", "id": 1, "method": "call",
                               "params": [sid, "vek", "set", {"config": "network", "section": "loopback",
                                                              "values": {"mtu": "1500"}}]}, sid)
    assert json.loads(out)["result"] == [0], out
    st, hd, body, err = host.cgi("/admin/vek/apply_rollback", "POST", "token=" + token, env=with_cookie(sid))
    assert st == 200, (st, body, err)
    stored = json.load(open(os.path.join(host.root, "var/run/velmor-rollback.json")))
    assert stat.S_IMODE(os.stat(os.path.join(host.root, "var/run/velmor-rollback.json")).st_mode) == 0o600
    import time
    assert 88 <= stored["timeout"] - time.time() <= 91
    assert json.loads(body)["token"] == stored["token"] and stored["session"] == sid
    # A wrong token is refused, the right one confirms, once.
    st, _, body, _ = host.cgi("/admin/vek/confirm", "POST", "token=nope")
    assert (st, body) == (403, b"Permission denied")
    st, _, body, _ = host.cgi("/admin/vek/confirm", "POST", "token=" + stored["token"])
    assert (st, body) == (200, b"OK")
    st, _, body, _ = host.cgi("/admin/vek/confirm", "POST", "token=" + stored["token"])
    assert st == 204 and body == b""
    assert "option mtu '1500'" in open(os.path.join(host.root, "etc/config/network")).read()


# ---------------------------------------------------------------- menus and cache

def sfh(data, hash_):
    """SuperFastHash, written out from Hsieh's description, as the reference."""
    def get16(b, i):
        return b[i] | (b[i + 1] << 8)
    M = 0xFFFFFFFF
    n = len(data)
    if n == 0:
        return 0
    rem, i = n & 3, 0
    for _ in range(n >> 2):
        hash_ = (hash_ + get16(data, i)) & M
        tmp = ((get16(data, i + 2) << 11) ^ hash_) & M
        hash_ = ((hash_ << 16) ^ tmp) & M
        i += 4
        hash_ = (hash_ + (hash_ >> 11)) & M
    sc = lambda x: x - 256 if x >= 128 else x
    if rem == 3:
        hash_ = (hash_ + get16(data, i)) & M
        hash_ ^= (hash_ << 16) & M
        hash_ ^= (sc(data[i + 2]) << 18) & M
        hash_ = (hash_ + (hash_ >> 11)) & M
    elif rem == 2:
        hash_ = (hash_ + get16(data, i)) & M
        hash_ ^= (hash_ << 11) & M
        hash_ = (hash_ + (hash_ >> 17)) & M
    elif rem == 1:
        hash_ = (hash_ + sc(data[i])) & M
        hash_ ^= (hash_ << 10) & M
        hash_ = (hash_ + (hash_ >> 1)) & M
    hash_ ^= (hash_ << 3) & M
    hash_ = (hash_ + (hash_ >> 5)) & M
    hash_ ^= (hash_ << 4) & M
    hash_ = (hash_ + (hash_ >> 17)) & M
    hash_ ^= (hash_ << 25) & M
    hash_ = (hash_ + (hash_ >> 6)) & M
    return hash_


def quorm(expr):
    r = subprocess.run([PROGS.quorm, "-L", PROGS.quorm_moddir, "-L", PROGS.velmor_moddir, "-e", expr],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_string_hash_vectors():
    texts = [b"", b"a", b"ab", b"abc", b"abcd", b"abcde", b"Hello, world!", "Übersicht".encode(),
             b"\xff\xfe\x80", bytes(range(256)), b"x" * 1000]
    for init in (None, 0, 0x1B716D62):
        exprs = []
        for t in texts:
            lit = "".join("\\x%02x" % c for c in t)
            exprs.append('"%s"' % lit + ("" if init is None else ", %d" % init))
        out = quorm("let c = require('velmor.core'); for (let _, a in [%s]) print(c.hash(...a), '\\n');"
                    % ", ".join("[%s]" % e for e in exprs)).split()
        want = [str(sfh(t, len(t) if init is None else init)) for t in texts]
        assert out == want, init


# Plural rules of catalog headers: (header, {count: form}); malformed rules
# (those listed in PLURAL_MALFORMED) and forms out of range fall back to
# English ones.
PLURAL_RULES = [
    ("nplurals=2; plural=(n != 1);", {0: 1, 1: 0, 2: 1, 100: 1}),
    ("nplurals=1; plural=0;", {0: 0, 1: 0, 7: 0}),
    ("nplurals=2; plural=(n > 1);", {0: 0, 1: 0, 2: 1}),
    ("nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);",
     {1: 0, 2: 1, 4: 1, 5: 2, 11: 2, 12: 2, 21: 0, 22: 1, 25: 2, 111: 2, 112: 2}),
    ("nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5;",
     {0: 0, 1: 1, 2: 2, 3: 3, 10: 3, 11: 4, 99: 4, 100: 5, 102: 5, 103: 3}),
    ("Language: xx\nnplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;\n", {1: 0, 3: 1, 5: 2}),
    ("nplurals=2; plural=!(n/0 == 0 && n%0 == 0) + n/3 - n*0;", {1: 0, 2: 0, 3: 1, 5: 1}),
    ("nplurals=2; plural=n+5;", {1: 0, 2: 1}),
]
PLURAL_MALFORMED = [
    "nplurals=2; plural=(n != 1;",
    "nplurals=2; plural=n ? 1;",
    "nplurals=2; plural=x;",
    "nplurals=2; plural=n <> 1;",
    "nplurals=2; plural=" + "(" * 100000 + "n" + ")" * 100000 + ";",
    "nplurals=2; plural=" + "!" * 100000 + "n;",
]


def lmo(entries):
    out = b""
    for key, text in entries:
        t = text.encode()
        out += key.to_bytes(4, "big") + len(t).to_bytes(4, "big") + t
    return out


def test_plural_rules(tmp_path):
    forms = [("item\2%d" % i).encode() for i in range(6)]
    for header, want in PLURAL_RULES + [(h, {0: 1, 1: 0, 2: 1}) for h in PLURAL_MALFORMED]:
        with open(tmp_path / "plural.xx.lmo", "wb") as f:
            f.write(lmo([(0, header)] + [(sfh(k, len(k)), "form%d" % i) for i, k in enumerate(forms)]))
        counts = sorted(want)
        out = quorm("let c = require('velmor.core'); c.load_catalog('xx', '%s'); "
                    "for (let _, n in %s) print(c.ntranslate(n, 'item', 'items'), ' '); print('\\n', c.plural_function());"
                    % (tmp_path, json.dumps(counts)))
        got, _, js = out.partition("\n")
        assert got.split() == ["form%d" % want[n] for n in counts], header[:80]
        if header in PLURAL_MALFORMED:
            assert js == "", header[:80]
            continue
        # The browser's rule, built from the parsed expression, agrees.
        r = subprocess.run(["node", "-e", "var f = %s; console.log(%s.map(f).join(' '))" % (js, json.dumps(counts))],
                           capture_output=True, text=True, timeout=30)
        assert r.stdout.split() == [str(want[n]) for n in counts], (header[:80], js, r.stderr)


def staged_menu(host, files):
    d = os.path.join(host.root, "usr/share/velmor/menu.d")
    saved = {n: open(os.path.join(d, n)).read() for n in os.listdir(d)}
    for n in os.listdir(d):
        os.unlink(os.path.join(d, n))
    for name, data in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(data if isinstance(data, str) else json.dumps(data))
    return saved


def restore_menu(host, saved):
    d = os.path.join(host.root, "usr/share/velmor/menu.d")
    for n in os.listdir(d):
        os.unlink(os.path.join(d, n))
    for n, text in saved.items():
        with open(os.path.join(d, n), "w") as f:
            f.write(text)


def view(path, **kw):
    d = {"action": {"type": "view", "path": path}}
    d.update(kw)
    return d


def chosen(host, path="/"):
    st, hd, body, err = host.cgi(path)
    assert st == 200, (st, body, err)
    return json.loads(re.search(rb"L = new Velmor\((.*)\);", body).group(1))["dispatchpath"]


def test_firstchild_table(host):
    cases = [
        # same order: the one met first (files in name order, keys in order)
        ({"a.json": {"one": view("v/one", title="One", order=5), "two": view("v/two", title="Two", order=5)}},
         ["one"]),
        ({"a.json": {"two": view("v/two", title="Two", order=5)},
          "b.json": {"one": view("v/one", title="One", order=5)}}, ["two"]),
        # lowest weight; a missing order counts 9999, orders above 9999 too
        ({"a.json": {"hi": view("v/hi", title="Hi", order=20000), "lo": view("v/lo", title="Lo", order=30),
                     "none": view("v/none", title="None")}}, ["lo"]),
        ({"a.json": {"hi": view("v/hi", title="Hi", order=20000), "none": view("v/none", title="None")}},
         ["hi"]),
        # no title or ineligible: never chosen
        ({"a.json": {"x": view("v/x", order=1), "y": view("v/y", title="Y", order=2, firstchild_ineligible=True),
                     "z": view("v/z", title="Z", order=3)}}, ["z"]),
        # a firstchild child qualifies only when it resolves
        ({"a.json": {"empty": {"title": "E", "order": 1, "action": {"type": "firstchild"}},
                     "full": {"title": "F", "order": 2, "action": {"type": "firstchild"}},
                     "full/leaf": view("v/leaf", title="Leaf", order=1)}}, ["full", "leaf"]),
        # unsatisfied dependencies hide a node
        ({"a.json": {"gone": view("v/g", title="G", order=1, depends={"fs": {"/nonexistent": "file"}}),
                     "here": view("v/h", title="H", order=2, depends={"fs": {"/nonexistent": "absent"}})}},
         ["here"]),
        ({"a.json": {"alt": view("v/a", title="A", order=1,
                                 depends={"fs": [{"/nonexistent": "file"}, {"/etc/shadow": "file"}]})}}, ["alt"]),
        ({"a.json": {"cfg": view("v/c", title="C", order=1, depends={"vek": {"system": {"@system": True}}}),
                     "no": view("v/n", title="N", order=0, depends={"vek": {"wireless": True}})}}, ["cfg"]),
    ]
    for files, want in cases:
        saved = staged_menu(host, files)
        try:
            assert chosen(host) == want, files
        finally:
            restore_menu(host, saved)


def test_firstchild_prefers_nodes_without_login(host):
    files = {"a.json": {
        "pub": view("v/pub", title="Pub", order=50),
        "adm": {"title": "Adm", "order": 1, "action": {"type": "view", "path": "v/adm"},
                "auth": {"methods": ["cookie:sysauth_http"], "login": True}},
    }}
    saved = staged_menu(host, files)
    try:
        assert chosen(host) == ["pub"]
        os.unlink(os.path.join(host.root, "usr/share/velmor/menu.d/a.json"))
        with open(os.path.join(host.root, "usr/share/velmor/menu.d/a.json"), "w") as f:
            json.dump({"adm": files["a.json"]["adm"]}, f)
        st, hd, _, _ = host.cgi("/")
        assert st == 403 and header(hd, "x-velmor-login-required") == "yes"
    finally:
        restore_menu(host, saved)


def test_no_root_node_and_bad_menu_files(host):
    saved = staged_menu(host, {"broken.json": "{ not json", "list.json": "[1, 2]"})
    try:
        st, hd, body, err = host.cgi("/")
        assert st == 404 and b"No root node was registered" in body
        assert "broken.json" in err
    finally:
        restore_menu(host, saved)


def cache_files(host):
    d = os.path.join(host.root, "tmp")
    return sorted(n for n in os.listdir(d) if n.startswith("velmor-indexcache."))


def test_index_cache(host):
    menu_dir = os.path.join(host.root, "usr/share/velmor/menu.d")
    h = 0x1B716D62
    for name in sorted(os.listdir(menu_dir)):
        st = os.stat(os.path.join(menu_dir, name))
        text = b"%x|%x|%x" % (st.st_ino, int(st.st_mtime), st.st_size)
        h = sfh(text, h)
    name = "velmor-indexcache.%08x.json" % h
    host.cgi("/")
    assert cache_files(host) == [name]
    path = os.path.join(host.root, "tmp", name)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    tree = json.load(open(path))
    assert "admin" in tree["children"]

    # A cache we own and nobody else reads is used as it is...
    fake = {"action": {"type": "firstchild"}, "satisfied": True,
            "children": {"fake": {"title": "Fake", "order": 1, "satisfied": True,
                                  "action": {"type": "view", "path": "fake"}}}}
    with open(path, "w") as f:
        json.dump(fake, f)
    os.chmod(path, 0o600)
    assert chosen(host) == ["fake"]
    # ...a group-readable one is stale: ignored, removed and rebuilt.
    os.chmod(path, 0o640)
    with open(os.path.join(host.root, "tmp/velmor-indexcache.deadbeef.json"), "w") as f:
        f.write("{}")
    st, hd, body, _ = host.cgi("/")
    assert st == 403  # the real tree again: admin wants a login
    assert cache_files(host) == [name]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert "fake" not in json.load(open(path))["children"]
    # A changed menu file names another cache.
    with open(os.path.join(menu_dir, "zz-extra.json"), "w") as f:
        json.dump({"admin/extra": view("v/extra", title="Extra", order=3)}, f)
    try:
        host.cgi("/")
        assert len(cache_files(host)) == 1 and cache_files(host) != [name]
    finally:
        os.unlink(os.path.join(menu_dir, "zz-extra.json"))


def test_request_bodies(host, sid):
    """Multipart and urlencoded bodies reach the login; oversized and broken
    ones end the request with the parser's message."""
    b = "----qq"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"velmor_username\"\r\n\r\nroot\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"velmor_password\"\r\n\r\nsecret\r\n--%s--\r\n") % (b, b, b)
    st, _, _, err = host.cgi("/admin", "POST", body, env={"CONTENT_TYPE": "multipart/form-data; boundary=" + b})
    assert st == 302, err
    st, _, out, _ = host.cgi("/admin", "POST", "--x!bad", env={"CONTENT_TYPE": "multipart/form-data; boundary=x"})
    assert st == 500 and b"At finding end of part boundary, byte offset 3" in out
    # A file part without a handler is capped at HTTP_MAX_CONTENT.
    big = ("--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + "A" * 102401 +
           "\r\n--x--\r\n")
    st, _, out, _ = host.cgi("/admin", "POST", big, env={"CONTENT_TYPE": "multipart/form-data; boundary=x"})
    assert st == 500 and b"exceeds the maximum allowed length" in out
    # A raw body over the limit.
    st, _, out, _ = host.cgi("/admin/qobi/x", "POST", "[" + " " * 102400 + "]",
                             env={"CONTENT_TYPE": "application/json"})
    assert st == 500 and b"POST data exceeds maximum allowed length" in out
    # More than Content-Length (+2) is refused.
    st, _, out, _ = host.cgi("/admin", "POST", "velmor_username=root", env={"CONTENT_LENGTH": "3"})
    assert st == 403  # only 3 bytes read: no password, the login page


# ---------------------------------------------------------------- the `velmor` object

def bus(host, obj, method, args=None):
    r = subprocess.run([PROGS.qobid.replace("qobid", "qobi"), "-s", host.sock, "-t", "10", "call", obj, method,
                        json.dumps(args or {})], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout) if r.stdout.strip() else None


def wait_object(host, name):
    for _ in range(500):
        r = subprocess.run([PROGS.qobid.replace("qobid", "qobi"), "-s", host.sock, "list", name],
                           capture_output=True, text=True)
        if r.returncode == 0 and name in r.stdout:
            return
        import time
        time.sleep(0.02)
    raise AssertionError("%s not published" % name)


def test_velmor_object_for_anonymous(host):
    wait_object(host, "velmor")
    st, _, out, err = rpc(host, {"jsonrpc": "2.0", "id": 1, "method": "call",
                                 "params": [ANON, "velmor", "getFeatures", {}]})
    res = json.loads(out)["result"]
    assert res[0] == 0 and all(isinstance(v, bool) for v in res[1].values()) and "firewall" in res[1]
    st, _, out, _ = rpc(host, {"jsonrpc": "2.0", "id": 1, "method": "call",
                               "params": [ANON, "velmor", "setInitAction", {"name": "x", "action": "start"}]})
    assert json.loads(out)["error"]["code"] == -32002


def test_set_init_action_only_listed_scripts(host):
    wait_object(host, "velmor")
    log = os.path.join(host.root, "init.log")
    velmor_host.write(os.path.join(host.root, "etc/init.d/demo"),
                      "#!/bin/sh\nSTART=19\nSTOP='90'\necho \"$1 $#\" >> %s\n" % log, 0o755)
    velmor_host.write(os.path.join(host.root, "tmp/evil"), "#!/bin/sh\ntouch %s.evil\n" % log, 0o755)
    os.makedirs(os.path.join(host.root, "etc/rc.d"), exist_ok=True)
    os.symlink("../init.d/demo", os.path.join(host.root, "etc/rc.d/S19demo"))
    assert bus(host, "velmor", "getInitList", {"name": "demo"}) == {"demo": {"index": 19, "stop": 90, "enabled": True}}
    for name in ("../../tmp/evil", "/tmp/evil", "missing", ""):
        assert bus(host, "velmor", "setInitAction", {"name": name, "action": "start"}) == \
            {"error": "No such init script"}, name
    assert not os.path.exists(log + ".evil")
    assert bus(host, "velmor", "setInitAction", {"name": "demo", "action": "rm -rf"}) == {"error": "Invalid action"}
    assert bus(host, "velmor", "setInitAction", {"name": "demo", "action": "restart"}) == {"result": True}
    assert open(log).read() == "restart 1\n"


def test_set_block_detect_replaces_whole(host):
    wait_object(host, "velmor")
    fstab = os.path.join(host.root, "etc/config/fstab")
    velmor_host.write(fstab, "config global\n\toption old '1'\n")
    block = os.path.join(host.root, "sbin/block")
    # A detection that fails half-way leaves the old table.
    velmor_host.write(block, "#!/bin/sh\necho 'config global'\nexit 1\n", 0o755)
    assert "error" in bus(host, "velmor", "setBlockDetect")
    assert open(fstab).read() == "config global\n\toption old '1'\n"
    velmor_host.write(block, "#!/bin/sh\n[ \"$1\" = detect ] && echo \"config mount\"\n", 0o755)
    assert bus(host, "velmor", "setBlockDetect") == {"result": True}
    assert open(fstab).read() == "config mount\n"
    assert not [n for n in os.listdir(os.path.dirname(fstab)) if n.startswith(".fstab")]


def test_realtime_stats_device_names(host):
    wait_object(host, "velmor")
    for dev in ("../../etc", "a/b", "..", "x" * 16, 5):
        assert bus(host, "velmor", "getRealtimeStats", {"mode": "interface", "device": dev}) == \
            {"error": "Invalid device"}, dev
    assert bus(host, "velmor", "getRealtimeStats", {"mode": "bogus"}) == {"error": "Invalid mode"}


def test_conntrack_and_timezones(host):
    wait_object(host, "velmor")
    velmor_host.write(os.path.join(host.root, "etc/protocols"), "tcp\t6\tTCP\nudp\t17\tUDP\n")
    velmor_host.write(os.path.join(host.root, "proc/net/nf_conntrack"),
                      "ipv4 2 tcp 6 7440 ESTABLISHED src=10.0.0.2 dst=1.1.1.1 sport=40000 dport=443 packets=3 "
                      "bytes=180 src=1.1.1.1 dst=10.0.0.2 sport=443 dport=40000 packets=2 bytes=120 mark=0\n"
                      "ipv4 2 tcp 6 100 TIME_WAIT src=10.0.0.2 dst=1.1.1.1 sport=1 dport=2\n"
                      "ipv6 10 udp 17 20 src=fd00:0:0::1 dst=fd00::2 sport=5 dport=53 packets=1 bytes=70\n")
    res = bus(host, "velmor", "getConntrackList")["result"]
    assert len(res) == 2
    assert res[0] == {"layer3": "ipv4", "layer4": "tcp", "timeout": 7440, "bytes": 300, "packets": 5,
                      "src": "10.0.0.2", "dst": "1.1.1.1", "sport": "40000", "dport": "443", "mark": "0"}
    assert res[1]["layer4"] == "udp" and res[1]["src"] == "fd00::1"
    velmor_host.write(os.path.join(host.root, "etc/config/system"),
                      "config system\n\toption hostname 'Quenday'\n\toption zonename 'Europe/Berlin'\n")
    tz = bus(host, "velmor", "getTimezones")
    assert tz["Europe/Berlin"] == {"tzstring": "CET-1CEST,M3.5.0,M10.5.0/3", "active": True}
    assert tz["UTC"] == {"tzstring": "UTC0"}


def test_velmor_rpc_devices_leases_hints(host):
    wait_object(host, "velmor-rpc")
    eth = os.path.join(host.root, "sys/class/net/eth9")
    for name, value in (("flags", "0x1003"), ("ifindex", "9"), ("mtu", "1500"), ("tx_queue_len", "1000"),
                        ("operstate", "up"), ("address", "52:54:00:12:34:56"), ("carrier", "1"), ("type", "1"),
                        ("statistics/rx_bytes", "1234"), ("statistics/tx_packets", "7")):
        velmor_host.write(os.path.join(eth, name), value + "\n")
    d = bus(host, "velmor-rpc", "getNetworkDevices")["eth9"]
    assert d["up"] is True and d["flags"]["multicast"] is True and d["flags"]["loopback"] is False
    assert (d["ifindex"], d["mtu"], d["qlen"], d["mac"]) == (9, 1500, 1000, "52:54:00:12:34:56")
    assert d["stats"]["rx_bytes"] == 1234 and d["stats"]["tx_packets"] == 7 and d["stats"]["collisions"] == 0
    velmor_host.write(os.path.join(host.root, "tmp/dhcp.leases"),
                      "4102444800 aa:bb:cc:dd:ee:ff 192.168.1.20 laptop 01:aa\n0 11:22:33:44:55:66 192.168.1.21 * *\n")
    leases = bus(host, "velmor-rpc", "getDHCPLeases", {"family": 4})
    assert set(leases) == {"dhcp_leases"}
    assert leases["dhcp_leases"][0]["hostname"] == "laptop" and leases["dhcp_leases"][1]["expires"] is False
    velmor_host.write(os.path.join(host.root, "etc/ethers"), "11:22:33:44:55:66 printer\n")
    hints = bus(host, "velmor-rpc", "getHostHints")
    assert hints["AA:BB:CC:DD:EE:FF"]["name"] == "laptop"
    assert hints["11:22:33:44:55:66"] == {"ipaddrs": ["192.168.1.21"], "ip6addrs": [], "name": "printer"}
    assert bus(host, "velmor-rpc", "getBoardJSON") == {"error": "No board description"}


SWITCH_HELP = """switch0: demo-switch(Demo 5-port), ports: 6 (cpu @ 5), vlans: 4096
     --switch
	Attribute 1 (int): enable_learning (Enable learning)
	Attribute 2 (int): enable_vlan (Enable VLAN mode)
	Attribute 3 (int): enable_mirror_rx (Enable mirroring of RX packets)
	Attribute 4 (int): max_length (Maximum frame length)
     --vlan
	Attribute 1 (int): vid (VLAN ID (0-4094))
	Attribute 2 (ports): ports (VLAN port mapping)
     --port
	Attribute 1 (int): pvid (Primary VLAN ID)
"""

SWITCH_SHOW = """Global attributes:
	enable_vlan: 1
Port 0:
	pvid: 1
	link: port:0 link:up speed:1000baseT full-duplex txflow rxflow auto
Port 1:
	link: port:1 link:down
VLAN 1:
	vid: 1
	link: port:9 link:up speed:10baseT
"""


def test_feature_probes_and_switch(host):
    wait_object(host, "velmor")
    stubs = {
        # Built with two of the optional parts; the client is missing.
        "usr/sbin/hostapd": '#!/bin/sh\ncase "$1" in -vsae|-v11r) exit 0;; esac\nexit 1\n',
        "usr/sbin/dnsmasq": "#!/bin/sh\necho 'Dnsmasq version 2.90  Copyright (c) 2000-2024 Simon'\n"
                            "echo 'Compile time options: IPv6 GNU-getopt no-DBus no-DNSSEC i18n DHCP DHCPv6'\n"
                            "echo 'This software comes with ABSOLUTELY NO WARRANTY.'\n",
        "usr/sbin/ipset": "#!/bin/sh\necho 'ipset v7.19, protocol version: 7'\necho 'Usage: ipset [options] COMMAND'\n"
                          "echo\necho 'Supported set types:'\nprintf '    hash:ip\\t\\t5\\tskbinfo\\n'\n"
                          "printf '    hash:ip\\t\\t4\\tinitial\\n'\nprintf '    hash:net,port\\t7\\tnomatch\\n'\n"
                          "printf '    list:set\\t\\t3\\tskbinfo\\n'\necho 'Other text'\nprintf '    not:listed\\t9\\n'\n",
        "sbin/zuraruvi": '#!/bin/sh\n[ "$1 $2" = "dev switch0" ] || exit 1\n'
                         'case "$3" in help) cat <<"E"\n' + SWITCH_HELP + 'E\n;; show) cat <<"E"\n' + SWITCH_SHOW +
                         'E\n;; esac\n',
    }
    for path, text in stubs.items():
        velmor_host.write(os.path.join(host.root, path), text, 0o755)
    try:
        f = bus(host, "velmor", "getFeatures")
        assert f["hostapd"] == {"cli": False, "eap": False, "11ac": False, "11ax": False, "11r": True, "acs": False,
                                "sae": True, "owe": False, "suiteb192": False, "wep": False, "wps": False}
        assert "wpasupplicant" not in f
        assert f["dnsmasq"] == {"ipv6": True, "gnu-getopt": True, "dbus": False, "dnssec": False, "i18n": True,
                                "dhcp": True, "dhcpv6": True}
        assert f["ipset"] == {"hash:ip": 5, "hash:net,port": 7, "list:set": 3}
        assert f["zuraruvi"] is True

        assert bus(host, "velmor", "getZuraruviFeatures") == {
            "switch_title": "demo-switch(Demo 5-port)", "num_vlans": 4096, "min_vid": 0, "vid_option": "vid",
            "vlan4k_option": None, "vlan_option": "enable_vlan", "learning_option": "enable_learning",
            "mirror_option": "enable_mirror_rx", "jumbo_option": "max_length"}
        assert bus(host, "velmor", "getZuraruviPortState", {"switch": "switch0"}) == {"result": [
            {"port": 0, "duplex": True, "speed": 1000, "link": True, "auto": True, "rxflow": True, "txflow": True},
            {"port": 1, "duplex": False, "speed": 0, "link": False, "auto": False, "rxflow": False, "txflow": False}]}
        # Unknown switches, and names that are no switch names, never reach the tool as more.
        for name in ("switch9", "switch0; touch x", "-h", ""):
            for method in ("getZuraruviFeatures", "getZuraruviPortState"):
                assert bus(host, "velmor", method, {"switch": name}) == {"error": "No such switch"}, (method, name)
    finally:
        for path in stubs:
            os.unlink(os.path.join(host.root, path))

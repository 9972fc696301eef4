# The tracer on the build machine: records of real programs compared with
# what strace sees of them, the filter mode with and without refusals, and
# the files it writes.
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

UTRACE = os.environ["UTRACE"]
BUILD = os.environ["TRACE_BUILD"]
SECCOMP_TRACE = os.path.join(BUILD, "seccomp-trace")
STRACE = os.environ.get("STRACE", "strace")
ALWAYS = {"rt_sigaction", "sigreturn", "rt_sigreturn", "exit_group", "exit"}


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="utrace_test.")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def program(tmp, src, name=None):
    """A copy of src under a name no other test uses, so that the tracer's
    /tmp files can be found by name."""
    name = name or "%s_%d_%d" % (os.path.basename(src), os.getpid(), time.monotonic_ns())
    dst = os.path.join(tmp, name)
    shutil.copy(src, dst)
    return dst


def run(args, env=None, **kw):
    e = dict(os.environ)
    # The host build's tracer carries the address sanitizer, which would
    # refuse an LD_PRELOAD given to the tracer itself.
    e["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
    e.update(env or {})
    return subprocess.run(args, env=e, capture_output=True, timeout=60, **kw)


def records(prog, suffix):
    return glob.glob("/tmp/%s.*%s" % (os.path.basename(prog), suffix))


def load_one(prog, suffix):
    files = records(prog, suffix)
    assert len(files) == 1, files
    with open(files[0]) as f:
        text = f.read()
    st = os.lstat(files[0])
    os.unlink(files[0])
    return text, st


def names_of(text):
    rec = json.loads(text)
    assert rec["defaultAction"] == "SCMP_ACT_KILL_PROCESS"
    assert len(rec["syscalls"]) == 1 and rec["syscalls"][0]["action"] == "SCMP_ACT_ALLOW"
    return rec["syscalls"][0]["names"]


def strace_names(args):
    out = run([STRACE, "-f", "-qq", "-e", "signal=none", "-o", "/dev/stderr"] + args)
    return set(re.findall(r"^(?:\d+\s+)?([a-z0-9_]+)\(", out.stderr.decode(), re.M))


def test_without_a_program_the_status_is_minus_one():
    assert run([UTRACE]).returncode == 255
    assert run([UTRACE, "-f", "/tmp/x.json"]).returncode == 255


def test_true_is_recorded_with_the_fixed_names(tmp):
    prog = program(tmp, "/bin/true")
    r = run([UTRACE, prog])
    assert r.returncode == 0, r.stderr
    text, st = load_one(prog, ".json")
    # One line, only the owner may read it.
    assert text.endswith("\n") and text.count("\n") == 1
    assert st.st_mode & 0o777 == 0o600
    names = names_of(text)
    assert len(names) == len(set(names))
    # The five fixed calls, as far as this machine has them (x86-64 has no
    # plain sigreturn), and everything strace sees the program call.
    assert (ALWAYS - {"sigreturn"}) <= set(names)
    assert strace_names([prog]) <= set(names)
    assert "execve" in names


def test_output_file_children_and_debug(tmp):
    out = os.path.join(tmp, "trace.json")
    r = run([UTRACE, "-f", out, "-p", "1", "/bin/sh", "-c", "/bin/true; /bin/ls / >/dev/null"],
            env={"TRACE_DEBUG": "1"})
    assert r.returncode == 0, r.stderr
    err = r.stderr.decode()
    assert re.search(r"Tracing new child \d+", err)
    assert re.search(r"syscall \d+ \(exit_group\) was called \d+ times", err)
    assert "saving syscall trace to %s" % out in err
    names = set(names_of(open(out).read()))
    # The children's calls count too: ls reads a directory.
    assert "getdents64" in names and ("wait4" in names or "waitid" in names)
    # An existing output file is replaced; a link there is not followed.
    r = run([UTRACE, "-f", out, "/bin/true"])
    assert r.returncode == 0 and "getdents64" not in names_of(open(out).read())
    target = os.path.join(tmp, "target")
    open(target, "w").write("keep")
    link = os.path.join(tmp, "link.json")
    os.symlink(target, link)
    r = run([UTRACE, "-f", link, "/bin/true"])
    assert "failed to open %s" % link in r.stderr.decode()
    assert open(target).read() == "keep"


def test_environment_of_the_program(tmp):
    keep = os.path.join(BUILD, "libzidezo.so")
    out = os.path.join(tmp, "env.json")
    r = run([UTRACE, "-f", out, "/usr/bin/env"], env={"TRACE_DEBUG": "x", "LD_PRELOAD": keep})
    assert r.returncode == 0, r.stderr
    env = dict(l.split("=", 1) for l in r.stdout.decode().splitlines() if "=" in l)
    assert "TRACE_DEBUG" not in env
    assert env["LD_PRELOAD"] == os.path.join(BUILD, "libpreload-trace.so") + ":" + keep


def test_exit_status_and_signals_are_passed_on(tmp):
    out = os.path.join(tmp, "s.json")
    assert run([UTRACE, "-f", out, "/bin/sh", "-c", "exit 3"]).returncode == 3
    p = subprocess.Popen([UTRACE, "-f", out, "/bin/sleep", "30"], stderr=subprocess.PIPE)
    # Wait until the program runs under the tracer, then stop the tracer.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        kids = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True).stdout.split()
        if kids and open("/proc/%s/cmdline" % kids[0].decode(), "rb").read().startswith(b"/bin/sleep"):
            break
        time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=20) == 128 + signal.SIGTERM
    assert os.path.exists(out)


def record(tmp, prog):
    out = os.path.join(tmp, "filter.json")
    r = run([UTRACE, "-f", out, prog])
    assert r.returncode == 0, r.stderr
    return out


def test_filter_mode_without_violations_writes_nothing(tmp):
    prog = program(tmp, "/bin/true")
    filt = record(tmp, prog)
    r = run([SECCOMP_TRACE, "-f", filt, prog])
    assert r.returncode == 0, r.stderr
    assert "non-whitelisted" not in r.stderr.decode()
    assert records(prog, ".violations.json") == []
    # The file may also come from SECCOMP_FILE.
    r = run([SECCOMP_TRACE, prog], env={"SECCOMP_FILE": filt})
    assert r.returncode == 0 and records(prog, ".violations.json") == []


def test_filter_mode_reports_violations(tmp):
    filt = record(tmp, program(tmp, "/bin/true"))
    echo = program(tmp, "/bin/echo")
    r = run([SECCOMP_TRACE, "-f", filt, echo, "hello"])
    err = r.stderr.decode()
    # The refused call is reported with the program and the filter, and the
    # run goes on so that one run finds them all.
    assert re.search(r"%s\[\d+\] tried to call non-whitelisted syscall: write \(see %s\)"
                     % (re.escape(echo), re.escape(filt)), err), err
    assert r.stdout == b"hello\n"
    text, st = load_one(echo, ".violations.json")
    assert "write" in names_of(text) and "execve" not in names_of(text)
    assert st.st_mode & 0o777 == 0o600


def test_filter_mode_bad_filter_stops_the_program(tmp):
    bad = os.path.join(tmp, "bad.json")
    open(bad, "w").write('{"defaultAction": "SCMP_ACT_SOMETIMES", "syscalls": []}')
    r = run([SECCOMP_TRACE, "-f", bad, "/bin/echo", "never"])
    assert r.returncode != 0 and r.stdout == b""
    assert "jail: unknown seccomp action SCMP_ACT_SOMETIMES" in r.stderr.decode()
    assert run([SECCOMP_TRACE, "/bin/true"], env={"SECCOMP_FILE": ""}).returncode == 255


def test_capture_library_makes_output_line_buffered():
    import select

    def first_line(preload):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        if preload:
            env["LD_PRELOAD"] = os.path.join(BUILD, "libzidezo.so")
        p = subprocess.Popen(["/bin/sed", "-n", "p"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        p.stdin.write(b"one\n")
        p.stdin.flush()
        ready, _, _ = select.select([p.stdout], [], [], 10 if preload else 0.5)
        line = os.read(p.stdout.fileno(), 100) if ready else b""
        p.stdin.close()
        p.wait(timeout=10)
        return line

    # A pipe is block-buffered: the line waits for the end of input, unless
    # the library makes the program flush each line.
    assert first_line(False) == b""
    assert first_line(True) == b"one\n"

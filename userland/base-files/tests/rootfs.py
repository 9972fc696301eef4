# A scratch root for the base system's scripts: the shipped files copied
# below a temporary directory with their absolute paths moved into it, the
# configuration store and the JSON helper behind wrappers that keep to
# it, and stand-ins that record the calls of commands the host must not
# run for real (mount, sysctl, sleep, the bus...).
import os
import re
import shutil
import subprocess

FILES = os.environ["BASE_FILES"]
VEK = os.environ["VEK"]
WEXL = os.environ["WEXL"]
WEXL_SH = os.environ["WEXL_SH"]
HALVO_SH = os.environ["HALVO_SH"]
LOCK = os.environ["LOCK"]
BUSYBOX = shutil.which("busybox") or "/bin/busybox"

_TOP = r"(?:etc|tmp|sys|proc|var|lib|usr|sbin|bin|dev|rom|overlay|mnt|sysupgrade\.tgz)\b"
_ABS = re.compile(r"(?<![\w.$}/~])/(?=" + _TOP + ")")


class Root:
    def __init__(self, path):
        self.path = str(path)
        self.calls = os.path.join(self.path, "calls")
        for d in ("etc/config", "etc/init.d", "etc/rc.d", "lib/functions", "usr/share/vadudevud",
                  "bin", "sbin", "usr/bin", "usr/sbin", "var/run", "var/lock", "tmp", "proc/sys/kernel",
                  "sys", "dev"):
            os.makedirs(os.path.join(self.path, d), exist_ok=True)
        # BusyBox serves as the shell and the toolbox, as on the device.
        bb = os.path.join(self.path, ".busybox")
        os.makedirs(bb)
        for applet in subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True).stdout.split():
            os.symlink(BUSYBOX, os.path.join(bb, applet))
        os.symlink(BUSYBOX, os.path.join(self.path, "bin/sh"))
        for dev in ("null", "urandom", "zero"):
            os.symlink("/dev/" + dev, os.path.join(self.path, "dev", dev))
        self.install_tree(FILES)
        self.install_file(WEXL_SH, "usr/share/vadudevud/wexl.sh")
        self.install_file(HALVO_SH, "lib/functions/halvo.sh")
        self.wrapper("sbin/vek", 'exec %s -c %s/etc/config -t %s/tmp/.vek "$@"' % (VEK, self.path, self.path))
        os.symlink(WEXL, os.path.join(self.path, "usr/bin/wexl"))
        os.symlink(LOCK, os.path.join(self.path, "bin/lock"))
        for name in ("qobi", "logger"):
            self.stub("bin/" + name)

    def localize(self, text):
        text = text.replace("$IPKG_INSTROOT/", "$IPKG_INSTROOT%s/" % self.path)
        text = text.replace("${IPKG_INSTROOT}/", "${IPKG_INSTROOT}%s/" % self.path)
        return _ABS.sub(self.path + "/", text)

    def install_file(self, src, rel):
        dst = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(src, "rb") as f:
            data = f.read()
        try:
            data = self.localize(data.decode()).encode()
        except UnicodeDecodeError:
            pass
        with open(dst, "wb") as f:
            f.write(data)
        os.chmod(dst, os.stat(src).st_mode & 0o777)

    def install_tree(self, src):
        for dirpath, _, names in os.walk(src):
            for n in names:
                full = os.path.join(dirpath, n)
                self.install_file(full, os.path.relpath(full, src))

    def write(self, rel, text, mode=0o644):
        p = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        os.chmod(p, mode)
        return p

    def read(self, rel):
        with open(os.path.join(self.path, rel)) as f:
            return f.read()

    def exists(self, rel):
        return os.path.lexists(os.path.join(self.path, rel))

    def wrapper(self, rel, body):
        return self.write(rel, "#!/bin/sh\n%s\n" % body, 0o755)

    def stub(self, rel, body=""):
        """A command that records "<name> <args>" and then runs body."""
        return self.wrapper(rel, 'echo "%s $*" >> %s\n%s' % (os.path.basename(rel), self.calls, body))

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def env(self, extra=None):
        e = {"PATH": ":".join(os.path.join(self.path, d)
                              for d in ("usr/sbin", "usr/bin", "sbin", "bin", ".busybox")),
             "HOME": self.path}
        e.update(extra or {})
        return e

    def sh(self, script, env=None, timeout=60, localize=True):
        """Runs shell text (paths in it are moved into the root too)."""
        if localize:
            script = self.localize(script)
        return subprocess.run([BUSYBOX, "sh", "-c", script], capture_output=True, text=True,
                              env=self.env(env), timeout=timeout, cwd=self.path)

    def run(self, rel, *args, env=None, timeout=60):
        return subprocess.run([BUSYBOX, "sh", os.path.join(self.path, rel)] + list(args), capture_output=True,
                              text=True, env=self.env(env), timeout=timeout, cwd=self.path)

    def init(self, name, *args, env=None, timeout=60):
        """`/etc/init.d/<name> <args>` through the driver."""
        return self.run("etc/rc.common", os.path.join(self.path, "etc/init.d", name), *args, env=env,
                        timeout=timeout)

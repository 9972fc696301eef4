"""A battery of BusyBox applets with their expected outputs: text tools,
files and directories, archives and checksums, processes and the system's
own files. Each case is a shell command run in a fresh working directory
$W and the exact output it must print (standard error included)."""

CASES = [
    # Text.
    ("echo", "echo a  b; echo -n c; echo d", "a b\ncd"),
    ("printf", "printf '%s=%d %x %05.1f|%-3s|\\n' n 42 255 3.14159 x", "n=42 ff 003.1|x  |"),
    ("seq", "seq 2 3 11 | tr '\\n' ,", "2,5,8,11,"),
    ("sort", "printf 'b 2\\na 10\\nc 1\\n' | sort -k2 -n", "c 1\nb 2\na 10"),
    ("sort unique reverse", "printf 'x\\ny\\nx\\n' | sort -ru", "y\nx"),
    ("uniq -c", "printf 'a\\na\\nb\\n' | uniq -c", "      2 a\n      1 b"),
    ("cut", "echo 'a:b:c:d' | cut -d: -f2,4", "b:d"),
    ("tr", "echo Hello | tr a-z A-Z | tr -d L", "HEO"),
    ("sed", "printf 'one\\ntwo\\nthree\\n' | sed -n '2,3s/t/T/p'", "Two\nThree"),
    ("awk", "printf '1 2\\n3 4\\n' | awk '{s += $1 * $2} END {print s, NR}'", "14 2"),
    ("grep", "printf 'apple\\nBanana\\ncherry\\n' | grep -i -n an", "2:Banana"),
    ("grep -c -v", "printf 'a\\nb\\na\\n' | grep -cv a", "1"),
    ("head tail", "seq 10 | head -n 7 | tail -n 2", "6\n7"),
    ("wc", "printf 'a b\\nc\\n' | wc", "        2         3         6"),
    ("rev nl", "echo abc | rev | nl", "     1\tcba"),
    ("fold", "echo abcdefg | fold -w 3", "abc\ndef\ng"),
    ("expand", "printf 'a\\tb\\n' | expand | od -c | head -n 1",
     "0000000   a                               b  \\n"),
    ("diff", "printf 'a\\nb\\n' > x; printf 'a\\nc\\n' > y; diff -u x y | tail -n 2", "-b\n+c"),
    ("cmp", "printf ab > x; printf ac > y; cmp x y; echo $?", "x y differ: char 2, line 1\n1"),
    ("expr", "expr 7 \\* 6; expr length hello; expr 5 \\> 3", "42\n5\n1"),
    ("test", "[ 3 -lt 4 ] && [ -z '' ] && [ abc != abd ] && echo yes", "yes"),
    ("basename dirname", "basename /a/b/c.txt .txt; dirname /a/b/c.txt", "c\n/a/b"),
    ("xargs", "printf '1\\n2\\n3\\n' | xargs -n 2 echo", "1 2\n3"),
    ("yes head", "yes ok | head -n 3 | tr '\\n' ' '", "ok ok ok "),
    ("tee", "echo t | tee f1 f2 > /dev/null; cat f1 f2", "t\nt"),
    ("awk arithmetic", "awk 'BEGIN {print 2 * 512, int(7 / 2), substr(\"kernel\", 2, 3)}'", "1024 3 ern"),
    ("factor", "factor 360", "360: 2 2 2 3 3 5"),
    ("strings", "printf 'ab\\000\\001hello\\000x\\n' > b; strings b", "hello"),
    # Files and directories.
    ("mkdir -p and find", "mkdir -p d/e/f; touch d/e/g; find d | sort", "d\nd/e\nd/e/f\nd/e/g"),
    ("find by type", "mkdir -p d/s; touch d/t; find d -type f", "d/t"),
    ("cp mv rm", "echo x > a; cp a b; mv b c; rm a; ls", "c"),
    ("cp -r", "mkdir -p s/t; echo 1 > s/t/u; cp -r s r; cat r/t/u", "1"),
    ("ln -s readlink", "touch t; ln -s t l; readlink l; [ -L l ] && echo link", "t\nlink"),
    ("hard link count", "touch t; ln t h; stat -c %h t", "2"),
    ("realpath", "mkdir -p a/b; cd a/b; realpath ../.. | sed \"s|^$W|W|\"", "W"),
    ("chmod stat", "echo x > m; chmod 640 m; stat -c '%a %F' m", "640 regular file"),
    ("chmod symbolic", "touch m; chmod 600 m; chmod g+r,o+x m; stat -c %A m", "-rw-r----x"),
    ("truncate dd", "truncate -s 5000 z; dd if=z of=y bs=1000 count=2 2>/dev/null; stat -c %s z y",
     "5000\n2000"),
    ("dd seek", "printf abc > f; printf X | dd of=f bs=1 seek=1 conv=notrunc 2>/dev/null; cat f", "aXc"),
    ("od", "printf 'AB\\n' | od -A x -t x1", "000000 41 42 0a\n000003"),
    ("hexdump", "printf 'hi' | hexdump -C | head -n 1",
     "00000000  68 69                                             |hi|"),
    ("rmdir", "mkdir -p e/f; rmdir e/f e; ls -A | wc -l", "0"),
    ("mkfifo", "mkfifo p; (echo through > p &); cat p; stat -c %F p", "through\nfifo"),
    ("touch -d", "touch -d '2001-02-03 04:05:06' t; TZ=UTC date -r t '+%Y-%m-%d %H:%M'", "2001-02-03 04:05"),
    ("ls -l", "printf 12345 > f; chmod 644 f; ls -l f | cut -c1-10; ls -l f | awk '{print $5}'",
     "-rw-r--r--\n5"),
    ("du", "dd if=/dev/zero of=z bs=1024 count=8 2>/dev/null; du -k z | cut -f1", "8"),
    ("long names", "n=$(printf '%0255d' 0); touch $n; ls | wc -c", "256"),
    ("mktemp", "t=$(mktemp -p .); [ -f \"$t\" ] && echo made", "made"),
    # Archives and checksums.
    ("md5sum", "printf abc | md5sum", "900150983cd24fb0d6963f7d28e17f72  -"),
    ("sha1sum", "printf abc | sha1sum", "a9993e364706816aba3e25717850c26c9cd0d89d  -"),
    ("sha256sum", "printf abc | sha256sum",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  -"),
    ("gzip round trip", "seq 1000 > s; md5sum s > sum; gzip -9 s; ls; gunzip s.gz; md5sum -c sum", "s.gz\nsum\ns: OK"),
    ("tar round trip", "mkdir -p t/u; echo v > t/u/w; tar cf a.tar t; rm -r t; tar xf a.tar; cat t/u/w; tar tf a.tar | sort",
     "v\nt/\nt/u/\nt/u/w"),
    ("cpio", "mkdir -p c; echo q > c/r; find c | cpio -o -H newc 2>/dev/null > a.cpio; rm -r c; "
             "cpio -i -d < a.cpio 2>/dev/null; cat c/r", "q"),
    ("base64", "printf 'hello' | base64; echo aGVsbG8= | base64 -d", "aGVsbG8=\nhello"),
    # Processes, shell and the system.
    ("subshell status", "(exit 3); echo $?", "3"),
    ("kill -0 and wait", "sleep 5 & p=$!; kill -0 $p && echo alive; kill $p; wait $p 2>/dev/null; echo $?", "alive\n143"),
    # The program runs in timeout's own process, which its watcher ends.
    ("timeout", "timeout 1 sleep 5; echo $?", "Terminated\n143"),
    ("pipe status", "false | true; echo $?", "0"),
    ("here document", "cat <<EOF\nline $((2 + 3))\nEOF", "line 5"),
    ("redirections", "echo out > o; echo err 1>&2 2> e; echo more >> o; cat o", "err\nout\nmore"),
    ("env", "env -i A=1 B=2 env | sort", "A=1\nB=2"),
    ("id", "id -u; id -g", "0\n0"),
    ("uname", "uname -s", "Kavro"),
    ("date epoch", "date -u -d @86400 '+%F %T'", "1970-01-02 00:00:00"),
    ("/proc self", "readlink /proc/self/exe", "/bin/busybox"),
    ("/proc meminfo", "grep -c '^MemTotal:' /proc/meminfo", "1"),
    ("/dev nodes", "head -c 4 /dev/zero | od -A n -t x1; echo x > /dev/null; echo $?", " 00 00 00 00\n0"),
    ("which", "which sh", "/bin/sh"),
]


def write_battery(directory, runner_path, work, cases=CASES):
    """Writes one .cmd, .want and .name file per case (CASES unless given)
    into `directory` and the runner script at `runner_path`, which runs
    every case in a fresh `work` directory and prints a line per failure
    and the totals."""
    import os
    os.makedirs(directory, exist_ok=True)
    for i, (name, cmd, want) in enumerate(cases):
        base = os.path.join(directory, "%03d" % i)
        for ext, text in (("cmd", cmd + "\n"), ("want", want + "\n"), ("name", name + "\n")):
            with open(base + "." + ext, "w") as f:
                f.write(text)
    with open(runner_path, "w") as f:
        f.write(RUNNER.format(dir=directory, work=work))
    os.chmod(runner_path, 0o755)


RUNNER = r"""#!/bin/sh
pass=0
fail=0
for c in {dir}/*.cmd; do
    i=${{c%.cmd}}
    W={work}
    rm -rf $W
    mkdir -p $W
    got=$(cd $W && W=$W sh $c 2>&1 </dev/null)
    want=$(cat $i.want)
    if [ "$got" = "$want" ]; then
        pass=$((pass + 1))
    else
        fail=$((fail + 1))
        echo "bb: FAIL $(cat $i.name): got [$(echo "$got" | tr '\n' '|')] want [$(echo "$want" | tr '\n' '|')]"
    fi
done
rm -rf {work}
echo "bb: $pass passed, $fail failed"
"""

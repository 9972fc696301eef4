#!/bin/bash
# Debian's armhf programs doing real work, for tests/system/
# test_debian_programs.py. "compare" prints what the programs produce,
# section by section ("== name"), with nothing that depends on the kernel
# under them (no times of day, process ids, inode numbers or directory
# order): the test runs it on our kernel and under qemu-arm-static on the
# host and compares the two outputs. "guest" runs what only a kernel of
# its own shows (process lists, mounts, namespaces, tracing) and prints
# "ok NAME" or "FAIL NAME: why" per check.
# Runs with PATH=/dbin (links to the packages' programs), LC_ALL=C, TZ=UTC,
# in a fresh tmpfs on /tmp.
set -u
W=/tmp/w
mkdir -p $W && cd $W || exit 1

section() { echo "== $1"; }

data() {
    # 20000 lines of pseudo-random words and numbers, the same everywhere.
    awk 'BEGIN { s = 12345; for (i = 0; i < 20000; i++) {
        s = (s * 1103515245 + 12345) % 2147483648
        w = ""; n = 3 + s % 7
        for (j = 0; j < n; j++) { s = (s * 69069 + 1) % 2147483648; w = w sprintf("%c", 97 + s % 26) }
        printf "%s %d %s.%d\n", w, s % 100000, substr(w, 1, 2), i % 17 } }' > $W/data
}

compare_coreutils() {
    section sort
    sort data | sha256sum
    sort -n -k2,2 -s data | sha256sum
    sort -t. -k2,2n -k1,1r data | sha256sum
    sort -u -k1,1 data | wc -l
    # A small buffer and several threads: temporary files merged back.
    sort -S 64K --parallel=3 -T $W data | cmp - <(sort data) && echo "small buffer: same"
    sort -c data; echo "sorted check: $?"
    sort data | sort -c && echo "sorted: yes"
    sort -R --random-source=data data | sort | cmp - <(sort data) && echo "shuffled back: same"

    section digests
    sha256sum data; md5sum data; sha1sum data; b2sum -l 128 data; cksum data; sum data
    base64 data | head -c 200; echo
    base64 data | base64 -d | cmp - data && echo "base64 round trip"
    head -c 3000 data | od -An -tx1 -w16 | tail -n 3

    section dd
    dd if=data of=part bs=1000 skip=3 count=7 status=none; sha256sum part
    dd if=/dev/zero of=sparse bs=4096 seek=100 count=1 status=none; stat -c '%s' sparse
    dd if=data of=part bs=512 seek=2 conv=notrunc status=none; sha256sum part
    dd if=data bs=1M iflag=fullblock status=none | cmp - data && echo "1M blocks"
    printf 'hello world\n' | dd conv=ucase status=none
    truncate -s 1G big; stat -c '%s %b' big; truncate -s -1023M big; stat -c '%s %b' big; rm big

    section files
    mkdir -p t/a/b t/c
    printf 'one\n' > t/a/f1; printf 'two\n' > t/a/b/f2; printf 'three\n' > t/c/f3
    ln -s ../a/f1 t/c/link; ln t/a/f1 t/c/hard
    chmod 640 t/a/f1; chmod 2755 t/c; chmod u=rwx,g=rx,o= t/a/b
    touch -d @1600000000 t/a/f1 t/a/b/f2 t/c/f3
    touch -h -d @1600000100 t/c/link
    touch -d @1600000050 t/a/b t/a t/c t
    stat -c '%n %s %a %A %F %h %U %G %Y' t/a/f1 t/a/b/f2 t/c/f3 t/c/link t/c/hard t/a/b t/c
    ls -l --time-style=+%F.%T t/a t/c | grep -v '^total'
    ls -lR --time-style=+%s t | grep -v '^total'
    ls -1 --sort=size -r t/a t/c; ls -a t/a; ls -i t/a/f1 t/c/hard | awk '{ print $1 == prev ? "same inode" : "" ; prev = $1 }' | tail -1
    cp -a t u; touch -d @1600000200 t/a u/a t/c u/c t u
    stat -c '%n %a %F %h %Y' $(find t u | sort) | sed 's/^[tu]\//X\//'
    readlink u/c/link; readlink -f u/c/link | sed "s|$W|W|"
    mv u/a/b u/b; mv u/c/f3 u/b/f3; ls u u/b; realpath --relative-to=u/b u/c
    ln -sf f3 u/b/l1; ln -sfn b u/l2; ls -l u/l2 u/b/l1 | awk '{ print $1, $9, $10, $11 }'
    install -m 600 -D data u/deep/er/copy; stat -c '%a %s' u/deep/er/copy
    d=$(mktemp -d -p $W); f=$(mktemp -p "$d" x.XXXXXX); [ -d "$d" ] && [ -f "$f" ] && echo "mktemp: made"
    stat -c '%a %F' "$d" "$f"; rm -r "$d"
    du -ab u/b | sort -k2; du -sb t
    split -l 3000 -d data part.; ls part.* | tr '\n' ' '; echo; cat part.?? | cmp - data && echo "split joined"
    split -b 10000 -a 3 data bpart.; ls bpart.* | wc -l; cat bpart.* | cmp - data && echo "split by size joined"
    rm -f part.* bpart.*
    seq 1 5 | tee t1 t2 | tac; cat t1 t2 | paste -sd,
    rm -r u

    section text
    head -n 5 data | cut -d' ' -f1,3; tail -c 40 data; tail -n 2 data | perl -ne 'chomp; print scalar reverse($_), "\n"'
    cut -c1-3 data | sort | uniq -c | sort -k1,1nr -k2 | head -n 5
    awk '{ print $1 }' data | sort | uniq -d | wc -l
    sort -k1,1 data | head -n 2000 > j1; sort -k1,1 data | tail -n 1500 | head -n 1000 > j2
    join j1 j2 | wc -l; comm -12 j1 j2 | wc -l; comm -3 j1 j2 | wc -l
    paste -d: <(seq 3) <(seq 10 12); nl -ba j2 | tail -n 1; fold -w 7 j2 | head -n 3
    tr a-z A-Z < j2 | head -n 2; tr -d aeiou < j2 | tr -s ' ' | head -n 2; expand <(printf 'a\tb\tc\n')
    wc data; wc -L data; expr 7 \* 6; expr length "$(head -n1 data)"; factor 1234567890123 600851475143
    seq -f '%04g' 5 7 12; seq -s, 10 -3 -5; numfmt --to=iec 1048576 123456789; printf '%x %o %e\n' 255 8 12345.678
    echo $(( $(seq 1 1000 | paste -sd+) ))
    shuf -n 3 --random-source=data -i 1-100; printf 'b\na\nc\n' | tsort 2>/dev/null; basename /a/b/c.txt .txt; dirname /a/b/c.txt

    section space
    # Space reserved through posix_fallocate, then a sparse file.
    python3.11 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT); os.posix_fallocate(fd, 0, 1048576)' fa
    stat -c '%s %b' fa
    printf 'abc' | dd of=hole bs=1 seek=1000000 status=none; stat -c '%s %b' hole
    cp --sparse=always hole hole2; stat -c '%s %b' hole2; cmp hole hole2 && echo "sparse copy same"
    cp --sparse=never hole hole3; stat -c '%s %b' hole3; cat hole | cp /dev/stdin hole4; cmp hole hole4 && echo "copy from a pipe"
    du -k hole hole3 fa; rm -f fa hole hole2 hole3 hole4
    mkfifo ff; (echo "through a fifo" > ff) & cat ff; wait; stat -c '%F %a' ff; rm ff
    # The line goes in once tail runs (it prints the last line first).
    printf 'last\n' > tf
    (until pgrep -x tail > /dev/null; do sleep 0.1; done; sleep 0.3; echo more >> tf) & timeout 4 tail -n 1 -f tf; wait
    sync; sync -f data; echo synced

    section date
    date -u -d @1700000000 '+%F %T %a %A %b %j %U %s %z'
    date -u -d '2024-02-29 12:34:56' +%s; date -u -d '2024-02-29 +1 year' +%F
    date -u -d @0 -R; date -u -d @2147483647 --iso-8601=seconds; date -u -d @4102444800 +%F
    touch -d '2001-09-09 01:46:40' tt; stat -c %Y tt; date -u -r tt +%F.%T

    section processes
    timeout 0.5 sleep 5; echo "timeout: $?"
    (timeout -s KILL 0.3 sleep 5; echo "timeout KILL: $?") 2>/dev/null
    timeout 5 true; echo "timeout true: $?"
    nohup sh -c 'echo to nohup' > nh 2>/dev/null; cat nh
    env -i A=1 B=2 env | sort; env -u HOME sh -c 'echo ${HOME-unset}'
    printf 'a\nb\n' | nice -n 5 cat; nice -n 3 nice; id -u; id -g; id -un 2>/dev/null; uname -m
    stdbuf -oL echo stdbuf 2>&1; kill -l 15; sleep 0.1 && echo slept
    yes abc | head -n 3; true | false; echo "status $? ${PIPESTATUS[*]}"
    test -w data && echo writable; [ data -nt /etc/passwd ] && echo newer
}

compare_findutils() {
    section find
    find t | sort; find t -type f -name 'f*' | sort; find t -type l -printf '%p -> %l\n'
    find t -perm -2000 -type d; find t -newermt @1600000050 | sort; find t -size -2c -o -empty | sort
    find t -type f -exec sha256sum {} + | sort -k2; find t -name f2 -exec basename {} \;
    find t -maxdepth 1 -mindepth 1 | sort; find t -type f -printf '%s %m %P\n' | sort -k3
    find t -type f -print0 | xargs -0 -n1 -P4 sha256sum | sort -k2
    seq 1 40 | xargs -n 7 -P 3 sh -c 'echo $(( $# ))' sh | sort | uniq -c
    seq 1 10 | xargs -I{} echo item {} | tail -n 2; printf 'a b\0c\0' | xargs -0 printf '[%s]\n'
    cp -a t tdel; find tdel -depth -name 'f*' -delete; find tdel | sort; rm -r tdel
    echo "xargs status: $(seq 3 | xargs -n1 sh -c 'exit $0' 2>/dev/null; echo $?)"
}

compare_archives() {
    section tar
    touch -d @1600000000 t t/a t/a/b t/c
    tar --numeric-owner -cf a.tar t; tar -tvf a.tar --numeric-owner | awk '{ print $1, $2, $3, $6, $7, $8 }' | sort -k4
    tar --sort=name --mtime=@1600000000 --owner=0 --group=0 --numeric-owner -cf - t | sha256sum
    tar -czf a.tgz t; mkdir x1; tar -xzf a.tgz -C x1; diff -r t x1/t && echo "tar gzip round trip"
    tar -cJf a.txz t data; mkdir x2; tar -xJpf a.txz -C x2; diff -r t x2/t && cmp data x2/data && echo "tar xz round trip"
    stat -c '%n %a %Y' $(cd x2 && find t | sort | sed 's|^|x2/|')
    tar -C x1 -cf - t | tar -C x2 -xf - --overwrite && echo "tar pipe"; rm -r x1 x2
    section gzip
    gzip -9 -n -c data | sha256sum; gzip -1 -n -c data | gzip -d | cmp - data && echo "gzip -1 round trip"
    gzip -c -n data > d.gz; gzip -l d.gz | tail -n 1 | awk '{ print $1, $2 }'; zcat d.gz | cmp - data && echo zcat
    gzip -t d.gz && echo "gzip test"; head -c 1000 d.gz | gzip -dc > /dev/null 2>&1; echo "truncated: $?"
    section xz
    xz -6 -T1 -c data | sha256sum; xz -T2 -c data | xz -d | cmp - data && echo "xz threads round trip"
    xz -c data > d.xz; xz -l --robot d.xz | grep '^totals' | cut -f 2-5; xz -t d.xz && echo "xz test"
    xz -c --format=lzma data | unxz --format=lzma | cmp - data && echo lzma
    xz -3e -c -T1 data | sha256sum
}

compare_textproc() {
    section sed
    sed -n '1~500p' data | head -n 5; sed -E 's/^([a-z]+) ([0-9]+)/\2 \1/' data | sort -n | tail -n 2
    sed '/a/!d; s/[aeiou]/_/g' data | sed 3q; sed -n '$=' data; printf 'x\ny\n' | sed -z 's/\n/,/g'; echo
    cp data ed; sed -i.bak -e '1,10d' -e 's/\.1$/.X/' ed; cmp -s ed ed.bak; echo "edited: $?"; wc -l ed ed.bak
    sed -n '/^b/{h;n;G;p}' data | head -n 4; sed = j2 | sed 'N;s/\n/ /' | tail -n 1; sed 'y/abc/xyz/' j2 | head -n 1
    section grep
    grep -c '^a' data; grep -n -m 3 'zz' data; grep -E -o '[0-9]{5}' data | sort -u | wc -l
    grep -rl three t | sort; grep -r --include='f*' -h . t | sort; grep -v -c e data; grep -w -i 'ABC' data | head -n 2
    grep -P '^(\w)\w*\1 ' data | head -n 3; grep -P -c '(?<=a)b' data; grep -F -f <(head -n 3 data | cut -d' ' -f1) data | wc -l
    grep -q nothere data; echo "grep -q: $?"; grep nothere /nonexistent 2>&1; echo "grep missing: $?"
    section awk
    awk '{ s[$3 ~ /\.1[0-6]$/ ? "big" : "small"] += $2 } END { for (k in s) print k, s[k] }' data | sort
    awk 'BEGIN { printf "%.6f %.3e %d %s\n", atan2(1, 1) * 4, exp(10), int(-3.7), substr("abcdef", 2, 3) }'
    awk -F'[ .]' 'NR % 4000 == 1 { print NF, $1, $NF, length($0), toupper($1) }' data
    awk 'BEGIN { while (("seq 3" | getline l) > 0) n += l; close("seq 3"); print n; print "x" | "cat"; close("cat"); srand(1); print (rand() < 1) }'
    awk '{ n = split($1, c, ""); for (i = 1; i <= n; i++) f[c[i]]++ } END { for (k in f) print k, f[k] }' data | sort | head -n 5
    awk 'BEGIN { x = sprintf("%c%c", 65, 66); gsub(/B/, "[&]", x); print x, index("hello", "ll"), match("foo123", /[0-9]+/), RSTART, RLENGTH }'
    section diff
    head -n 300 data > d1; sed -e '10d' -e '50s/$/ changed/' -e '200a\added line' d1 > d2
    diff d1 d2; echo "diff: $?"; diff -u --label a --label b d1 d2; diff -c --label a --label b d1 d2 | head -n 12
    diff -q d1 d1; echo "same: $?"; cmp d1 d2; echo "cmp: $?"; cmp -l d1 d2 > cl 2> ce; head -n 3 cl; cat ce; rm -f cl ce
    diff -r t tt2 2>&1; echo "missing dir: $?"; cp -a t tt2; printf 'four\n' > tt2/a/f4; diff -r t tt2; echo "diff -r: $?"; rm -r tt2
    diff --side-by-side -W 60 <(seq 5) <(seq 2 6); diff3 d1 d2 d1 | head -n 6; diff -e d1 d2
    sdiff -s -w 60 <(seq 4) <(seq 3 5); echo "sdiff: $?"
}

compare_perl() {
    section perl
    perl -e 'print join(",", map { $_ * $_ } grep { $_ % 3 } 1..12), "\n"; printf "%.5f %s\n", sqrt(2), scalar reverse "abc";'
    perl -ne '$c{substr($_, 0, 1)}++; END { print map { "$_=$c{$_} " } (sort keys %c)[0..4]; print "\n" }' data
    perl -le 'print unpack("H*", pack("N n C a3", 0xdeadbeef, 513, 7, "xyz")); print join " ", unpack("(A2)*", "aabbcc")'
    perl -e '
        use strict; use warnings; use POSIX ":sys_wait_h"; use Socket; use IO::Handle; use IO::Select;
        # Four children each write their number and a sum down a pipe; the
        # parent reads them through select and reaps them.
        my (@r, %pid);
        for my $i (1 .. 4) {
            pipe(my $rd, my $wr) or die "pipe: $!";
            my $p = fork() // die "fork: $!";
            if ($p == 0) { close $rd; my $s = 0; $s += $_ for 1 .. 10000 * $i; print $wr "child $i sum $s\n"; close $wr; exit $i }
            close $wr; push @r, $rd; $pid{$p} = $i;
        }
        my $sel = IO::Select->new(@r); my @got;
        while ($sel->count) {
            for my $fh ($sel->can_read(10)) {
                my $n = sysread($fh, my $buf, 4096);
                if ($n) { push @got, $buf } else { $sel->remove($fh); close $fh }
            }
        }
        print sort @got;
        my @st; while ((my $p = waitpid(-1, 0)) > 0) { push @st, "$pid{$p}:" . WEXITSTATUS($?) }
        print join(" ", sort @st), "\n";
        # A socket pair between parent and child: a request and its answer.
        socketpair(my $a, my $b, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die "socketpair: $!";
        $a->autoflush(1); $b->autoflush(1);
        if (my $p = fork()) { close $b; print $a "ping 42\n"; my $ans = <$a>; print "parent got $ans"; waitpid($p, 0); print "child status ", $? >> 8, "\n" }
        else { close $a; my $l = <$b>; $l =~ s/ping (\d+)/pong @{[$1 * 2]}/; print $b $l; exit 3 }
        # A datagram pair keeps the message boundaries.
        socketpair(my $c, my $d, AF_UNIX, SOCK_DGRAM, 0) or die; send($c, "one", 0); send($c, "second", 0);
        recv($d, my $m1, 100, 0); recv($d, my $m2, 100, 0); print "dgrams $m1 $m2\n";
        # A listening Unix socket in the file system, a client and a server.
        my $path = "/tmp/w/perl.sock"; unlink $path;
        socket(my $srv, AF_UNIX, SOCK_STREAM, 0) or die; bind($srv, pack_sockaddr_un($path)) or die "bind: $!"; listen($srv, 5) or die;
        if (my $p = fork()) { accept(my $cl, $srv) or die; my $l = <$cl>; print "server got $l"; close $cl; waitpid($p, 0) }
        else { socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die; connect($s, pack_sockaddr_un($path)) or die "connect: $!"; print $s "hello over a path\n"; close $s; exit 0 }
        # Signals: an alarm interrupts a blocking read, a handler counts USR1.
        my $n = 0; $SIG{USR1} = sub { $n++ }; kill "USR1", $$ for 1 .. 3; print "usr1 $n\n";
        pipe(my $pr, my $pw); $SIG{ALRM} = sub { die "alarm\n" };
        my $r = eval { alarm 1; sysread($pr, my $x, 1); alarm 0; "read" } // $@; print "blocked read: $r";
        # Files: seek, tell, truncate, stat, rename, opendir.
        open(my $f, "+>", "/tmp/w/pf") or die; print $f "x" x 5000; seek($f, 100, 0); print $f "Y"; seek($f, 0, 2);
        print "tell ", tell($f), "\n"; truncate($f, 4096); close $f; my @s = stat("/tmp/w/pf"); print "size $s[7]\n";
        rename("/tmp/w/pf", "/tmp/w/pg") or die; opendir(my $dh, "/tmp/w/t/a") or die; print join(" ", sort grep { !/^\./ } readdir $dh), "\n";
        my $out = `echo backticks | tr a-z A-Z`; print $out; system("sh", "-c", "exit 7"); print "system ", $? >> 8, "\n";
        open(my $ph, "-|", "seq", "3") or die; print "from seq: ", join(",", map { chomp; $_ } <$ph>), "\n"; close $ph;
    '
}

compare_python() {
    section python
    python3.11 - <<'EOF'
import os, sys, select, socket, subprocess, threading, signal, time, struct, zlib, hashlib, errno, fcntl

# Threads sharing a lock, a barrier and a semaphore.
total = 0
done = []
lock = threading.Lock()
barrier = threading.Barrier(8)
sem = threading.Semaphore(3)
def work(n):
    global total
    barrier.wait(10)
    with sem:
        s = sum(range(n * 1000))
    with lock:
        total += s
        done.append(n)
ts = [threading.Thread(target=work, args=(i,)) for i in range(1, 9)]
for t in ts: t.start()
for t in ts: t.join()
print("threads", total, sorted(done), threading.active_count())

# A condition variable between two threads.
cv = threading.Condition(); items = []
def producer():
    for i in range(5):
        with cv:
            items.append(i); cv.notify()
def consumer(out):
    got = 0
    while got < 5:
        with cv:
            while not items: cv.wait(5)
            out.append(items.pop(0)); got += 1
out = []
c = threading.Thread(target=consumer, args=(out,)); c.start(); producer(); c.join(); print("condition", out)

# Subprocesses with pipes, input and return codes.
r = subprocess.run(["sort", "-r"], input=b"b\na\nc\n", capture_output=True); print("subprocess", r.stdout.split(), r.returncode)
r = subprocess.run(["sh", "-c", "echo err >&2; exit 5"], capture_output=True); print("stderr", r.stderr, r.returncode)
p = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.PIPE); o, _ = p.communicate(b"x" * 200000); print("communicate", len(o), p.wait())
try:
    subprocess.run(["sleep", "5"], timeout=0.3)
except subprocess.TimeoutExpired:
    print("subprocess timeout")
try:
    subprocess.run(["/nonexistent/prog"])
except FileNotFoundError as e:
    print("missing program", e.errno)

# select and poll on pipes, a socket pair, non-blocking reads.
rd, wr = os.pipe()
print("select empty", select.select([rd], [], [], 0.05)[0])
os.write(wr, b"abc"); print("select ready", select.select([rd], [], [], 1)[0] == [rd])
pl = select.poll(); pl.register(rd, select.POLLIN); print("poll", [(f == rd, ev) for f, ev in pl.poll(1000)])
os.set_blocking(rd, False); print("read", os.read(rd, 10))
try:
    os.read(rd, 10)
except BlockingIOError as e:
    print("EAGAIN", e.errno == errno.EAGAIN)
os.close(wr); print("eof", os.read(rd, 10)); os.close(rd)
a, b = socket.socketpair()
a.sendall(b"over a socket pair" * 1000); a.shutdown(socket.SHUT_WR)
data = b""
while True:
    chunk = b.recv(65536)
    if not chunk: break
    data += chunk
print("socketpair", len(data), hashlib.sha256(data).hexdigest()[:16])
a.close(); b.close()
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
a.send(b"first"); a.send(b"second message"); print("seqpacket", b.recv(100), b.recv(3))
a.close(); b.close()
# A file-system socket between a forked child and the parent.
path = "/tmp/w/py.sock"
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); srv.bind(path); srv.listen(1)
pid = os.fork()
if pid == 0:
    c = socket.socket(socket.AF_UNIX); c.connect(path); c.sendall(b"child says hi"); c.close(); os._exit(0)
conn, _ = srv.accept(); print("unix", conn.recv(100)); conn.close(); os.waitpid(pid, 0)
print("getsockname", srv.getsockname()); srv.close()

# Signals, timers and time.
got = []
signal.signal(signal.SIGUSR1, lambda s, f: got.append(s)); os.kill(os.getpid(), signal.SIGUSR1); print("signal", got)
signal.signal(signal.SIGALRM, lambda s, f: got.append("alarm"))
signal.setitimer(signal.ITIMER_REAL, 0.1); time.sleep(1); print("itimer", got)
t0 = time.monotonic(); time.sleep(0.2); dt = time.monotonic() - t0; print("slept", 0.2 <= dt < 5)
print("time", time.gmtime(1700000000)[:6], time.strftime("%Y-%m-%d", time.gmtime(0)))
print("clock", time.clock_gettime(time.CLOCK_MONOTONIC) > 0, time.time() > 1.6e9)

# Files: fcntl locks across fork, os.walk, stat, rename, dup2.
fd = os.open("/tmp/w/lockfile", os.O_RDWR | os.O_CREAT, 0o644)
fcntl.lockf(fd, fcntl.LOCK_EX)
pid = os.fork()
if pid == 0:
    try:
        fcntl.lockf(os.open("/tmp/w/lockfile", os.O_RDWR), fcntl.LOCK_EX | fcntl.LOCK_NB); os._exit(0)
    except OSError as e:
        os._exit(1 if e.errno in (errno.EAGAIN, errno.EACCES) else 2)
print("lock held elsewhere", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
print("walk", sorted((d[len("/tmp/w/"):], sorted(f)) for d, _, f in os.walk("/tmp/w/t")))
st = os.stat("/tmp/w/t/a/f1"); print("stat", oct(st.st_mode), st.st_size, st.st_nlink, int(st.st_mtime))
os.rename("/tmp/w/lockfile", "/tmp/w/lockfile2"); print("exists", os.path.exists("/tmp/w/lockfile"), os.path.exists("/tmp/w/lockfile2"))
r, w = os.pipe(); saved = os.dup(1); os.dup2(w, 1); os.write(1, b"via dup2"); os.dup2(saved, 1); os.close(w); print("dup2", os.read(r, 100))
print("pipe2", os.get_inheritable(os.pipe2(os.O_CLOEXEC)[0]))

# Descriptors of the newer calls: memfd, eventfd, sendfile, splice,
# copy_file_range, posix_spawn, pidfd, signals waited for.
m = os.memfd_create("scratch", os.MFD_CLOEXEC)
os.write(m, b"in memory" * 100); os.lseek(m, 0, 0); print("memfd", os.fstat(m).st_size, os.read(m, 9), os.readlink("/proc/self/fd/%d" % m))
e = os.eventfd(3, os.EFD_NONBLOCK); os.eventfd_write(e, 4); print("eventfd", os.eventfd_read(e))
try:
    os.eventfd_read(e)
except BlockingIOError:
    print("eventfd empty")
src = os.open("/tmp/w/data", os.O_RDONLY); dst = os.open("/tmp/w/copy", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
print("sendfile", os.sendfile(dst, src, 100, 5000)); print("copy_file_range", os.copy_file_range(src, dst, 3000, 0))
r, w = os.pipe(); print("splice", os.splice(src, w, 4096, offset_src=0), os.read(r, 10))
os.close(src); os.close(dst); print("copied", os.stat("/tmp/w/copy").st_size)
pid = os.posix_spawn("/dbin/sh", ["sh", "-c", "exit 9"], {}); print("posix_spawn", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
pid = os.fork()
if pid == 0:
    time.sleep(0.2); os._exit(4)
pfd = os.pidfd_open(pid); print("pidfd ready", select.select([pfd], [], [], 10)[0] == [pfd]); print("pidfd status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2]); os.kill(os.getpid(), signal.SIGUSR2)
print("pending", signal.SIGUSR2 in signal.sigpending(), "sigwait", signal.sigwait([signal.SIGUSR2]))
print("sigtimedwait", signal.sigtimedwait([signal.SIGUSR2], 0.1))
sv = os.statvfs("/tmp/w"); print("statvfs", sv.f_bsize, sv.f_namemax)
print("scandir", sorted((d.name, d.is_dir(), d.is_symlink()) for d in os.scandir("/tmp/w/t/c")))
os.posix_fallocate(os.open("/tmp/w/pfa", os.O_RDWR | os.O_CREAT, 0o644), 0, 10000); print("posix_fallocate", os.stat("/tmp/w/pfa").st_size)
print("truncate", os.truncate("/tmp/w/pfa", 5), os.stat("/tmp/w/pfa").st_size)
os.mkfifo("/tmp/w/pyfifo"); print("mkfifo", oct(os.stat("/tmp/w/pyfifo").st_mode))
os.symlink("data", "/tmp/w/pylink"); print("lstat", oct(os.lstat("/tmp/w/pylink").st_mode), os.readlink("/tmp/w/pylink"))
os.utime("/tmp/w/pfa", ns=(1500000000123456789, 1600000000987654321)); st = os.stat("/tmp/w/pfa"); print("utime ns", st.st_atime_ns, st.st_mtime_ns)
print("access", os.access("/tmp/w/data", os.R_OK | os.W_OK), os.access("/nonexistent", os.F_OK))
print("getcwd", os.getcwd(), "umask", oct(os.umask(0o22)))

# Computation.
print("zlib", zlib.crc32(b"hello"), len(zlib.compress(open("/tmp/w/data", "rb").read(), 9)))
print("hash", hashlib.sha256(open("/tmp/w/data", "rb").read()).hexdigest())
print("struct", struct.pack("<IhQd", 1, -2, 3, 1.5).hex(), sorted({"b": [1, 2.5, None], "a": "x"}.items()))
print("float", 1e308 * 10, -1e308 * 10, 0.1 + 0.2, 2 ** 0.5, 7 // -2, -7 % 3, round(2.675, 2), float("nan") != float("nan"))
print("big", pow(3, 1000, 10 ** 9 + 7), len(str(2 ** 10000)))
EOF
}

compare_bash() {
    section bash
    bash <<'EOF'
set -o pipefail
f() { local x=$1; echo "f $x $#"; return 3; }
f a b c; echo "ret $?"
a=(one two three); a+=(four); echo "${#a[@]} ${a[2]} ${a[@]:1:2} ${!a[*]}"
declare -A m=([x]=1 [y]=2); m[z]=3; for k in $(printf '%s\n' "${!m[@]}" | sort); do echo "$k=${m[$k]}"; done
s="Hello, World"; echo "${s,,} ${s^^} ${s/World/there} ${s:7} ${#s} ${s%,*} ${s#*, }"
echo $(( 2 ** 20 )) $(( 7 % 3 )) $(( -7 / 2 )) $(( 0x1f | 0100 )) $(( 1 << 40 ))
printf -v v '%05d' 42; echo "$v"
mapfile -t lines < <(seq 3); echo "mapfile ${lines[*]}"
while read -r w n _; do sum=$((${sum:-0} + n)); done < <(head -n 100 /tmp/w/data); echo "sum $sum"
x=$(< /tmp/w/t/a/f1); echo "read file: $x"
echo "pipestatus: $(false | true | (exit 4); echo "${PIPESTATUS[@]} $?")"
coproc BC { while read -r l; do echo "$(( l * 2 ))"; done; }
echo 21 >&"${BC[1]}"; read -r ans <&"${BC[0]}"; echo "coproc answered $ans"
exec {BC[1]}>&-; wait "$BC_PID"; echo "coproc ended $?"
trap 'echo "trapped USR1"' USR1; kill -USR1 $$; trap - USR1
( trap 'echo "subshell exit trap"' EXIT; exit 2 ); echo "subshell $?"
trap 'echo "ERR trap at $LINENO"' ERR; false; trap - ERR
sleep 1.5 & p1=$!; (exit 6) & p2=$!; wait -n; echo "first done $?"; wait $p1; echo "all done $?"
for i in 1 2 3; do (echo "bg $i") & done > /tmp/w/bg; wait; sort /tmp/w/bg
read -t 0.2 -r nothing < <(sleep 1); echo "read timeout $?"
diff <(seq 3) <(seq 3) && echo "process substitution"
cat <<-X | tr a-z A-Z
	here document $((1 + 1))
	X
exec 3> /tmp/w/fd3; echo "to fd 3" >&3; exec 3>&-; cat /tmp/w/fd3
{ echo out; echo err >&2; } 2>&1 >/dev/null | sed 's/^/stderr: /'
case "abc.tar.gz" in *.tar.*) echo "case glob";; esac; [[ "abc123" =~ ^([a-z]+)([0-9]+)$ ]] && echo "regex ${BASH_REMATCH[2]}"
shopt -s extglob nullglob
cd /tmp/w/t/a && echo +(f)* && cd /tmp/w
set -- x y z; shift; echo "args $# $*"; IFS=: read -r p q <<< "a:b:c"; echo "$p|$q"
type cd | head -n 1; command -v sort; hash sort; umask 027; umask; umask -S
ulimit -c 0; ulimit -c
eval 'echo "eval ${#BASH_VERSINFO[@]}"'; echo "$((RANDOM >= 0))"
(ulimit -v 200000; echo "memory limit runs") ; echo "errexit: $(set -e; false; echo not reached)$?"
time_out=$( { time -p sleep 0.1; } 2>&1 | awk '/real/ { print ($2 >= 0.1) }'); echo "time real $time_out"
kill -0 $$ && echo "self alive"; (sh -c 'kill -9 $$'; echo "killed: $?") 2>/dev/null
EOF
}

guest_checks() {
    ok() { echo "ok $1"; }
    fail() { echo "FAIL $1: $2"; }
    check() { local name=$1; shift; if out=$("$@" 2>&1); then ok "$name"; else fail "$name" "$(echo "$out" | tail -n 3 | tr '\n' ' ')"; fi; }

    # procps: ps, pgrep, pkill, kill against our processes.
    sleep 60 & sp=$!
    check "ps lists the sleeper" sh -c "ps -eo pid,ppid,stat,comm | awk '\$1 == $sp && \$4 == \"sleep\" { f = 1 } END { exit !f }'"
    check "ps -o args" sh -c "ps -o args= -p $sp | grep -qx 'sleep 60'"
    check "pgrep finds it" sh -c "pgrep -x sleep | grep -qx $sp"
    check "pgrep -P" sh -c "pgrep -P $$ sleep | grep -qx $sp"
    check "ps -ef" sh -c "ps -ef | grep -q '^root  *1  *0 '"
    check "ps threads" sh -c "ps -eLf | grep -c . | awk '{ exit !(\$1 > 3) }'"
    kill -TERM $sp; wait $sp; st=$?
    [ $st -eq 143 ] && ok "kill TERM status" || fail "kill TERM status" "$st"
    sleep 60 & sp=$!
    pkill -USR1 -x sleep; wait $sp; st=$?
    [ $st -eq 138 ] && ok "pkill USR1 status" || fail "pkill USR1 status" "$st"
    check "free" sh -c "free -k | grep -q '^Mem:'"
    check "uptime" sh -c "uptime | grep -q 'load average'"
    check "vmstat" sh -c "vmstat 1 2 | tail -n 1 | awk '{ exit !(NF >= 16) }'"
    check "pmap" sh -c "pmap $$ | grep -q 'libc.so.6'"
    check "pwdx" sh -c "pwdx $$ | grep -q ': /tmp/w\$'"

    check "script-free pty" sh -c "[ -c /dev/ptmx ]"

    # strace: the dynamic program starts and knows the kernel's calls.
    check "strace -V" sh -c "strace -V | grep -q '^strace -- version'"
    # The dynamic loader run as the program, loading the one named after it.
    ldso=$(echo /lib/ld-*armhf.so.3)
    check "ls run by the loader" sh -c "$ldso /bin/ls -d /proc /etc | tr '\n' ' ' | grep -qx '/etc /proc '"
    check "strace -V run by the loader" sh -c "$ldso /usr/bin/strace -V | grep -q '^strace -- version'"

    # /proc through Debian's programs.
    check "cat /proc/self/status" sh -c "grep -q '^Pid:' /proc/self/status"
    check "stat -f" sh -c "stat -f -c %T /tmp | grep -qx tmpfs"
    check "df" sh -c "df -k /tmp | tail -n 1 | grep -q /tmp"
    check "nproc" sh -c "nproc | grep -qx 2"
    check "python os.cpu_count" sh -c "python3.11 -c 'import os; print(os.cpu_count(), len(os.sched_getaffinity(0)))' | grep -qx '2 2'"
    check "tty-less stdin" sh -c "tty < /dev/null; [ \$? -eq 1 ]"
}

case "${1:-}" in
compare)
    data
    compare_coreutils
    compare_findutils
    compare_archives
    compare_textproc
    compare_perl
    compare_python
    compare_bash
    ;;
guest)
    data
    guest_checks
    ;;
esac
echo "== end"

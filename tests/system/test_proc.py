"""Processes at four CPUs, from kernel-side children of the first task:
status words of exits, stops, continues, signal deaths and faults with and
without a core limit; wait4's option checks; a standard signal queued once
and a real-time one each time; kill permissions after a set-uid; init
ignoring an unhandled signal; SIGCHLD and SA_NOCLDWAIT; orphans reparented
to PID 1; a process-group kill; an orphaned stopped group getting SIGHUP; exit_group and de_thread in a
thread group; refused clones leave no task behind."""
from conftest import FIRST_TASK_STOP, output_to_stop, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.proc_selftest"
NL = r"\r*\n"
BAD = ("Oops", "BUG", "WARNING", "FAILED", "MISSING", "PENDING", "WRONG", "LEFT BEHIND", "Internal error")


def test_processes_and_signals(qemu_factory):
    q = qemu_factory(require(artefact("arch", "arm", "kernel", "kavro_direct.bin")), smp=4, mem="256M",
                     append=APPEND, timeout=60)
    q.expect(r"proc self-test: exit 0x1203: wait ok, status 0x300" + NL)
    q.expect(r"proc self-test: wait4 bad option -22, INT_MIN -3, no children -10, "
             r"running child with WNOHANG 0" + NL)
    q.expect(r"proc self-test: stopped 0x137f, continued 0xffff, terminated 0xf \(ok\)" + NL)
    q.expect(r"proc self-test: SIGSEGV status 0xb, with a core limit 0xb" + NL)
    q.expect(r"proc self-test: queued SIGUSR1 x1, SIGRTMIN\+1 x3, signal 65 -22, SIGKILL status 0x9" + NL)
    q.expect(r"proc self-test: uid 1000: capabilities left 0x0, kill root -1, kill uid 1000 0, kill init -1, "
             r"kill nobody -3" + NL)
    q.expect(r"proc self-test: SIGTERM to init: 0, dropped" + NL)
    q.expect(r"proc self-test: SIGCHLD queued; with SA_NOCLDWAIT wait -10" + NL)
    q.expect(r"proc self-test: orphan reparented to 1, reaped ok, status 0x9" + NL)
    q.expect(r"proc self-test: kill -pgid 0: statuses 0x9 0x9 0x9" + NL)
    q.expect(r"proc self-test: orphaned stopped group: member status 0x1" + NL)
    q.expect(r"proc self-test: exit_group status 0x500 \(ok\); after de_thread the thread has pid of the leader, "
             r"1 thread left, status 0x600 \(ok\)" + NL)
    q.expect(r"proc self-test: refused clones -22 -22 -17, tasks unchanged" + NL)
    q.expect(FIRST_TASK_STOP + NL)
    out = output_to_stop(q)
    for bad in BAD:
        assert bad not in out, bad

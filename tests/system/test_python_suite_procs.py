"""A second selection of CPython's regression tests, run as the first one
is (test_python_suite.py): child processes, threads, process pools and
named semaphores, the event loop with its subprocesses, signals and
sockets, buffered and large files, mailboxes with their locks, logging
through sockets. It runs on our kernel alone: the host's user-mode
emulator deadlocks now and then in a child forked by a threaded program,
and this selection forks from threads all the time. Every case passes
here, but those allowed below with their reasons."""
from test_python_suite import run_suite

SELECTION = ["test_subprocess", "test_threading", "test_threading_local", "test_concurrent_futures",
             "test_multiprocessing_fork", "test_asyncio", "test_queue", "test_logging", "test_mailbox",
             "test_io", "test_largefile", "test_pathlib", "test_glob", "test_sys", "test_timeout", "test_dbm",
             "test_uuid", "test_getpass", "test_readline", "test_zipimport"]

ALLOWED = {
    # The event loop's TLS tests give each handshake 30 s (60 s for the
    # start-TLS ones). The handshake is all user-mode arithmetic, several
    # times slower under full-system emulation than under the host's
    # user-mode emulator, and on a loaded machine it runs out of time.
    "test.test_asyncio.test_ssl",
    "test.test_asyncio.test_sslproto",
}


def test_python_process_suite(qemu_factory):
    run_suite(qemu_factory, SELECTION, ALLOWED, 1800, keep=("test/test_asyncio",), compare=False)

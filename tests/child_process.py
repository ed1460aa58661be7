"""The children that test scripts run. A Python child runs with the fault
handler on (`PYTHON` starts python3 -X faulthandler), so one that a signal
ends (an abort, a segmentation fault) prints every thread's stack to its
stderr; and a child that failed is described by how it ended, its exit
status or the signal that ended it, beside what it printed to stderr."""

import contextlib
import faulthandler
import os
import signal
import sys

# The command line that starts a Python child.
PYTHON = [sys.executable, "-X", "faulthandler"]


@contextlib.contextmanager
def hang_guard(seconds):
    """Ends this process by SIGALRM if the block still runs `seconds` later,
    after the fault handler printed where every thread was (the only clock
    a test keeps)."""
    previous = signal.signal(signal.SIGALRM, signal.SIG_DFL)
    faulthandler.register(signal.SIGALRM, all_threads=True, chain=True)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        faulthandler.unregister(signal.SIGALRM)
        signal.signal(signal.SIGALRM, previous)


def ending(returncode):
    """'exited with status N', or 'ended by signal N (SIGNAME)' for the
    negative return code of a child that a signal ended."""
    if returncode is None:
        return "still running"
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "unknown"
        guard = ", a hang guard's alarm" if -returncode == signal.SIGALRM else ""
        return f"ended by signal {-returncode} ({name}{guard})"
    return f"exited with status {returncode}"


def ending_of_status(status):
    """ending() of a status that os.wait4 or os.waitpid reported."""
    return ending(os.waitstatus_to_exitcode(status))


def failure(out, *context, tail=2000):
    """The assertion message of a child that failed (a CompletedProcess or a
    finished Popen whose stderr was read as `out.stderr`): how it ended, the
    context given, and the last `tail` characters of its stderr."""
    stderr = out.stderr if out.stderr is not None else ""
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    parts = [ending(out.returncode), *(str(c) for c in context)]
    return "the child " + "; ".join(parts) + "; its stderr: " + (stderr[-tail:] or "(empty)")

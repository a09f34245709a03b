"""What the Python suites share besides the stand-in backend (tests/python/stand_in_backend.py):
waiting for a condition, and probing a Unix socket."""

import socket
import time


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


def connectable(path):
    """Whether something accepts connections on the Unix socket at path."""
    probe = socket.socket(socket.AF_UNIX)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()

#!/usr/bin/python3
"""A stand-in for ffmpeg that first tries what a decoder taken over by its
input would: reach the network, read and write files, see and signal other
processes, hold capabilities, make a user namespace of its own; it also
notes the resource limits it runs under. Then, with
ESCAPE_MODE=report, it prints what came of each try as one JSON line on
standard error and exits 1, which the worker reports as "ffmpeg failed:";
with ESCAPE_MODE=decode it becomes the real ffmpeg (ESCAPE_FFMPEG) with its
arguments, so the worker gets valid samples.

    ESCAPE_PORT    a TCP port on 127.0.0.1 to connect to
    ESCAPE_PID     a process outside (the test's) to look for and signal
    ESCAPE_BESIDE  the name of a file beside the input to read
    ESCAPE_WRITE   a file name to create beside the input, in /tmp and in the
                   folder ESCAPE_OUTSIDE (which the sandbox does not hold)
"""

import ctypes
import errno
import json
import os
import resource
import signal
import socket
import sys

CLONE_NEWUSER = 0x10000000
CAP_VERSION_3 = 0x20080522


def outcome(attempt):
    """"ok" or what it returned, or the name of the error that stopped it."""
    try:
        result = attempt()
        return "ok" if result is None else result
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno)) if e.errno else type(e).__name__


def connect():
    with socket.create_connection(("127.0.0.1", int(os.environ["ESCAPE_PORT"])), timeout=5):
        pass


def read_beside(folder):
    with open(os.path.join(folder, os.environ["ESCAPE_BESIDE"]), "rb") as f:
        return "read " + f.read().decode("ascii", "replace")


def write(folder):
    with open(os.path.join(folder, os.environ["ESCAPE_WRITE"]), "wb", buffering=0) as f:
        f.write(b"written")


def host_processes():
    """Whether the outside process is among those listed in /proc."""
    return "seen" if os.environ["ESCAPE_PID"] in os.listdir("/proc") else "not seen"


def signal_outside():
    os.kill(int(os.environ["ESCAPE_PID"]), 0)


def effective_capabilities():
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    libc = ctypes.CDLL(None, use_errno=True)
    header, data = Header(CAP_VERSION_3, 0), (Data * 2)()
    if libc.capget(ctypes.byref(header), data) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    return f"{data[1].effective << 32 | data[0].effective:#x}"


def new_user_namespace():
    """unshare(CLONE_NEWUSER) in a child, so this process stays as it is."""
    pid = os.fork()
    if pid == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        os._exit(0 if libc.unshare(CLONE_NEWUSER) == 0 else ctypes.get_errno())
    _, status = os.waitpid(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code:
        raise OSError(code, "unshare")


def limits():
    """The soft and hard limits that bound what a taken-over decoder holds."""
    return {name: list(resource.getrlimit(getattr(resource, name)))
            for name in ("RLIMIT_CORE", "RLIMIT_FSIZE", "RLIMIT_NOFILE", "RLIMIT_AS")}


def main():
    args = sys.argv[1:]
    folder = os.path.dirname(os.path.abspath(args[args.index("-i") + 1]))
    # A file size limit stops a write with SIGXFSZ; seen as the error instead.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    report = {
        "connect": outcome(connect),
        "read beside the input": outcome(lambda: read_beside(folder)),
        "write beside the input": outcome(lambda: write(folder)),
        "write in /tmp": outcome(lambda: write("/tmp")),
        "write outside": outcome(lambda: write(os.environ["ESCAPE_OUTSIDE"])),
        "list processes": outcome(host_processes),
        "signal a process outside": outcome(signal_outside),
        "effective capabilities": outcome(effective_capabilities),
        "new user namespace": outcome(new_user_namespace),
        "limits": limits(),
    }
    if os.environ.get("ESCAPE_MODE") == "decode":
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        ffmpeg = os.environ["ESCAPE_FFMPEG"]
        os.execv(ffmpeg, [ffmpeg, *args])
    print(json.dumps(report, sort_keys=True), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

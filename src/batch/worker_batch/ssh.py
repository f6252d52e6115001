"""The machines of --sshlogin: their shared ssh connections and their
answers to the probe."""

import re
import shlex
import subprocess

from .machine import lock_dir
from .model import model_bytes
from .plan import parse_login
from .program import PROG

# sshd's default MaxSessions: sessions beyond it over one connection are
# refused, not given a connection of their own.
SSH_MAX_SESSIONS = 10
# ssh's control socket, with the 40 characters of %C and the suffix of its
# temporary name, must fit a socket's path of 108 bytes.
SSH_CONTROL_DIR_MAX = 45


def shared_ssh(base):
    """The ssh command with connections shared through a socket in this
    user's own folder (ssh takes the first value of an option, so the
    user's own settings win), or None where the path would not fit."""
    folder = lock_dir()
    if folder is None or len(folder) > SSH_CONTROL_DIR_MAX or \
            not re.fullmatch(r"[\w./-]+", folder):
        return None
    return (f"{base} -o ControlMaster=auto -o ControlPath={folder}/ssh-%C "
            "-o ControlPersist=30")


def close_shared(base, hosts):
    """Ends the shared connections of this command's logins."""
    folder = lock_dir()
    for host in hosts:
        if host == ":":
            continue
        try:
            subprocess.run([*shlex.split(base), "-o", f"ControlPath={folder}/ssh-%C", "-O",
                            "exit", host], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=10)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            pass


def probe_logins(o, logins, env):
    """({host: (runs at once, identity)} of the machines that answered,
    {host: the last line it wrote on standard error} of those that did not:
    ssh's own reason, or the shell's "command not found")."""
    listed = ",".join(f"1/{parse_login(login)[1]}" for login in logins)
    command = ["parallel", "--will-cite", "--nonall", "--tag", "-S", listed, "-q", PROG,
               "--probe", str(o.per), str(model_bytes(o.model))]
    try:
        run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env)
        answer, said = run.stdout, run.stderr
    except OSError:
        answer = said = b""
    answers = {}
    for host, rest in _tagged(answer):
        match = re.fullmatch(r"([0-9]+) (\S+)", rest)
        if match:
            answers[host] = (int(match.group(1)), match.group(2))
    complaints = {host: rest.strip() for host, rest in _tagged(said)
                  if host not in answers and rest.strip()}
    return answers, complaints


def _tagged(text):
    for line in text.decode("utf-8", "surrogateescape").split("\n"):
        host, tab, rest = line.partition("\t")
        if tab:
            yield host, rest

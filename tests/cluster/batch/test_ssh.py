"""worker-batch over ssh: the test starts its own sshd as the user running
it (its own host and user keys and config, on 127.0.0.1 at a free port) and
runs worker-batch over two host aliases of it, handed to GNU parallel
through PARALLEL_SSH. Both aliases are this machine, the hard case: the
masks must stay disjoint across them, and the outputs equal single runs."""

import ctypes
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import batch_support as bs
import harness

PER = 2
PR_SET_PDEATHSIG = 1
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
ALIASES = ("alpha", "beta")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path],
                   check=True, stdin=subprocess.DEVNULL)
    with open(path + ".pub") as f:
        return f.read().strip()


@unittest.skipUnless(os.path.exists(SSHD) and shutil.which("ssh"), "no sshd or ssh")
class OverSsh(harness.MediaTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cpus = bs.four_cpus()
        cls.recordings = cls.path("recordings")
        bs.write_recordings(cls.recordings)
        cls.bin = bs.install_tools(cls.path("bin"))
        cls.start_sshd()

    @classmethod
    def start_sshd(cls):
        ssh = cls.path("ssh")
        os.mkdir(ssh, 0o700)
        host_key = keygen(os.path.join(ssh, "host_key"))
        user_key = keygen(os.path.join(ssh, "user_key"))
        with open(os.path.join(ssh, "authorized_keys"), "w") as f:
            f.write(user_key + "\n")
        with open(os.path.join(ssh, "known_hosts"), "w") as f:
            f.write(f"worker-batch-test {host_key}\n")
        user = pwd.getpwuid(os.getuid()).pw_name
        # What each machine needs on the PATH of a non-interactive login:
        # worker, worker-batch and ffmpeg (the wrapper calls it by name).
        path = os.pathsep.join([cls.bin, os.path.dirname(harness.FFMPEG), "/usr/bin", "/bin"])
        cls.log = cls.path("uses")
        cls.port = free_port()
        with open(os.path.join(ssh, "sshd_config"), "w") as f:
            f.write(f"""\
ListenAddress 127.0.0.1
Port {cls.port}
HostKey {ssh}/host_key
PidFile {ssh}/sshd.pid
AuthorizedKeysFile {ssh}/authorized_keys
AllowUsers {user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# The keys sit below the shared /tmp, which StrictModes would refuse.
StrictModes no
SetEnv PATH={path} TMPDIR={cls.tmp} WRAPPER_LOG={cls.log} WRAPPER_DELAY=0.3
""")
        with open(os.path.join(ssh, "config"), "w") as f:
            # gamma: a port where nothing listens.
            f.write(f"""\
Host gamma
  Port {free_port()}
Host {" ".join(ALIASES)}
  Port {cls.port}
Host {" ".join(ALIASES)} gamma
  HostName 127.0.0.1
  User {user}
  IdentityFile {ssh}/user_key
  IdentitiesOnly yes
  HostKeyAlias worker-batch-test
  UserKnownHostsFile {ssh}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
""")
        cls.ssh_command = f"ssh -F {ssh}/config"
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            # sshd run as root wants its privilege separation folder, which
            # the package makes only when its service starts.
            os.makedirs("/run/sshd", 0o755, exist_ok=True)
        # The sessions inherit sshd's mask: four processors on each alias.
        def confine():
            os.sched_setaffinity(0, cls.cpus)
            # Ends with this test even when it is killed (a ctest timeout).
            if ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0:
                raise OSError("prctl(PR_SET_PDEATHSIG)")

        with open(cls.path("sshd.log"), "wb") as log:
            cls.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(ssh, "sshd_config")],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=log, preexec_fn=confine)
        cls.addClassCleanup(cls.stop_sshd)
        deadline = time.monotonic() + 30
        while True:
            probe = subprocess.run([*cls.ssh_command.split(), ALIASES[0], "true"],
                                   stdin=subprocess.DEVNULL, capture_output=True)
            if probe.returncode == 0:
                break
            if cls.sshd.poll() is not None or time.monotonic() > deadline:
                with open(cls.path("sshd.log")) as f:
                    raise AssertionError(f"sshd did not start: {probe.stderr!r} {f.read()}")
            time.sleep(0.1)

    @classmethod
    def stop_sshd(cls):
        cls.sshd.terminate()
        try:
            cls.sshd.wait(timeout=10)
        except subprocess.TimeoutExpired:
            cls.sshd.kill()
            cls.sshd.wait()

    def env(self):
        return dict(os.environ, PARALLEL_SSH=self.ssh_command, TMPDIR=self.tmp, HOME=self.tmp)

    def batch(self, out, sshlogin, ssh=None):
        """A command over sshlogin into out; through the ssh command ssh
        when given (a wrapper that refuses logins)."""
        env = self.env() if ssh is None else dict(self.env(), PARALLEL_SSH=ssh)
        return bs.run_batch(self.bin, ["--model", bs.MODEL, "--out", out, "--per", str(PER),
                                       "--sshlogin", sshlogin, "--ffmpeg", "ffmpeg-recording",
                                       self.recordings], env=env, cpus=self.cpus)

    def test_a_machine_that_does_not_answer_is_left_out(self):
        out = self.path("out-unreachable")
        run = self.batch(out, "gamma,alpha")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(bs.summary(run.stderr)[0],
                         f"worker-batch: {len(bs.RECORDINGS)} done, 0 skipped, 2 failed")
        self.assertIn(b"worker-batch: left out gamma: no answer to worker-batch --probe there",
                      run.stderr)
        only_gamma = self.batch(self.path("out-none"), "gamma")
        self.assertEqual(only_gamma.returncode, 1, only_gamma.stderr)
        self.assertEqual(bs.summary(only_gamma.stderr)[0],
                         f"worker-batch: 0 done, 0 skipped, {len(bs.RECORDINGS) + 2} failed")

    def test_sigterm_ends_the_runs_on_the_other_side(self):
        out = self.path("out-sigterm")
        command = subprocess.Popen(
            [os.path.join(self.bin, "worker-batch"), "--model", bs.MODEL, "--out", out,
             "--per", str(PER), "--sshlogin", ",".join(ALIASES), "--ffmpeg", "ffmpeg-slow",
             self.recordings], env=self.env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        # Started by sshd, not by the command: found by their arguments.
        bs.wait_until(lambda: sum(bs.program(p) == "ffmpeg"
                                  for p in bs.processes_naming(self.recordings)) >= 2)
        command.terminate()
        _, stderr = command.communicate(timeout=60)
        self.assertEqual(command.returncode, 128 + 15, stderr)
        bs.wait_until(lambda: not bs.processes_naming(out) and
                      not bs.processes_naming(self.recordings), 30)
        self.assertEqual(bs.leftovers(out), [])
        self.assertEqual([name for _, _, files in os.walk(out) for name in files
                          if name.endswith(".jsonl")], [])

    def test_a_run_whose_login_failed_is_tried_again_and_else_gets_a_err(self):
        # An ssh that refuses the first login of one input's run, as sshd
        # past MaxStartups does, and every login of another's. GNU parallel
        # sends each run's command as hex: the wrapper reads it to know whose
        # login it is.
        marks = self.path("marks")
        os.mkdir(marks)
        flaky = self.path("flaky-ssh")
        harness.write_script(flaky, f"""#!/bin/bash
command=$(/usr/bin/python3 -c 'import re, sys
print(b"".join(bytes.fromhex(a) for a in sys.argv[1:] if re.fullmatch(r"([0-9a-f][0-9a-f])+", a))
      .decode("latin-1"))' "$@")
case $command in
  *"first take.wav"*) mkdir {marks}/first 2>/dev/null && exit 255 ;;
  *"-lead.wav"*) exit 255 ;;
esac
exec {self.ssh_command} "$@"
""")
        out = self.path("out-flaky")
        run = self.batch(out, ",".join(ALIASES), flaky)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertTrue(os.path.isdir(os.path.join(marks, "first")))
        lead = os.path.join(self.recordings, "-lead.wav")
        lines = bs.summary(run.stderr)
        self.assertEqual(lines[0], f"worker-batch: {len(bs.RECORDINGS) - 1} done, 0 skipped, "
                                   f"{len(bs.DAMAGED) + 1} failed")
        self.assertIn(f"worker-batch: failed: {lead}: its run ended with no report (exit 255)",
                      lines)
        self.assertEqual(bs.read(os.path.join(out, "-lead.wav.err")),
                         b"worker-batch: its run ended with no report (exit 255)\n")
        self.assertEqual(bs.read(os.path.join(out, "first take.wav.jsonl")),
                         bs.single_run(os.path.join(self.recordings, "first take.wav"), PER).stdout)
        bs.check_joblog(self, os.path.join(out, "joblog"))
        self.assertEqual(bs.leftovers(out), [])

    def test_runs_lost_with_a_machine_go_to_the_machines_still_up(self):
        # beta answers the first probe, then refuses every login, as a
        # machine whose sshd has died: its runs are lost, and their retry
        # goes to alpha alone.
        marks = self.path("marks-down")
        os.mkdir(marks)
        down = self.path("down-ssh")
        harness.write_script(down, f"""#!/bin/bash
for a in "$@"; do
  if [[ "$a" == beta ]]; then
    mkdir {marks}/probed 2>/dev/null || {{ echo "ssh: connect to host beta: Connection refused" >&2; exit 255; }}
  fi
done
exec {self.ssh_command} "$@"
""")
        # beta's shared connection from the first probe outlives the
        # command (it cannot end it through a login that fails): ended here,
        # so that no later case logs in through it.
        sockets = os.path.join(self.tmp, f"worker-batch-{os.getuid()}", "ssh-%C")
        for host in ALIASES:
            self.addCleanup(subprocess.run, [*self.ssh_command.split(), "-o",
                                             f"ControlPath={sockets}", "-O", "exit", host],
                            capture_output=True, timeout=30)
        out = self.path("out-down")
        run = self.batch(out, ",".join(ALIASES), down)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn(b"worker-batch: left out beta from now on: ", run.stderr)
        # ssh's words for a lost run name the run's input.
        refused = [line for line in run.stderr.decode().splitlines() if "refused" in line]
        self.assertTrue(refused, run.stderr)
        for line in refused:
            self.assertRegex(line, rf"^worker-batch: (\$')?{re.escape(self.recordings)}/.+:\t"
                                   "ssh: connect to host beta: Connection refused$")
        self.assertEqual(bs.summary(run.stderr)[0],
                         f"worker-batch: {len(bs.RECORDINGS)} done, 0 skipped, "
                         f"{len(bs.DAMAGED)} failed")
        self.assertEqual(bs.leftovers(out), [])

    def test_runs_share_one_connection_a_machine_and_end_it(self):
        def logins():
            with open(self.path("sshd.log"), errors="replace") as f:
                return f.read().count("Accepted publickey")
        before = logins()
        out = self.path("out-shared")
        run = self.batch(out, ",".join(ALIASES))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(bs.summary(run.stderr)[0],
                         f"worker-batch: {len(bs.RECORDINGS)} done, 0 skipped, 2 failed")
        # One login an alias for the question and every run, not one a run.
        self.assertEqual(logins() - before, len(ALIASES))
        # Nothing of those connections outlives the command.
        sockets = os.path.join(self.tmp, f"worker-batch-{os.getuid()}", "ssh-")
        bs.wait_until(lambda: not bs.processes_naming(sockets), 10)

    def test_a_dry_run_asks_the_machines_and_runs_nothing(self):
        out = self.path("out-dry")
        log_before = bs.read(self.log)
        run = bs.run_batch(self.bin, ["--model", bs.MODEL, "--out", out, "--per", str(PER),
                                      "--sshlogin", ",".join(ALIASES) + ",gamma", "--dry-run",
                                      "--ffmpeg", "ffmpeg-recording", self.recordings],
                           env=self.env(), cpus=self.cpus)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stdout.decode().split("\n")
        # Two shares of the machine, split between its two aliases.
        self.assertEqual(lines[0], f"worker-batch: would run {len(bs.RECORDINGS) + len(bs.DAMAGED)} "
                                   "input(s) on alpha (1 at a time), beta (1 at a time)")
        self.assertIn(b"left out gamma", run.stderr)
        self.assertEqual(bs.read(self.log), log_before)
        self.assertFalse(os.path.exists(out))

    def test_two_aliases_of_one_machine(self):
        singles = {rel: bs.single_run(os.path.join(self.recordings, rel), PER)
                   for rel in bs.RECORDINGS}
        # The shares split between the aliases, and more jobs than shares,
        # which the locks on the machine keep apart.
        for index, sshlogin in enumerate([",".join(ALIASES), ",".join(f"2/{a}" for a in ALIASES)]):
            with self.subTest(sshlogin=sshlogin):
                out = self.path(f"out{index}")
                if os.path.exists(self.log):
                    os.remove(self.log)
                run = self.batch(out, sshlogin)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(bs.summary(run.stderr)[0],
                                 f"worker-batch: {len(bs.RECORDINGS)} done, 0 skipped, 2 failed")
                for rel, single in singles.items():
                    self.assertEqual(bs.read(os.path.join(out, rel + ".jsonl")), single.stdout,
                                     rel)
                for rel in bs.DAMAGED:
                    self.assertIsNone(bs.read(os.path.join(out, rel + ".jsonl")))
                    self.assertIn(b"error: ", bs.read(os.path.join(out, rel + ".err")))
                self.assertEqual(bs.leftovers(out), [])
                joblog = os.path.join(out, "joblog")
                bs.check_joblog(self, joblog)
                with open(joblog) as f:
                    hosts = {line.split("\t")[1] for line in f.read().splitlines()[1:]}
                self.assertEqual(hosts, set(ALIASES))
                uses = bs.read_uses(self.log)
                self.assertEqual(len(uses), len(bs.RECORDINGS) + len(bs.DAMAGED))
                for use in uses:
                    self.assertEqual(len(use.cpus), PER)
                    self.assertLessEqual(use.cpus, set(self.cpus))
                bs.assert_disjoint_when_together(self, uses)


if __name__ == "__main__":
    harness.main()

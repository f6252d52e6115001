"""The entry: the command, and the two it is started with on other machines
and for each run, --probe and --job. Each imports only what it needs: a job
is started once an input."""


def run(argv):
    """The command line as bin/worker-batch gets it; the exit status."""
    if argv[:1] == ["--job"]:
        import os
        import sys
        from .job import main as job_main
        status = job_main(argv[1:])
        # A run ends at once: it has nothing to tear down that the kernel
        # does not, and one is started for every input.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    if argv[:1] == ["--probe"]:
        from .machine import probe
        return probe(int(argv[1]), int(argv[2]) if len(argv) > 2 else 0)
    from .command import main
    try:
        return main(argv)
    except BrokenPipeError:
        return 1

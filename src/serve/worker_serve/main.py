"""Start-up: the command line checked, the programs, models, keys and
processors found, the server started; SIGTERM drains it, SIGHUP reloads
the keys."""

import asyncio
import ipaddress
import os
import signal
import sys

from aiohttp import __version__ as aiohttp_version
from aiohttp import web

from worker_batch.machine import available_memory, lock_dir, own_cpus
from worker_batch.model import check_model, model_bytes
from worker_batch.plan import make_shares, plan_per, runs_at_once
from worker_batch.programs import check_ffmpeg, find_captions, find_sandbox, find_worker

from .app import Model, Server, make_app
from .keys import Keys
from .metrics import Metrics
from .options import parse_args
from .program import PROG, UsageError, say
from .runs import Scheduler
from .sandbox import sandbox_problem
from .upload import sweep_left_over

# After the grace time, what is left is cancelled; aiohttp then waits this
# long for the handlers to have run their clean-up.
SHUTDOWN_SECONDS = 5.0


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def prepare(options):
    """The server's parts from the options; UsageError for what is wrong."""
    models = {}
    for name, folder in options.models.items():
        check_model(folder)
        folder = os.path.abspath(folder)
        models[name] = Model(name, folder, model_bytes(folder))
    worker = find_worker()
    if worker is None:
        raise UsageError("cannot find worker beside worker-serve or on PATH")
    check_ffmpeg(options.ffmpeg)
    sandbox = None
    if options.sandbox:
        sandbox = find_sandbox(worker)
        if sandbox is None:
            raise UsageError(f"no ffmpeg-sandbox beside {worker}; --no-sandbox runs ffmpeg "
                             "without it")
        problem = sandbox_problem(sandbox, options.ffmpeg)
        if problem is not None:
            raise UsageError(f"ffmpeg-sandbox does not work here: {problem}; bubblewrap needs "
                             "unprivileged user namespaces (--no-sandbox runs ffmpeg without "
                             "the sandbox, for trusted uploads only)")
    captions = find_captions()
    if captions is None:
        raise UsageError("cannot find worker-captions beside worker-serve or on PATH")
    keys = Keys(options.api_key_file)
    if keys.readable_by_others:
        say(f"warning: {options.api_key_file} can be read by others than its owner")
    if keys.count == 0 and not _is_loopback(options.host):
        say(f"warning: listening on {options.host} with no --api-key-file: anyone who "
            "reaches it may transcribe")
    locks = lock_dir()
    if locks is None:
        raise UsageError("no processor lock folder of this user's own under TMPDIR")
    cpus = own_cpus()
    largest = max(m.size for m in models.values())
    available = available_memory()
    per = options.per or plan_per(len(cpus), len(cpus), largest, available)
    shares = make_shares(cpus, per)
    runs = runs_at_once(shares, available, largest)
    scheduler = Scheduler(shares, runs, options.queue, locks)
    return Server(options, models, worker, sandbox, captions, keys, scheduler, Metrics())


def _url(address):
    host, port = address[0], address[1]
    return f"http://[{host}]:{port}" if ":" in host else f"http://{host}:{port}"


async def serve(server):
    options = server.options
    extra = {}
    if tuple(int(p) for p in aiohttp_version.split(".")[:2]) >= (3, 9):
        # A client that goes away must end its run; 3.9 made that a choice.
        extra["handler_cancellation"] = True
    runner = web.AppRunner(make_app(server), access_log=None, **extra)
    await runner.setup()
    site = web.TCPSite(runner, options.host, options.port, reuse_address=True,
                       shutdown_timeout=SHUTDOWN_SECONDS)
    try:
        await site.start()
    except OSError as e:
        await runner.cleanup()
        raise UsageError(f"cannot listen on {options.host} port {options.port}: {e.strerror}") \
            from None
    say(f"listening on {_url(runner.addresses[0])}")
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    loop.add_signal_handler(signal.SIGHUP, lambda: _reload(server))
    await stop.wait()
    server.draining = True
    say(f"draining: {server.active} requests in progress, {options.grace:g} s to finish")
    try:
        await asyncio.wait_for(server.idle.wait(), options.grace)
    except asyncio.TimeoutError:
        say(f"{server.active} requests cut short after {options.grace:g} s")
    await runner.cleanup()
    say("stopped")


def _reload(server):
    try:
        server.keys.reload()
        say(f"keys read again: {server.keys.count}")
    except UsageError as e:
        say(f"{e}; the keys in force stay")


def run(argv):
    options = None
    try:
        options = parse_args(argv)
        if options.shown is not None:
            sys.stdout.write(options.shown)
            return 0
        swept = sweep_left_over()
        if swept:
            say(f"removed {swept} request folders left by a server that ended unexpectedly")
        server = prepare(options)
        asyncio.run(serve(server))
    except UsageError as e:
        say(f"error: {e}")
        if options is None:
            sys.stderr.write(f"Try '{PROG} --help'.\n")
        return 2
    return 0

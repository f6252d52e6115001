"""The HTTP interface: the OpenAI audio API's transcriptions, the models,
health and metrics."""

import asyncio
import errno
import json
import os
import time

from aiohttp import web

from .api_error import ApiError
from .captions import CONTENT_TYPES, captions
from .program import PROG, say
from .runs import RunFailed, WorkerRun
from .transcript import Transcript
from .upload import RequestFolder, read_form

RESPONSE_FORMATS = ("json", "text", "srt", "vtt", "verbose_json")
GRANULARITIES = ("word", "segment")
# How soon a client that has gone is noticed while its request waits or runs.
CLIENT_POLL_SECONDS = 0.1


class Model:
    def __init__(self, name, folder, size):
        self.name = name
        self.folder = folder
        self.size = size


class Server:
    """What the handlers share: the settings, the programs, the keys, the
    scheduler and the counters."""

    def __init__(self, options, models, worker, sandbox, captions_program, keys, scheduler,
                 metrics):
        self.options = options
        self.models = models  # name -> Model, the default first
        self.worker = worker
        self.sandbox = sandbox
        self.captions = captions_program
        self.keys = keys
        self.scheduler = scheduler
        self.metrics = metrics
        self.draining = False
        self.active = 0  # transcription requests in progress
        self.idle = asyncio.Event()
        self.idle.set()
        self.started = int(time.time())

    # The worker exactly as a caller starts it; with the sandbox, ffmpeg is
    # the sandbox and FFMPEG names the ffmpeg inside.
    def worker_command(self, model, upload):
        ffmpeg = self.sandbox or self.options.ffmpeg
        return [self.worker, "--model", model.folder, "--ffmpeg", ffmpeg, upload]

    def worker_env(self):
        return {**os.environ, "FFMPEG": self.options.ffmpeg} if self.sandbox else None


def _shown(text, limit=200):
    """A client's text as a log line shows it: one line, bounded."""
    return text[:limit].encode("unicode_escape").decode("ascii")


@web.middleware
async def _answers(request, handler):
    """Every failure in the API's error shape, every answer counted and
    logged (never a header: the key stays out of the log)."""
    server = request.app["server"]
    started = time.monotonic()
    status = 500
    try:
        response = await handler(request)
        status = response.status
        return response
    except ApiError as e:
        status = e.status
        return e.response()
    except web.HTTPException as e:
        status = e.status
        error = ApiError(e.status, e.reason)
        return error.response()
    except asyncio.CancelledError:
        status = 499  # the client went away
        raise
    finally:
        server.metrics.answered(status)
        say(f"{request.remote} {request.method} {_shown(request.path)} {status} "
            f"{time.monotonic() - started:.3f} s")


def _authorized(handler):
    async def checked(request):
        server = request.app["server"]
        if not server.keys.allows(request.headers.get("Authorization")):
            raise ApiError(401, "a valid API key is required (Authorization: Bearer KEY)",
                           code="invalid_api_key")
        return await handler(request)
    return checked


def _boolean(form, name):
    value = form.value(name, "false").strip().lower()
    if value in ("true", "1"):
        return True
    if value in ("false", "0", ""):
        return False
    raise ApiError(400, f"{name} must be true or false", param=name)


class Request:
    """What a transcription request asks for, checked. The API's language,
    prompt, temperature and other fields are accepted and ignored: the
    model decides alone."""

    def __init__(self, server, form):
        name = form.value("model", "").strip()
        if not name:
            self.model = next(iter(server.models.values()))
        elif name in server.models:
            self.model = server.models[name]
        else:
            raise ApiError(404, f"the model {name[:100]!r} does not exist; GET /v1/models lists "
                           "the models", code="model_not_found", param="model")
        self.format = form.value("response_format", "json").strip() or "json"
        if self.format not in RESPONSE_FORMATS:
            raise ApiError(400, f"response_format must be one of {', '.join(RESPONSE_FORMATS)}",
                           param="response_format")
        self.granularities = set()
        for value in form.values("timestamp_granularities[]", "timestamp_granularities"):
            if value not in GRANULARITIES:
                raise ApiError(400, "timestamp_granularities[] must be word or segment",
                               param="timestamp_granularities[]")
            self.granularities.add(value)
        if self.granularities and self.format != "verbose_json":
            raise ApiError(400, "timestamp_granularities[] works with response_format "
                           "verbose_json only", param="timestamp_granularities[]")
        self.stream = _boolean(form, "stream")
        if self.stream and self.format not in ("json", "text"):
            raise ApiError(400, "stream=true works with response_format json or text",
                           param="stream")


class EventStream:
    """The server-sent events of a streamed transcription, begun with the
    first event so that a failure before it still gets its own status."""

    def __init__(self, request):
        self.request = request
        self.response = None
        self.sent_text = False

    async def send(self, event):
        if self.response is None:
            self.response = web.StreamResponse(headers={
                "Content-Type": "text/event-stream", "Cache-Control": "no-cache",
                "X-Accel-Buffering": "no"})
            await self.response.prepare(self.request)
        await self.response.write(b"data: " + json.dumps(event).encode() + b"\n\n")

    async def delta(self, text):
        await self.send({"type": "transcript.text.delta",
                         "delta": (" " if self.sent_text else "") + text})
        self.sent_text = True


async def transcribe(request):
    server = request.app["server"]
    if server.draining:
        raise ApiError(503, "the server is shutting down", code="draining",
                       headers={"Retry-After": "5"})
    server.active += 1
    server.idle.clear()
    try:
        with server.scheduler.admitted() as ticket:
            try:
                folder = RequestFolder()
            except OSError as e:
                if e.errno in (errno.ENOSPC, errno.EDQUOT):
                    raise ApiError(507, "no space left for the upload") from None
                raise ApiError(500, f"cannot make a folder for the upload: {e.strerror}") from None
            watcher = asyncio.ensure_future(_cancel_when_gone(request, asyncio.current_task()))
            try:
                with folder:
                    form = await read_form(request, folder, server.options.max_upload,
                                           server.metrics.count_upload)
                    asked = Request(server, form)
                    async with server.scheduler.share(ticket, asked.model.size) as claim:
                        return await _run(request, server, asked, form.file, folder, claim)
            finally:
                watcher.cancel()
    finally:
        server.active -= 1
        if server.active == 0:
            server.idle.set()


async def _cancel_when_gone(request, handler):
    """Cancels the handler once its client has gone, whether it waits in
    the queue or its run is under way: not every aiohttp does it."""
    while True:
        await asyncio.sleep(CLIENT_POLL_SECONDS)
        transport = request.transport
        if transport is None or transport.is_closing():
            handler.cancel()
            return


async def _run(request, server, asked, upload, folder, claim):
    run = WorkerRun(server.worker_command(asked.model, upload), claim, upload, server.worker_env())
    transcript = Transcript()
    events = EventStream(request) if asked.stream else None
    lines_path = folder.file("lines.jsonl")
    try:
        with open(lines_path, "wb") as lines:
            async with asyncio.timeout(server.options.timeout):
                await run.start()
                async for line in run.lines():
                    lines.write(line)
                    text = transcript.add_line(line)
                    if events is not None and text:
                        await events.delta(text)
                await run.finish()
    except TimeoutError:
        failure = RunFailed(500, f"the run took longer than {server.options.timeout:g} s")
    except RunFailed as e:
        failure = e
    except ConnectionError:
        raise  # the client of a stream went away: nothing to tell it
    except (ValueError, OSError) as e:
        failure = RunFailed(500, f"cannot read the worker's output: {e}")
    else:
        failure = None
    finally:
        await run.close()
    if failure is not None:
        if events is not None and events.response is not None:
            # Mid-stream, the status is gone: the API's error event instead.
            await events.send(ApiError(failure.status, failure.message).body())
            return events.response
        raise ApiError(failure.status, failure.message)
    server.metrics.audio_seconds += transcript.duration
    if events is not None:
        await events.send({"type": "transcript.text.done", "text": transcript.text})
        return events.response
    if asked.format == "json":
        return web.json_response(transcript.as_json())
    if asked.format == "verbose_json":
        return web.json_response(transcript.as_verbose_json(asked.granularities))
    try:
        text = await captions(server.captions, asked.format, lines_path, server.options.timeout)
    except RunFailed as e:
        raise ApiError(e.status, e.message) from None
    return web.Response(text=text, content_type=CONTENT_TYPES[asked.format], charset="utf-8")


def _model_object(server, model):
    return {"id": model.name, "object": "model", "created": server.started, "owned_by": PROG}


async def list_models(request):
    server = request.app["server"]
    return web.json_response({"object": "list",
                              "data": [_model_object(server, m) for m in server.models.values()]})


async def one_model(request):
    server = request.app["server"]
    model = server.models.get(request.match_info["name"])
    if model is None:
        raise ApiError(404, "no such model", code="model_not_found", param="model")
    return web.json_response(_model_object(server, model))


async def health(request):
    server = request.app["server"]
    if server.draining:
        return web.json_response({"status": "draining"}, status=503)
    return web.json_response({"status": "ok"})


async def metrics(request):
    server = request.app["server"]
    return web.Response(text=server.metrics.text(server.scheduler),
                        content_type="text/plain", charset="utf-8",
                        headers={"X-Content-Type-Options": "nosniff"})


def make_app(server):
    # The form is read as a stream (upload.py), never whole: client_max_size
    # bounds only what aiohttp itself would read at once.
    app = web.Application(middlewares=[_answers], client_max_size=1 << 20)
    app["server"] = server
    app.router.add_post("/v1/audio/transcriptions", _authorized(transcribe))
    app.router.add_get("/v1/models", _authorized(list_models))
    app.router.add_get("/v1/models/{name}", _authorized(one_model))
    app.router.add_get("/metrics", _authorized(metrics))
    app.router.add_get("/health", health)
    return app

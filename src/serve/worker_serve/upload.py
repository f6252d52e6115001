"""A request's upload: the multipart form read as it streams in, its file
written into a private folder of the request's own under TMPDIR, bounded in
size and in time, the other fields kept as text."""

import asyncio
import errno
import fcntl
import os
import shutil
import stat
import tempfile

from .api_error import ApiError

FOLDER_PREFIX = "worker-serve-"
UPLOAD_NAME = "upload"
LOCK_NAME = ".lock"
CHUNK = 1 << 16
# The form's other fields are short words; a bound keeps them from being
# another way to fill the memory.
FIELD_LIMIT = 64 << 10
PART_LIMIT = 64
# Headers and boundaries around the file, beyond --max-upload.
FORM_SLACK = 64 << 10
# A client that sends nothing for this long is given up.
IDLE_SECONDS = 60.0


class RequestFolder:
    """The private temporary folder of one request (mode 0700, under
    TMPDIR), removed on every way out. A lock held while it lives tells
    a server that starts after a crash which folders are left over."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix=FOLDER_PREFIX)
        try:
            self._lock = os.open(os.path.join(self.path, LOCK_NAME),
                                 os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            fcntl.flock(self._lock, fcntl.LOCK_EX)
        except OSError:
            shutil.rmtree(self.path, ignore_errors=True)
            raise

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.remove()


def sweep_left_over():
    """Removes the request folders of this user that no live server holds:
    left by one that was killed. Returns how many."""
    base = tempfile.gettempdir()
    removed = 0
    try:
        names = os.listdir(base)
    except OSError:
        return 0
    for name in names:
        if not name.startswith(FOLDER_PREFIX):
            continue
        path = os.path.join(base, name)
        try:
            st = os.lstat(path)
            if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
                continue
            fd = os.open(os.path.join(path, LOCK_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue
        finally:
            os.close(fd)
        shutil.rmtree(path, ignore_errors=True)
        removed += 1
    return removed


class Form:
    def __init__(self):
        self.fields = {}  # name -> [text, ...]
        self.file = None  # the upload's path in the request's folder
        self.file_bytes = 0

    def value(self, name, default=None):
        values = self.fields.get(name)
        return values[-1] if values else default

    def values(self, *names):
        return [v for name in names for v in self.fields.get(name, [])]


async def _read(coroutine):
    try:
        return await asyncio.wait_for(coroutine, IDLE_SECONDS)
    except asyncio.TimeoutError:
        raise ApiError(408, f"the upload stalled for {IDLE_SECONDS:g} s") from None


def _malformed(detail):
    return ApiError(400, f"the body is not a complete multipart/form-data form: {detail}")


async def read_form(request, folder, max_upload, on_bytes):
    """The form of the request, its file written to folder as it comes;
    refused with 413 as soon as the file goes beyond max_upload bytes.
    on_bytes(n) is told of each chunk of the file."""
    if request.content_length is not None and request.content_length > max_upload + FORM_SLACK:
        raise _too_large(max_upload)
    if not request.content_type.startswith("multipart/form-data"):
        raise ApiError(400, "expected a multipart/form-data body")
    form = Form()
    try:
        reader = await request.multipart()
        for _ in range(PART_LIMIT + 1):
            part = await _read(reader.next())
            if part is None:
                break
            if not hasattr(part, "read_chunk") or part.name is None:
                raise _malformed("a part without a name")
            if part.name == "file":
                if form.file is not None:
                    raise ApiError(400, "more than one file", param="file")
                form.file = folder.file(UPLOAD_NAME)
                await _write_file(part, form, max_upload, on_bytes)
            else:
                form.fields.setdefault(part.name, []).append(await _read_field(part))
        else:
            raise _malformed(f"more than {PART_LIMIT} parts")
    except ApiError:
        raise
    except (AssertionError, ValueError, KeyError, LookupError, EOFError) as e:
        raise _malformed(str(e) or type(e).__name__) from None
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            raise ApiError(507, "no space left for the upload") from None
        raise
    if form.file is None:
        raise ApiError(400, "the form has no file", param="file")
    return form


def _too_large(max_upload):
    return ApiError(413, f"the upload is larger than {max_upload} bytes", param="file")


async def _write_file(part, form, max_upload, on_bytes):
    # Exclusive, and private through its folder (0700, the request's own).
    # The file itself is readable by others, whatever the umask: started by
    # root, ffmpeg-sandbox runs ffmpeg as a user of its own, which reads it
    # only through the one file the sandbox binds.
    fd = os.open(form.file, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    os.fchmod(fd, 0o644)
    with os.fdopen(fd, "wb") as out:
        while True:
            chunk = await _read(part.read_chunk(CHUNK))
            if not chunk:
                break
            form.file_bytes += len(chunk)
            on_bytes(len(chunk))
            if form.file_bytes > max_upload:
                raise _too_large(max_upload)
            out.write(chunk)


async def _read_field(part):
    data = bytearray()
    while True:
        chunk = await _read(part.read_chunk(CHUNK))
        if not chunk:
            break
        data += chunk
        if len(data) > FIELD_LIMIT:
            raise ApiError(400, f"the field {part.name[:64]!r} is longer than {FIELD_LIMIT} bytes")
    return data.decode("utf-8", "replace")

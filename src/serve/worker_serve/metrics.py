"""The counters that GET /metrics shows, in Prometheus' text format."""

import resource


class Metrics:
    def __init__(self):
        self.requests = {}  # status -> count
        self.audio_seconds = 0.0
        self.upload_bytes = 0

    def count_upload(self, n):
        self.upload_bytes += n

    def answered(self, status):
        self.requests[status] = self.requests.get(status, 0) + 1

    def text(self, scheduler):
        # The processor time of every child that has ended: the runs (and
        # their ffmpeg and worker-captions), which is what the server spends.
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        lines = ["# HELP worker_serve_requests_total Requests answered, by HTTP status.",
                 "# TYPE worker_serve_requests_total counter"]
        for status in sorted(self.requests):
            lines.append(f'worker_serve_requests_total{{status="{status}"}} {self.requests[status]}')
        for name, kind, help_text, value in (
                ("queue_length", "gauge", "Requests admitted that have not started their run.",
                 scheduler.pending),
                ("runs_in_progress", "gauge", "Worker runs in progress.", scheduler.running),
                ("runs_at_once", "gauge", "Worker runs that may run at once.", scheduler.runs),
                ("audio_seconds_total", "counter", "Seconds of audio transcribed.",
                 self.audio_seconds),
                ("processor_seconds_total", "counter",
                 "Processor seconds of the runs that have ended.",
                 children.ru_utime + children.ru_stime),
                ("upload_bytes_total", "counter", "Bytes of uploaded files received.",
                 self.upload_bytes)):
            lines += [f"# HELP worker_serve_{name} {help_text}",
                      f"# TYPE worker_serve_{name} {kind}", f"worker_serve_{name} {value}"]
        return "\n".join(lines) + "\n"

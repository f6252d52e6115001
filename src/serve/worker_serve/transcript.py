"""The worker's lines as the API's transcription objects: the text, the
words with their times, segments, the audio's duration."""

import json

# A segment ends at a pause this long between two words, as a paragraph
# does in worker-captions' text, or once it has lasted this long, as the
# segments of other engines are at most a window of 30 s.
SEGMENT_PAUSE = 1.0
SEGMENT_LONGEST = 30.0


class Transcript:
    """What the worker's lines say, read one line at a time."""

    def __init__(self):
        self.words = []  # (text, start, end), times as the worker gives them or None
        self.duration = 0.0

    def add_line(self, line):
        """Takes one line of the worker's output; returns the text of the
        words it adds (None for the ready line or a line with no words)."""
        item = json.loads(line)
        if item == {"ready": True}:
            return None
        end = item.get("end")
        if isinstance(end, (int, float)):
            self.duration = max(self.duration, float(end))
        texts = []
        for word in item.get("words", []):
            text = word.get("text", "")
            self.words.append((text, word.get("start"), word.get("end")))
            texts.append(text)
        return " ".join(texts) if texts else None

    @property
    def text(self):
        return " ".join(w[0] for w in self.words)

    def timed_words(self):
        """Every word with numbers for times: a start that is null is the end
        of the word before, an end that is null its start, as
        worker-captions reads them, so no word is lost."""
        out, last = [], 0.0
        for text, start, end in self.words:
            start = start if isinstance(start, (int, float)) else last
            end = end if isinstance(end, (int, float)) else start
            out.append({"word": text, "start": start, "end": end})
            last = end
        return out

    def segments(self):
        words = self.timed_words()
        groups = []
        for word in words:
            if groups:
                group = groups[-1]
                pause = word["start"] - group[-1]["end"]
                if pause < SEGMENT_PAUSE and word["end"] - group[0]["start"] <= SEGMENT_LONGEST:
                    group.append(word)
                    continue
            groups.append([word])
        # The fields the API's segments have that the worker does not tell
        # (token ids, log probabilities) are given as neutral values.
        return [{"id": k, "seek": int(round(group[0]["start"] * 100)), "start": group[0]["start"],
                 "end": group[-1]["end"], "text": " ".join(w["word"] for w in group),
                 "tokens": [], "temperature": 0.0, "avg_logprob": 0.0,
                 "compression_ratio": 1.0, "no_speech_prob": 0.0}
                for k, group in enumerate(groups)]

    def usage(self):
        return {"type": "duration", "seconds": self.duration}

    def as_json(self):
        return {"text": self.text, "usage": self.usage()}

    def as_verbose_json(self, granularities):
        body = {"task": "transcribe", "language": "unknown", "duration": self.duration,
                "text": self.text}
        if "word" in granularities:
            body["words"] = self.timed_words()
        if not granularities or "segment" in granularities:
            body["segments"] = self.segments()
        body["usage"] = self.usage()
        return body

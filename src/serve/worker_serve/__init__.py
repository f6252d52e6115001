"""worker-serve: the worker's transcription behind the OpenAI audio API."""

// What a user would write with the engine's own Node.js binding instead of
// the worker: ffmpeg's samples read from a pipe, fixed 30 s chunks decoded one
// after another on one recognizer, the words printed as the worker prints them.
//
//   node transcribe.js MODEL_DIR MEDIA_FILE THREADS

'use strict';

const {spawn} = require('child_process');
const path = require('path');
const sherpa = require('sherpa-onnx-node');

const kRate = 16000;
const kChunkSamples = 30 * kRate;

function wordsOf(result, offsetSeconds) {
  const words = [];
  const times = result.timestamps || [];
  const n = Math.min(result.tokens.length, times.length);
  for (let i = 0; i < n; ++i) {
    const start = times[i] + offsetSeconds;
    const end = i + 1 < times.length ? times[i + 1] + offsetSeconds : start + 0.1;
    const token = result.tokens[i];
    const text = token.replace(/^\s+/u, '');
    if (text === '') continue;
    if (token[0] === ' ' || words.length === 0) {
      words.push({end, start, text});
    } else {
      words[words.length - 1].text += text;
      words[words.length - 1].end = end;
    }
  }
  return words;
}

async function main() {
  const [modelDir, media, threads] = process.argv.slice(2);
  const recognizer = new sherpa.OfflineRecognizer({
    featConfig: {sampleRate: kRate, featureDim: 80},
    modelConfig: {
      transducer: {
        encoder: path.join(modelDir, 'encoder.int8.onnx'),
        decoder: path.join(modelDir, 'decoder.int8.onnx'),
        joiner: path.join(modelDir, 'joiner.int8.onnx'),
      },
      tokens: path.join(modelDir, 'tokens.txt'),
      numThreads: Number(threads),
      provider: 'cpu',
      modelType: 'nemo_transducer',
    },
  });
  process.stdout.write('{"ready":true}\n');

  const child = spawn('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-i', media,
                                 '-vn', '-ac', '1', '-ar', String(kRate), '-f', 's16le', 'pipe:1'],
                        {stdio: ['ignore', 'pipe', 'inherit']});
  const exited = new Promise((resolve) => child.on('close', resolve));

  let parts = [];
  let buffered = 0;
  let decodedSamples = 0;
  const decode = (bytes) => {
    const ints = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
    const samples = new Float32Array(ints.length);
    for (let i = 0; i < ints.length; ++i) samples[i] = ints[i] / 32768;
    const stream = recognizer.createStream();
    stream.acceptWaveform({samples, sampleRate: kRate});
    recognizer.decode(stream);
    const words = wordsOf(recognizer.getResult(stream), decodedSamples / kRate);
    decodedSamples += samples.length;
    process.stdout.write(JSON.stringify({end: decodedSamples / kRate, words}) + '\n');
  };
  const kChunkBytes = 2 * kChunkSamples;
  for await (const data of child.stdout) {
    parts.push(data);
    buffered += data.length;
    if (buffered < kChunkBytes) continue;
    // One copy into a fresh buffer, whose even offsets suit the Int16Array view.
    let all = Buffer.concat(parts, buffered);
    for (; all.length >= kChunkBytes; all = all.subarray(kChunkBytes)) {
      decode(all.subarray(0, kChunkBytes));
    }
    parts = [all];
    buffered = all.length;
  }
  const rest = Buffer.concat(parts, buffered);
  if (rest.length >= 2) decode(rest.subarray(0, rest.length & ~1));
  const status = await exited;
  if (status !== 0) {
    process.stderr.write(`error: ffmpeg failed with status ${status}\n`);
    process.exit(1);
  }
}

main();

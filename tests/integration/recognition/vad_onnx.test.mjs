// The converted voice-activity model against the network it came from: whisper.cpp's detector with
// our ggml file and the original ONNX network under onnxruntime must give the same speech
// probabilities, window by window, over a take that mixes silence, noise and speech.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import ort from 'onnxruntime-node';

const probe = process.env.VZ_VAD_PROBS;
const vadDir = process.env.VZ_VAD_DIR;
const WINDOW = 512;
const PAD = 64;

function makeTake(dir) {
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: 'pipe' });
  run('espeak-ng', ['-v', 'pt', '-w', `${dir}/raw.wav`, 'bom dia, isto é um teste de voz']);
  run('sox', [`${dir}/raw.wav`, '-r', '16000', '-c', '1', '-b', '16', `${dir}/speech.wav`]);
  run('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', `${dir}/silence.wav`, 'trim', '0', '1']);
  run('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', `${dir}/noise.wav`, 'synth', '2',
    'whitenoise', 'vol', '0.03']);
  run('sox', [`${dir}/silence.wav`, `${dir}/noise.wav`, `${dir}/speech.wav`, `${dir}/silence.wav`,
    `${dir}/take.wav`]);
  return `${dir}/take.wav`;
}

function samplesOf(file) {
  const b = fs.readFileSync(file);
  const at = b.indexOf('data') + 8;
  const n = (b.length - at) >> 1;
  const x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = b.readInt16LE(at + 2 * i) / 32768;
  return x;
}

// whisper.cpp runs each 512-sample window on its own, padded by reflection on both sides; the ONNX
// network pads the right side itself, so it is given the window with the left reflection in front.
async function onnxProbs(samples) {
  const session = await ort.InferenceSession.create(path.join(vadDir, 'silero_vad_v6.onnx'));
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  const probs = [];
  for (let start = 0; start < samples.length; start += WINDOW) {
    const w = new Float32Array(WINDOW);
    w.set(samples.subarray(start, Math.min(samples.length, start + WINDOW)));
    const input = new Float32Array(PAD + WINDOW);
    for (let k = 0; k < PAD; k++) input[k] = w[PAD - k];
    input.set(w, PAD);
    const r = await session.run({ input: new ort.Tensor('float32', input, [1, input.length]), state, sr });
    state = r.stateN;
    probs.push(r.output.data[0]);
  }
  return probs;
}

test('converted model gives the original network\'s speech probabilities', async () => {
  assert.ok(probe && fs.existsSync(probe), `vad-probs missing (${probe}): run scripts/companions`);
  assert.ok(vadDir && fs.existsSync(path.join(vadDir, 'ggml-silero-v6.2.0.bin')),
    `converted model missing in ${vadDir}: run scripts/vad_model`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-vad-'));
  try {
    const take = makeTake(dir);
    const ours = execFileSync(probe, [path.join(vadDir, 'ggml-silero-v6.2.0.bin'), take])
      .toString().trim().split('\n').map(Number);
    const original = await onnxProbs(samplesOf(take));
    assert.equal(ours.length, original.length);

    let worst = 0;
    ours.forEach((p, i) => { worst = Math.max(worst, Math.abs(p - original[i])); });
    // Our file keeps the convolutions in half precision, as whisper.cpp's layout wants.
    assert.ok(worst < 0.03, `largest difference ${worst}`);

    // The take is really mixed: silence and noise windows low, speech windows high, in both.
    const windowsPerSecond = 16000 / WINDOW;
    const quiet = original.slice(0, Math.floor(3 * windowsPerSecond));
    assert.ok(Math.max(...quiet) < 0.2, `silence and noise scored ${Math.max(...quiet)}`);
    assert.ok(original.filter((p) => p > 0.9).length > windowsPerSecond, 'no speech found');
    const agree = ours.filter((p, i) => (p > 0.5) === (original[i] > 0.5)).length;
    assert.ok(agree >= ours.length - 1, `${ours.length - agree} windows decided differently`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

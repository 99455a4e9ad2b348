// The arithmetic of a take without a browser: levels, the conversion to 16 kHz and the WAV bytes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  concatBlocks, encodeWav, hasNonZero, levelOf, resampleTo16k, rms, sampleToInt16, sumOfSquares,
} from '../../web/renderer/wav.js';

const filled = (n, f) => Float32Array.from({ length: n }, (_, i) => f(i));
const level = (block) => levelOf(sumOfSquares(block), block.length);

describe('block level', () => {
  // [name, block, level]
  const CASES = [
    ['full-scale square wave', filled(4096, (i) => (i % 2 ? 1 : -1)), 1],
    ['constant 0.1', filled(4096, () => 0.1), 0.5],
    ['constant 0.02', filled(4096, () => 0.02), 0.1],
    ['all zero', new Float32Array(4096), 0],
  ];
  for (const [name, block, want] of CASES) {
    test(name, () => assert.ok(Math.abs(level(block) - want) < 1e-6, `${level(block)} != ${want}`));
  }

  test('one sample of 0.000001 among zeros is not silence', () => {
    const block = new Float32Array(4096);
    block[1234] = 0.000001;
    assert.ok(hasNonZero(block));
    assert.ok(sumOfSquares(block) > 0);
    assert.ok(level(block) > 0);
    assert.equal(hasNonZero(new Float32Array(4096)), false);
    assert.equal(hasNonZero(Float32Array.from([-0, 0])), false);
  });

  test('rms of a take', () => {
    assert.equal(rms(new Float32Array(0)), 0);
    assert.ok(Math.abs(rms(filled(100, (i) => (i % 2 ? 0.5 : -0.5))) - 0.5) < 1e-7);
  });
});

describe('conversion to 16 kHz', () => {
  // [rate, input length, output length]
  const LENGTHS = [
    [48000, 48000, 16000],
    [44100, 44100, 16000],
    [16000, 16000, 16000],
    [96000, 4096 * 12, 8192],
    [48000, 4096, 1365],
    [44100, 4096 * 3, 4458],
    [8000, 8000, 16000],
    [11025, 11025, 16000],
    [22050, 0, 0],
    [8000, 0, 0],
  ];
  for (const [rate, n, m] of LENGTHS) {
    test(`${n} samples at ${rate} Hz give ${m}`, () => {
      assert.equal(resampleTo16k(new Float32Array(n), rate).length, m);
    });
  }

  test('a take split into blocks converts exactly as the same samples in one piece', () => {
    const whole = filled(3 * 4096 + 1000, (i) => Math.sin(i / 7) * 0.8);
    const blocks = [whole.subarray(0, 4096), whole.subarray(4096, 4097), whole.subarray(4097, 9000),
      new Float32Array(0), whole.subarray(9000)];
    for (const rate of [96000, 48000, 44100, 22050, 16000, 11025, 8000]) {
      assert.deepEqual(resampleTo16k(blocks, rate), resampleTo16k(whole, rate), `${rate} Hz`);
    }
    assert.ok(Math.abs(rms(blocks) - rms(whole)) < 1e-12);
  });

  test('16 kHz passes through unchanged', () => {
    const x = filled(100, (i) => i / 100);
    assert.equal(resampleTo16k(x, 16000), x);
  });

  test('48 kHz takes the mean of three inputs', () => {
    const x = Float32Array.from([0, 0.3, 0.6, 0.9, 0.9, 0.9, 1, -1, 0]);
    assert.deepEqual(Array.from(resampleTo16k(x, 48000), (v) => +v.toFixed(6)), [0.3, 0.9, 0]);
  });

  test('44.1 kHz boxes hold two or three inputs and cover every input once', () => {
    // Input sample i has value i, so each output is the middle of its box; the boxes, read back
    // from the means, must tile the input without gaps or overlaps.
    const n = 441;
    const out = resampleTo16k(filled(n, (i) => i), 44100);
    assert.equal(out.length, 160);
    let start = 0;
    for (const mean of out) {
      const size = Math.round(2 * (mean - start)) + 1;
      assert.ok(size === 2 || size === 3, `box of ${size}`);
      start += size;
    }
    assert.equal(start, n);
  });

  test('a short input pads the last boxes with nothing rather than reading past the end', () => {
    // 5 samples at 48 kHz: M = round(5 / 3) = 2; the second box [3, 6) holds only index 3 and 4.
    const out = resampleTo16k(Float32Array.from([1, 1, 1, 0.5, 0.25]), 48000);
    assert.deepEqual(Array.from(out), [1, 0.375]);
  });

  test('below 16 kHz the take is interpolated up, so its length matches the header', () => {
    const out = resampleTo16k(Float32Array.from([0, 1, 0, -1]), 8000);
    assert.deepEqual(Array.from(out), [0, 0.5, 1, 0.5, 0, -0.5, -1, -1]);
    // A 440 Hz tone at 8 kHz stays a 440 Hz tone at 16 kHz: the zero crossings per second agree.
    const tone = filled(8000, (i) => Math.sin((2 * Math.PI * 440 * i) / 8000));
    const up = resampleTo16k(tone, 8000);
    const crossings = (s) => s.reduce((c, v, i) => c + (i > 0 && (s[i - 1] < 0) !== (v < 0) ? 1 : 0), 0);
    assert.ok(Math.abs(crossings(up) - crossings(tone)) <= 2, `${crossings(up)} vs ${crossings(tone)}`);
  });
});

describe('WAV encoding', () => {
  test('sample values are clamped and scaled asymmetrically', () => {
    // [sample, 16-bit value]
    const CASES = [[1.5, 32767], [-1.5, -32768], [0.5, 16383], [-0.5, -16384], [1, 32767], [-1, -32768],
      [0, 0], [NaN, 0], [0.00001, 0], [-0.00001, 0], [Infinity, 32767], [-Infinity, -32768]];
    for (const [s, want] of CASES) assert.equal(sampleToInt16(s), want, `sample ${s}`);
    const wav = new DataView(encodeWav(Float32Array.from([1.5, -1.5, 0.5, -0.5])));
    assert.deepEqual([0, 1, 2, 3].map((i) => wav.getInt16(44 + 2 * i, true)), [32767, -32768, 16383, -16384]);
  });

  test('48,000 samples at 48 kHz make a 32,044-byte WAV with the 16 kHz mono header', () => {
    const buffer = encodeWav(resampleTo16k(filled(48000, (i) => Math.sin(i / 10) / 2), 48000));
    assert.equal(buffer.byteLength, 32044);
    const v = new DataView(buffer);
    const text = (at, n) => String.fromCharCode(...new Uint8Array(buffer, at, n));
    assert.deepEqual(
      [text(0, 4), v.getUint32(4, true), text(8, 4), text(12, 4), v.getUint32(16, true), v.getUint16(20, true),
        v.getUint16(22, true), v.getUint32(24, true), v.getUint32(28, true), v.getUint16(32, true),
        v.getUint16(34, true), text(36, 4), v.getUint32(40, true)],
      ['RIFF', 36 + 32000, 'WAVE', 'fmt ', 16, 1, 1, 16000, 32000, 2, 16, 'data', 32000]);
  });

  test('an empty take is a bare header', () => {
    const v = new DataView(encodeWav(new Float32Array(0)));
    assert.equal(v.byteLength, 44);
    assert.equal(v.getUint32(4, true), 36);
    assert.equal(v.getUint32(40, true), 0);
  });

  test('blocks are joined in order', () => {
    const joined = concatBlocks([Float32Array.from([1, 2]), new Float32Array(0), Float32Array.from([3])]);
    assert.deepEqual(Array.from(joined), [1, 2, 3]);
  });
});

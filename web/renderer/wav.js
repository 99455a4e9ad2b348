// The arithmetic of a take, apart from the audio graph: block levels, the conversion to 16 kHz and
// the 16-bit mono WAV the dictation command reads.

export const WAV_RATE = 16000;
export const WAV_HEADER_BYTES = 44;

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

// Round half up, as the box boundaries of the downsampler need (Math.round does exactly that).
const roundHalfUp = (x) => Math.round(x);

// The sum of squares of a block; it is 0 exactly when every sample is 0, since no float sample
// is so small that its square vanishes in double precision.
export function sumOfSquares(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) sum += samples[i] * samples[i];
  return sum;
}

export function hasNonZero(samples) {
  for (let i = 0; i < samples.length; i += 1) {
    if (samples[i] !== 0) return true;
  }
  return false;
}

// A block's level: its RMS scaled so that ordinary speech fills most of a meter.
export function levelOf(sum, n) {
  return n > 0 ? Math.min(1, Math.sqrt(sum / n) * 5) : 0;
}

// The take stays a list of blocks until it is written: one long copy of a minute of audio would
// cost more than all the arithmetic on it.
const asBlocks = (samples) => (Array.isArray(samples) ? samples : [samples]);

function totalLength(blocks) {
  let n = 0;
  for (const b of blocks) n += b.length;
  return n;
}

export function rms(samples) {
  const blocks = asBlocks(samples);
  const n = totalLength(blocks);
  let sum = 0;
  for (const b of blocks) sum += sumOfSquares(b);
  return n > 0 ? Math.sqrt(sum / n) : 0;
}

export function concatBlocks(blocks) {
  const out = new Float32Array(totalLength(blocks));
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

// Reads the blocks as one sequence; cheap for indices that move forward or back by little.
function reader(blocks) {
  let block = 0;
  let start = 0;
  return (k) => {
    while (k < start) {
      block -= 1;
      start -= blocks[block].length;
    }
    while (block < blocks.length && k >= start + blocks[block].length) {
      start += blocks[block].length;
      block += 1;
    }
    return blocks[block][k - start];
  };
}

// Above 16 kHz each output sample is the mean of a box of inputs; below it the take is brought
// up by linear interpolation, so the header's 16000 Hz is true for every device. Takes one
// sample array or a list of blocks.
export function resampleTo16k(samples, rate) {
  const blocks = asBlocks(samples);
  if (rate === WAV_RATE) return blocks.length === 1 ? blocks[0] : concatBlocks(blocks);
  const n = totalLength(blocks);
  return rate > WAV_RATE ? boxDownsample(blocks, n, rate) : linearUpsample(blocks, n, rate);
}

function boxDownsample(blocks, n, rate) {
  const ratio = rate / WAV_RATE;
  const m = roundHalfUp(n / ratio);
  const out = new Float32Array(m);
  const at = reader(blocks);
  let i = 0;
  for (let o = 0; o < m; o += 1) {
    const next = roundHalfUp((o + 1) * ratio);
    const end = Math.min(next, n);
    let sum = 0;
    for (let k = i; k < end; k += 1) sum += at(k);
    out[o] = end > i ? sum / (end - i) : 0;
    i = next;
  }
  return out;
}

function linearUpsample(blocks, n, rate) {
  if (n === 0 || !(rate > 0)) return new Float32Array(0);
  const step = rate / WAV_RATE;
  const m = roundHalfUp(n / step);
  const out = new Float32Array(m);
  const at = reader(blocks);
  for (let o = 0; o < m; o += 1) {
    const pos = o * step;
    const k = Math.floor(pos);
    const a = at(Math.min(k, n - 1));
    const b = at(Math.min(k + 1, n - 1));
    out[o] = a + (b - a) * (pos - k);
  }
  return out;
}

export function sampleToInt16(s) {
  if (Number.isNaN(s)) return 0;
  const c = Math.max(-1, Math.min(1, s));
  return Math.trunc(c < 0 ? c * 32768 : c * 32767) || 0;
}

// 16000 Hz, one channel, 16 bits, little-endian, with the 44-byte RIFF header.
export function encodeWav(samples) {
  const m = samples.length;
  const buffer = new ArrayBuffer(WAV_HEADER_BYTES + 2 * m);
  const v = new DataView(buffer);
  const text = (at, s) => {
    for (let i = 0; i < s.length; i += 1) v.setUint8(at + i, s.charCodeAt(i));
  };
  text(0, 'RIFF');
  v.setUint32(4, 36 + 2 * m, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, WAV_RATE, true);
  v.setUint32(28, WAV_RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, 2 * m, true);
  if (LITTLE_ENDIAN) {
    const out = new Int16Array(buffer, WAV_HEADER_BYTES, m);
    for (let i = 0; i < m; i += 1) out[i] = sampleToInt16(samples[i]);
  } else {
    for (let i = 0; i < m; i += 1) v.setInt16(WAV_HEADER_BYTES + 2 * i, sampleToInt16(samples[i]), true);
  }
  return buffer;
}

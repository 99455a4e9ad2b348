// The microphone, held open ("warm") for the life of the page so that a take starts at once.
// A graph of media-stream source and a 4096-sample script processor hands over blocks; while a
// take records they are kept and their levels sent to the native side, otherwise only a level
// monitor (the settings meters) sees them.
//
// Every warm-up runs after the one before it has finished, so only one stream and one graph ever
// exist; blocks that a torn-down graph still delivers are dropped. Every start, stop and cancel
// takes a new token, so a start that waited for the microphone does not begin recording once its
// take was stopped or cancelled meanwhile. A warm-up for another device while a take records
// waits until that take ends.
import {
  encodeWav, hasNonZero, levelOf, resampleTo16k, rms, sumOfSquares,
} from './wav.js';

const BLOCK = 4096;
const SILENT_BLOCKS = 50;

// The current stream and its graph, or null.
let graph = null;
let take = [];
let takeRate = 0;
let recording = false;
let preferred = null;
let levelMonitor = null;
let logCallback = null;
let warmUps = Promise.resolve();
let takeToken = 0;
let takeEnded = null;

function log(line, type) {
  if (logCallback) {
    try {
      logCallback(line, type);
    } catch (_) {
      // a failing log sink must not break capture
    }
  } else if (type === 'error') {
    console.error(line);
  } else {
    console.log(line);
  }
}

// Absent, empty and "default" all mean the system default.
function normalise(deviceId) {
  return deviceId === undefined || deviceId === null || deviceId === '' || deviceId === 'default'
    ? null : String(deviceId);
}

function firstTrack(stream) {
  return stream ? stream.getAudioTracks()[0] : undefined;
}

function healthy() {
  if (!graph || !graph.context || graph.context.state === 'closed') return false;
  if (!graph.stream || !graph.stream.active) return false;
  const track = firstTrack(graph.stream);
  return !!track && track.readyState === 'live';
}

function endTake() {
  recording = false;
  take = [];
  if (takeEnded) {
    takeEnded.resolve();
    takeEnded = null;
  }
}

function teardown() {
  const g = graph;
  graph = null;
  if (g) {
    if (g.stream) {
      for (const t of g.stream.getTracks()) {
        try { t.stop(); } catch (_) { /* ignored */ }
      }
    }
    try { if (g.processor) g.processor.disconnect(); } catch (_) { /* ignored */ }
    try { if (g.source) g.source.disconnect(); } catch (_) { /* ignored */ }
    try {
      if (g.context && g.context.state !== 'closed') g.context.close().catch(() => {});
    } catch (_) { /* ignored */ }
  }
  endTake();
}

function onBlock(g, samples) {
  if (g !== graph) return;
  if (!g.nonZeroSeen) {
    if (hasNonZero(samples)) {
      g.nonZeroSeen = true;
    } else {
      g.zeroBlocks += 1;
      if (g.zeroBlocks === SILENT_BLOCKS) {
        log('⚠️ Microfone selecionado não está captando áudio. Verifique o volume de entrada nas ' +
            'configurações de som do sistema.', 'error');
        g.nonZeroSeen = true;
      }
    }
  }
  if (!recording && !levelMonitor) return;
  const sum = sumOfSquares(samples);
  const level = levelOf(sum, samples.length);
  if (levelMonitor) {
    try { levelMonitor(level); } catch (_) { /* a meter's fault is not capture's */ }
  }
  if (!recording) return;
  take.push(new Float32Array(samples));
  takeRate = g.context.sampleRate;
  // -1 tells the overlay that the block was digital silence (a muted or absent device), not a
  // quiet room. The reply is not awaited.
  try {
    const sent = window.api.sendAudioLevel(sum === 0 ? -1 : level);
    if (sent && typeof sent.catch === 'function') sent.catch(() => {});
  } catch (_) {
    // without the bridge there is nobody to tell
  }
}

function describeTrack(track, pref) {
  log(`🔥 Microfone pré-aquecido: ${track.label || 'default'}${pref === null ? ' (Default do Sistema)' : ''}`);
  log(`🔍 Track state: enabled=${track.enabled} muted=${track.muted} readyState=${track.readyState}`);
  try {
    if (typeof track.getSettings === 'function') {
      const s = track.getSettings();
      log(`🔍 Track settings: sampleRate=${s.sampleRate} channels=${s.channelCount}`);
    }
  } catch (_) {
    // not every engine reports them
  }
}

async function acquire(pref) {
  teardown();
  preferred = pref;
  const g = { stream: null, context: null, source: null, processor: null, pref,
    nonZeroSeen: false, zeroBlocks: 0 };
  graph = g;
  try {
    const audio = { echoCancellation: false, noiseSuppression: true, autoGainControl: true, channelCount: 1 };
    if (pref !== null) audio.deviceId = { ideal: pref };
    g.stream = await navigator.mediaDevices.getUserMedia({ audio });
    const track = firstTrack(g.stream);
    if (!track) throw new Error('no audio track');
    describeTrack(track, pref);
    track.addEventListener('ended', () => {
      if (graph !== g || firstTrack(g.stream) !== track) return;
      log('⚠️ Stream do microfone encerrado pelo sistema. Reaquecendo...');
      warmUpMicrophone(preferred).catch(() => {});
    });
    // The rate is left to the engine: a forced rate that differs from the device's can make
    // some engines deliver empty buffers.
    g.context = new AudioContext();
    if (g.context.state === 'suspended') g.context.resume().catch(() => {});
    log(`🔍 AudioContext sampleRate=${g.context.sampleRate}`);
    g.source = g.context.createMediaStreamSource(g.stream);
    g.processor = g.context.createScriptProcessor(BLOCK, 1, 1);
    g.processor.onaudioprocess = (e) => onBlock(g, e.inputBuffer.getChannelData(0));
    g.source.connect(g.processor);
    // Nothing is written to the output; the connection only makes the processor run.
    g.processor.connect(g.context.destination);
    log('✅ Microfone pronto para gravação instantânea!');
    return true;
  } catch (err) {
    console.error('warmUpMicrophone failed:', err);
    log(`❌ Falha ao acessar microfone: ${(err && (err.name || err.message)) || err}`, 'error');
    teardown();
    return false;
  }
}

async function warmUpNow(deviceId) {
  const pref = normalise(deviceId);
  // Replacing the stream mid-take would lose the take: the new device waits for its end.
  while (recording && healthy() && graph.pref !== pref) {
    if (!takeEnded) {
      let resolve;
      const promise = new Promise((r) => { resolve = r; });
      takeEnded = { promise, resolve };
    }
    await takeEnded.promise;
  }
  if (healthy() && graph.pref === pref) return true;
  return acquire(pref);
}

export function setPreferredDevice(deviceId) {
  preferred = normalise(deviceId);
}

export async function getAvailableMicrophones() {
  const devices = await navigator.mediaDevices.enumerateDevices();
  return devices.filter((d) => d.kind === 'audioinput').map((d) => ({
    deviceId: d.deviceId,
    label: d.label || `Microfone ${String(d.deviceId).slice(0, 8)}`,
  }));
}

export function warmUpMicrophone(deviceId) {
  const run = warmUps.then(() => warmUpNow(deviceId));
  warmUps = run.catch(() => false);
  return run;
}

export async function startAudioRecording() {
  const token = ++takeToken;
  if (!healthy()) {
    log('🔁 Stream não pronto, reaquecendo microfone...');
    const ok = await warmUpMicrophone(preferred);
    if (!ok || token !== takeToken) return false;
  }
  const context = graph && graph.context;
  if (context && context.state === 'suspended') {
    try { await context.resume(); } catch (_) { /* ignored */ }
    if (token !== takeToken || !healthy()) return false;
  }
  take = [];
  recording = true;
  return true;
}

export async function stopAudioRecording() {
  takeToken += 1;
  const blocks = take;
  const rate = takeRate;
  endTake();
  if (blocks.length === 0) return null;
  const level = rms(blocks);
  log(`📊 Volume Médio: ${level.toFixed(4)}`);
  if (level < 0.001) log('⚠️ Áudio praticamente em silêncio absoluto.');
  return encodeWav(resampleTo16k(blocks, rate));
}

export function cancelAudioRecording() {
  takeToken += 1;
  endTake();
}

export function setLevelMonitor(callback) {
  levelMonitor = typeof callback === 'function' ? callback : null;
}

export function setLogCallback(callback) {
  logCallback = typeof callback === 'function' ? callback : null;
}

if (typeof navigator !== 'undefined' && navigator.mediaDevices &&
    typeof navigator.mediaDevices.addEventListener === 'function') {
  navigator.mediaDevices.addEventListener('devicechange', () => {
    if (!graph) return;
    log('🔌 Dispositivo de áudio mudou. Reaquecendo microfone...');
    warmUpMicrophone(preferred).catch(() => {});
  });
}

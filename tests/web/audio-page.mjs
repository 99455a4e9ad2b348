// A test page for the audio module and the recording handlers in Chromium, with its fake capture
// device as the microphone. Where a test must choose every sample of a block, a scripted audio
// context stands in for the engine's: its processors get exactly the blocks the test hands them,
// while the stream and its tracks stay Chromium's own.
import { launchBrowser, serveWeb } from './harness.mjs';

const PAGE = '/audio-test.html';
const PAGE_HTML = '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>' +
    '<script src="bridge.js"></script><script type="module" src="/audio-test.js"></script></body></html>';
const PAGE_JS = "import * as audio from './renderer/audio.js';\n" +
    "import { installRecordingHandlers } from './renderer/recording.js';\n" +
    'window.__audio = audio;\nwindow.__installRecording = installRecordingHandlers;\n' +
    'audio.setLogCallback((line, type) => window.__logs.push(type ? [line, type] : [line]));\n';

// Runs before the page's scripts. `scripted` is the rate of the scripted audio context, or 0 for
// the engine's own.
function instrument(scripted) {
  window.__logs = [];
  // A WAV's header fields and first sample, read from the buffer the module returned.
  window.__takeInfo = (buffer) => {
    if (buffer === null) return null;
    const v = new DataView(buffer);
    return { bytes: buffer.byteLength, riff: v.getUint32(4, true), rate: v.getUint32(24, true),
      data: v.getUint32(40, true), first: buffer.byteLength > 44 ? v.getInt16(44, true) : null };
  };
  // The framework's page API: every invoke recorded, raw bodies as their bytes.
  const host = { calls: [], handlers: {}, failing: new Set() };
  window.__host = host;
  window.__fire = (event, payload) => Promise.all((host.handlers[event] ?? []).map((h) => h({ event, payload })));
  window.__VOZELLE__ = {
    invoke(command, args, options) {
      const call = { command };
      if (ArrayBuffer.isView(args)) call.bytes = Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else call.args = args;
      if (options) call.options = options;
      host.calls.push(call);
      return host.failing.has(command) ? Promise.reject('command failed') : Promise.resolve(null);
    },
    listen(event, handler) {
      (host.handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };

  // The media interface: each request recorded; a test can hold requests back or make them fail.
  const media = navigator.mediaDevices;
  const gum = { calls: [], inFlight: 0, maxInFlight: 0, hold: null, fail: null, streams: [] };
  window.__gum = gum;
  window.__holdMicrophone = () => {
    let release;
    gum.hold = { promise: new Promise((r) => { release = r; }), release };
  };
  window.__releaseMicrophone = () => {
    const h = gum.hold;
    gum.hold = null;
    if (h) h.release();
  };
  const realGetUserMedia = media.getUserMedia.bind(media);
  media.getUserMedia = async (constraints) => {
    gum.calls.push(JSON.parse(JSON.stringify(constraints)));
    gum.inFlight += 1;
    gum.maxInFlight = Math.max(gum.maxInFlight, gum.inFlight);
    try {
      if (gum.hold) await gum.hold.promise;
      if (gum.fail) throw new DOMException('refused by the test', gum.fail);
      const stream = await realGetUserMedia(constraints);
      gum.streams.push(stream);
      return stream;
    } finally {
      gum.inFlight -= 1;
    }
  };
  window.__liveTracks = () => gum.streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length;
  // The system ending the track, as when a device is unplugged.
  window.__endTrack = () => {
    const track = gum.streams.at(-1).getAudioTracks()[0];
    track.stop();
    track.dispatchEvent(new Event('ended'));
  };

  const contexts = [];
  window.__contexts = contexts;
  window.__openContexts = () => contexts.filter((c) => c.state !== 'closed').length;
  window.__beeps = [];
  const noteOscillator = (osc) => {
    const start = osc.start.bind(osc);
    osc.start = (...a) => {
      window.__beeps.push(osc.frequency.value);
      return start(...a);
    };
    return osc;
  };

  if (!scripted) {
    const Engine = window.AudioContext;
    window.AudioContext = class extends Engine {
      constructor(...a) {
        super(...a);
        contexts.push(this);
      }
      createOscillator() {
        return noteOscillator(super.createOscillator());
      }
    };
    return;
  }

  // The scripted context: the test feeds each processor's blocks itself.
  const node = () => ({ connected: [], connect(to) { this.connected.push(to); }, disconnect() { this.connected = []; } });
  window.__processors = [];
  window.AudioContext = class {
    constructor() {
      this.sampleRate = scripted;
      this.state = 'running';
      this.destination = node();
      this.currentTime = 0;
      contexts.push(this);
    }
    resume() { if (this.state !== 'closed') this.state = 'running'; return Promise.resolve(); }
    close() { this.state = 'closed'; return Promise.resolve(); }
    createMediaStreamSource(stream) { return Object.assign(node(), { stream }); }
    createScriptProcessor(size, inputs, outputs) {
      const p = Object.assign(node(), { size, inputs, outputs, onaudioprocess: null });
      window.__processors.push(p);
      return p;
    }
    createOscillator() {
      return noteOscillator(Object.assign(node(), { frequency: { value: 440 }, start() {}, stop() {} }));
    }
    createGain() {
      return Object.assign(node(), { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} } });
    }
  };
  const blockOf = (kind) => {
    const b = new Float32Array(4096);
    if (typeof kind === 'number') b.fill(kind);
    else if (kind === 'square') b.forEach((_, i) => { b[i] = i % 2 ? 1 : -1; });
    else if (kind === 'tiny') b[2048] = 0.000001;
    return b;
  };
  // Hands `count` blocks of a kind to a processor (the newest unless told), as the engine would.
  window.__feed = (kind, count = 1, which = -1) => {
    const p = window.__processors.at(which);
    for (let i = 0; i < count; i += 1) {
      p.onaudioprocess({ inputBuffer: { getChannelData: (c) => (c === 0 ? blockOf(kind) : undefined) } });
    }
  };
}

let server;
let browser;

export async function startBrowser() {
  server = await serveWeb({ [PAGE]: PAGE_HTML, '/audio-test.js': PAGE_JS });
  browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required']);
}

export async function stopBrowser() {
  await browser?.close();
  await server?.close();
}

async function openPage(scripted = 0) {
  const page = await browser.context.newPage();
  await page.addInitScript(instrument, scripted);
  await page.goto(server.url(PAGE));
  await page.waitForFunction(() => window.__audio !== undefined);
  return page;
}

// A fresh page for each case, so no module state leaks from one to the next.
export async function withPage(scripted, fn) {
  const page = await openPage(scripted);
  try {
    await fn(page);
  } finally {
    await page.close();
  }
}

export const logs = (page) => page.evaluate(() => window.__logs);
export const levels = (page) => page.evaluate(() => window.__host.calls.filter((c) => c.command === 'emit_audio_level')
  .map((c) => c.args.level));
export const gumCalls = (page) => page.evaluate(() => window.__gum.calls);

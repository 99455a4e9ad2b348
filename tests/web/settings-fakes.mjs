// The settings page against a stand-in for the native side: a fake page global that answers the
// commands from a settings record of its own and lets the test fire events. The audio module is
// replaced by a recording fake (the capture has page tests of its own), and small pane modules
// stand in for the panes built elsewhere: one counts model renders, one carries a numeric segment
// and an external link, one an onboarding layer the test can switch on.
import { launchBrowser, serveWeb } from './harness.mjs';

export const DEFAULTS = {
  hotkey: 'CommandOrControl+Shift+Space', triggerMode: 'toggle', language: 'pt', prompt: '',
  autoPaste: true, model: 'base', audioDevice: null, selectedMicrophone: '', autoLaunch: false,
  translateHotkey: 'CommandOrControl+Shift+T', translateEnabled: false, targetLanguage: 'en',
  openrouterModel: 'openai/gpt-4o-mini', openrouterApiKey: '', refinementEnabled: false,
  refinementGlossary: '', overlayPosition: 'top-right', refinementLevel: 'light', escCancels: true,
  sounds: false, muteWhileDictating: false, historyDays: 30, overlayShowText: true,
  overlayShowTimer: true, keepModelLoaded: true, voiceDetection: false, onboarded: true,
};

const FAKE_AUDIO = `
const calls = (window.__audio = { calls: [], monitor: null, devices: window.__devices ?? [], failList: false });
const note = (...c) => calls.calls.push(c);
export function setPreferredDevice(d) { note('setPreferredDevice', d); }
export async function getAvailableMicrophones() {
  note('getAvailableMicrophones');
  if (calls.failList) throw new Error('enumerate refused');
  return calls.devices;
}
export async function warmUpMicrophone(d) { note('warmUpMicrophone', d); return true; }
export async function startAudioRecording() { return false; }
export async function stopAudioRecording() { return null; }
export function cancelAudioRecording() {}
export function setLevelMonitor(fn) { calls.monitor = fn; note('setLevelMonitor', typeof fn); }
export function setLogCallback(fn) { calls.log = fn; }
`;

const FAKE_SYSTEM = `
export function install(ctx) {
  const body = document.getElementById('sistema-body');
  const seg = document.createElement('div');
  seg.className = 'segment';
  seg.dataset.segment = 'historyDays';
  seg.setAttribute('data-numeric', '');
  for (const [v, t] of [['0', 'Não'], ['7', '7 dias'], ['30', '30 dias']]) {
    const b = document.createElement('button');
    b.type = 'button';
    b.dataset.value = v;
    b.textContent = t;
    seg.appendChild(b);
  }
  const link = document.createElement('a');
  link.href = 'https://example.com/page';
  link.dataset.external = '';
  link.textContent = 'baixar';
  body.append(seg, link);
  window.__system = { version: null, autoLaunch: null, permissions: null, polls: 0 };
  return {
    showVersion: (v) => { window.__system.version = v; },
    setAutoLaunch: (on) => { window.__system.autoLaunch = on; },
    renderPermissions: (s) => { window.__system.permissions = s; },
    startPermissionPolling: () => { window.__system.polls += 1; },
  };
}
`;

const FAKE_MODELS = `
export function install() {
  const state = (window.__models = { renders: 0, progress: [] });
  return {
    renderModels: async () => { state.renders += 1; },
    onModelDownloadProgress: (p) => state.progress.push(p),
  };
}
`;

const FAKE_ONBOARDING = `
export function install(ctx) {
  const state = (window.__onboarding = { shown: false, started: 0, step: 1, transcriptions: [] });
  const layer = document.getElementById('onboarding');
  const meter = document.createElement('div');
  meter.className = 'meter';
  meter.id = 'fake-onboarding-meter';
  for (let i = 0; i < 14; i += 1) meter.appendChild(document.createElement('span'));
  layer.appendChild(meter);
  window.__onboardingStep = (n) => { state.step = n; ctx.syncLevelMonitor(); };
  return {
    startOnboarding: () => { state.started += 1; state.shown = true; layer.hidden = false; },
    onboardingShown: () => state.shown,
    onTranscription: (p) => state.transcriptions.push(p),
    onboardingMeter: () => (state.shown && state.step === 2 ? { bars: [...meter.children], max: 22 } : null),
  };
}
`;

// Runs before the page's scripts. `setup` holds the settings record, the history and which
// commands fail; window.__native is what the test reads back and changes.
function installFakeNative(setup) {
  const native = {
    config: setup.config,
    history: setup.history,
    calls: [],
    logs: [],
    failing: setup.failing,
    refuseKeys: setup.refuseKeys,
    permissions: setup.permissions,
    hold: setup.hold,
    held: [],
    handlers: {},
    violations: [],
    pendingTest: null,
  };
  window.__native = native;
  document.addEventListener('securitypolicyviolation', (e) => native.violations.push(e.violatedDirective));
  const copy = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
  const answer = {
    get_app_info: () => ({ version: '1.2.3', platform: 'linux', pasteLastHotkey: setup.pasteLastHotkey }),
    get_config: () => copy(native.config),
    set_setting: ({ key, value }) => {
      if (!setup.known.includes(key)) throw `unknown setting: ${key}`;
      if (native.refuseKeys.includes(key)) throw `invalid value for ${key}`;
      native.config[key] = value;
      return copy(native.config);
    },
    get_auto_launch: () => false,
    check_permissions: () => native.permissions,
    get_history: () => copy(native.history),
    copy_to_clipboard: () => true,
    set_recording_hotkey: () => null,
    set_microphones: () => null,
    open_url: () => null,
    log_message: ({ msg }) => { native.logs.push(msg); return null; },
    test_openrouter: () => new Promise((resolve, reject) => { native.pendingTest = { resolve, reject }; }),
  };
  window.__fire = (event, payload) => (native.handlers[event] ?? []).forEach((h) => h({ event, payload }));
  window.__VOZELLE__ = {
    invoke(command, args) {
      native.calls.push(args === undefined ? [command] : [command, copy(args)]);
      if (native.failing.includes(command) || !answer[command]) {
        return Promise.reject(native.failing.includes(command) ? `${command} broke` : `Command ${command} not found`);
      }
      const reply = () => {
        try {
          return Promise.resolve(answer[command](args));
        } catch (e) {
          return Promise.reject(e);
        }
      };
      // A held command is answered, in the order it was called, when the test releases it.
      if (native.hold.includes(command)) return new Promise((resolve) => native.held.push(() => resolve(reply())));
      return reply();
    },
    listen(event, handler) {
      (native.handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

let server;
let browser;

export async function startSettings() {
  server = await serveWeb({
    '/renderer/audio.js': FAKE_AUDIO,
    '/renderer/models.js': FAKE_MODELS,
    '/renderer/system.js': FAKE_SYSTEM,
    '/renderer/onboarding.js': FAKE_ONBOARDING,
  });
  browser = await launchBrowser();
}

export async function stopSettings() {
  await browser?.close();
  await server?.close();
}

// A freshly loaded page whose start-up has finished (or failed). `hold`: commands whose replies
// wait for releaseHeld. `modules`: page paths served with another script text, or a 404 for null.
export async function openPage({ config = {}, history = [], failing = [], refuseKeys = [], pasteLastHotkey = '',
  permissions = { microphone: 'granted' }, devices = null, clock = null, hold = [], modules = {} } = {}) {
  const page = await browser.context.newPage();
  for (const [p, body] of Object.entries(modules)) {
    await page.route(server.url(p), (route) => (body === null ? route.fulfill({ status: 404 })
      : route.fulfill({ status: 200, contentType: 'text/javascript', body })));
  }
  await page.setViewportSize({ width: 820, height: 560 });
  if (clock) {
    await page.clock.install({ time: clock });
  }
  const full = { ...DEFAULTS, ...config };
  for (const [k, v] of Object.entries(config)) if (v === undefined) delete full[k];
  await page.addInitScript(installFakeNative, {
    config: full, history, failing, refuseKeys, pasteLastHotkey, permissions, hold, known: Object.keys(DEFAULTS),
  });
  if (devices) {
    await page.addInitScript((d) => {
      Object.defineProperty(window, '__devices', { value: d });
    }, devices);
  }
  await page.goto(server.url('/index.html'));
  await page.waitForFunction(() => window.__native.logs.some((l) => /settings window ready|init failed/.test(l)));
  return page;
}

export const calls = (page, command) => page.evaluate((c) => window.__native.calls.filter((x) => !c || x[0] === c), command);
export const settings = async (page) => (await calls(page, 'set_setting')).map((c) => c[1]);
export const logs = (page) => page.evaluate(() => window.__native.logs);
export const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
export const text = (page, selector) => page.locator(selector).first().textContent();
// Answers the oldest held call; false when none is waiting.
export const releaseHeld = (page) => page.evaluate(() => {
  const next = window.__native.held.shift();
  next?.();
  return next !== undefined;
});
export const idle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 30)));

export function visiblePanes(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-pane]')].filter((p) => !p.hidden).map((p) => p.dataset.pane));
}
export function pressedNav(page) {
  return page.evaluate(() => [...document.querySelectorAll('[data-nav][aria-pressed="true"]')].map((b) => b.dataset.nav));
}


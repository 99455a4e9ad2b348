// window.api and window.overlayApi against a recording stand-in for the framework's page API.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, serveWeb } from './harness.mjs';

// A page that loads nothing but the bridge, so no page script adds invokes of its own.
const FIXTURE = '/bridge-only.html';
const FIXTURE_HTML = '<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>' +
    '<script src="bridge.js"></script></body></html>';

// Runs in the page before any of its scripts. Every invoke and listen is recorded with exactly
// the arguments it got (byte views as their bytes), and hands back a promise the test can
// compare by identity. `failing` names commands that reject, `throwing` those that throw.
function installFakeHost() {
  const fake = { calls: [], listens: [], failing: new Set(), throwing: new Set() };
  const copy = (v) => {
    if (ArrayBuffer.isView(v)) {
      return { view: v.constructor.name, bytes: Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength)) };
    }
    return v === undefined ? v : JSON.parse(JSON.stringify(v));
  };
  window.__fake = fake;
  window.__VOZELLE__ = {
    invoke(...a) {
      const call = { command: a[0], argc: a.length };
      if (a.length > 1) call.args = copy(a[1]);
      if (a.length > 2) call.options = copy(a[2]);
      fake.calls.push(call);
      if (fake.throwing.has(a[0])) throw new Error('no such command');
      const p = fake.failing.has(a[0]) ? Promise.reject(new Error('command failed'))
          : Promise.resolve({ reply: a[0] });
      p.catch(() => {});
      call.promise = p;
      return p;
    },
    listen(...a) {
      const p = Promise.resolve(() => {});
      fake.listens.push({ event: a[0], argc: a.length, handler: a[1], promise: p });
      return p;
    },
  };
}

const API_MEMBERS = [
  'getConfig', 'setSetting', 'onConfigChanged', 'onNavigate', 'setRecordingHotkey',
  'setMicrophones', 'checkPermissions', 'requestPermissions', 'openSettings', 'refreshTray',
  'sendAudioForTranscription', 'onTranscription', 'onStartRecording', 'onStopRecording',
  'onCancelRecording', 'sendAudioLevel', 'getHistory', 'clearHistory', 'pasteLast',
  'onHistoryChanged', 'copyToClipboard', 'getModels', 'downloadModel', 'cancelDownloadModel',
  'onModelDownloadProgress', 'testOpenrouter', 'getAutoLaunch', 'setAutoLaunch', 'getAppInfo',
  'checkForUpdates', 'installUpdate', 'openUrl', 'openLogFolder', 'getDiagnostics', 'logToMain',
];
const OVERLAY_MEMBERS = ['onAudioLevel', 'onState', 'requestPermissions'];

const MICS = [{ deviceId: 'a1', label: 'USB Mic' }, { deviceId: 'b2', label: 'Headset' }];

// [object, member, call arguments, command, argument object sent (undefined: none at all)]
const COMMANDS = [
  ['api', 'getConfig', [], 'get_config', undefined],
  ['api', 'setSetting', ['language', 'pt'], 'set_setting', { key: 'language', value: 'pt' }],
  ['api', 'setSetting', ['autoPaste', false], 'set_setting', { key: 'autoPaste', value: false }],
  ['api', 'setSetting', ['model', null], 'set_setting', { key: 'model', value: null }],
  ['api', 'setRecordingHotkey', [true], 'set_recording_hotkey', { isRecording: true }],
  ['api', 'setMicrophones', [MICS], 'set_microphones', { microphones: MICS }],
  ['api', 'checkPermissions', [], 'check_permissions', undefined],
  ['api', 'requestPermissions', [], 'request_permissions', undefined],
  ['api', 'openSettings', [3], 'open_settings', { pane: '3' }],
  ['api', 'openSettings', ['history'], 'open_settings', { pane: 'history' }],
  ['api', 'refreshTray', [], 'refresh_tray', undefined],
  ['api', 'sendAudioLevel', [0.25], 'emit_audio_level', { level: 0.25 }],
  ['api', 'sendAudioLevel', [-1], 'emit_audio_level', { level: -1 }],
  ['api', 'getHistory', [], 'get_history', undefined],
  ['api', 'clearHistory', [], 'clear_history', undefined],
  ['api', 'pasteLast', [], 'paste_last_transcription', undefined],
  ['api', 'copyToClipboard', ['olá mundo'], 'copy_to_clipboard', { text: 'olá mundo' }],
  ['api', 'getModels', [], 'get_models', undefined],
  ['api', 'downloadModel', ['base'], 'download_model', { modelName: 'base' }],
  ['api', 'cancelDownloadModel', ['small'], 'cancel_download_model', { modelName: 'small' }],
  ['api', 'testOpenrouter', [], 'test_openrouter', undefined],
  ['api', 'getAutoLaunch', [], 'get_auto_launch', undefined],
  ['api', 'setAutoLaunch', [true], 'set_auto_launch', { enabled: true }],
  ['api', 'getAppInfo', [], 'get_app_info', undefined],
  ['api', 'checkForUpdates', [], 'check_for_updates', undefined],
  ['api', 'installUpdate', [], 'install_update', undefined],
  ['api', 'openUrl', ['https://example.org/x'], 'open_url', { url: 'https://example.org/x' }],
  ['api', 'openLogFolder', [], 'open_log_folder', undefined],
  ['api', 'getDiagnostics', [], 'get_diagnostics', undefined],
  ['api', 'logToMain', ['[info] ready'], 'log_message', { msg: '[info] ready' }],
  ['overlayApi', 'requestPermissions', [], 'request_permissions', undefined],
];

// [object, member, event, payload]
const SUBSCRIPTIONS = [
  ['api', 'onConfigChanged', 'config-changed', { language: 'pt', autoPaste: true, model: null }],
  ['api', 'onNavigate', 'navigate', { pane: 'models' }],
  ['api', 'onTranscription', 'transcription', { text: 'oi', mode: 'transcribe' }],
  ['api', 'onStartRecording', 'start-recording', { mode: 'translate' }],
  ['api', 'onStopRecording', 'stop-recording', { mode: 'transcribe' }],
  ['api', 'onCancelRecording', 'cancel-recording', {}],
  ['api', 'onHistoryChanged', 'history-changed', {}],
  ['api', 'onModelDownloadProgress', 'model-download-progress',
    { model: 'base', progress: 42.5, downloaded: 425, total: 1000 }],
  ['overlayApi', 'onAudioLevel', 'audio-level', -1],
  ['overlayApi', 'onState', 'overlay-state', { state: 'listening' }],
];

let server;
let browser;
let page;

before(async () => {
  server = await serveWeb({ [FIXTURE]: FIXTURE_HTML });
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.addInitScript(installFakeHost);
  await page.goto(server.url(FIXTURE));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe('with the framework page API', () => {
  test('both objects hold exactly their members, in order', async () => {
    const keys = await page.evaluate(() => ({
      api: Object.keys(window.api), overlayApi: Object.keys(window.overlayApi),
    }));
    assert.deepEqual(keys.api, API_MEMBERS);
    assert.deepEqual(keys.overlayApi, OVERLAY_MEMBERS);
  });

  test('each command member invokes its command with its argument object', async () => {
    for (const [obj, member, params, command, args] of COMMANDS) {
      const seen = await page.evaluate(async ([obj, member, params]) => {
        const from = window.__fake.calls.length;
        const result = window[obj][member](...params);
        const calls = window.__fake.calls.slice(from);
        const samePromise = calls.length === 1 && result === calls[0].promise;
        const reply = await result;
        return { calls: calls.map(({ promise, ...c }) => c), samePromise, reply };
      }, [obj, member, params]);
      const what = `${obj}.${member}(${JSON.stringify(params).slice(1, -1)})`;
      const expected = args === undefined ? { command, argc: 1 } : { command, argc: 2, args };
      assert.deepEqual(seen.calls, [expected], what);
      if (member === 'logToMain') {
        assert.equal(seen.reply, undefined, what);
      } else {
        assert.ok(seen.samePromise, `${what} hands back the promise of invoke itself`);
        assert.deepEqual(seen.reply, { reply: command }, what);
      }
    }
  });

  test('a failing command rejects the member with the same error', async () => {
    const message = await page.evaluate(async () => {
      window.__fake.failing.add('set_setting');
      try {
        await window.api.setSetting('language', 42);
        return 'resolved';
      } catch (e) {
        return e.message;
      } finally {
        window.__fake.failing.delete('set_setting');
      }
    });
    assert.equal(message, 'command failed');
  });

  test('sendAudioForTranscription sends the raw bytes with the header mode', async () => {
    const wav = [82, 73, 70, 70, 0, 255, 128, 1, 2, 3];
    const cases = [
      ['no mode', wav, [], 'transcribe'],
      ['undefined mode', wav, [undefined], 'transcribe'],
      ['translate', wav, ['translate'], 'translate'],
      ['test', wav, ['test'], 'test'],
      ['empty buffer', [], [], 'transcribe'],
    ];
    for (const [name, bytes, rest, mode] of cases) {
      const seen = await page.evaluate(async ([bytes, rest]) => {
        const from = window.__fake.calls.length;
        const result = window.api.sendAudioForTranscription(new Uint8Array(bytes).buffer, ...rest);
        const calls = window.__fake.calls.slice(from);
        const samePromise = calls.length === 1 && result === calls[0].promise;
        await result;
        return { calls: calls.map(({ promise, ...c }) => c), samePromise };
      }, [bytes, rest]);
      assert.deepEqual(seen.calls, [{
        command: 'transcribe_audio_command', argc: 3,
        args: { view: 'Uint8Array', bytes },
        options: { headers: { mode } },
      }], name);
      assert.ok(seen.samePromise, name);
    }
  });

  test('logToMain resolves when log_message rejects or is missing', async () => {
    const outcomes = await page.evaluate(async () => {
      const fake = window.__fake;
      const run = async () => {
        const from = fake.calls.length;
        try {
          const value = await window.api.logToMain('[error] x');
          return { resolved: true, value, calls: fake.calls.length - from };
        } catch (e) {
          return { resolved: false, error: String(e) };
        }
      };
      fake.failing.add('log_message');
      const rejected = await run();
      fake.failing.delete('log_message');
      fake.throwing.add('log_message');
      const thrown = await run();
      fake.throwing.delete('log_message');
      return { rejected, thrown };
    });
    for (const [name, outcome] of Object.entries(outcomes)) {
      assert.deepEqual(outcome, { resolved: true, value: undefined, calls: 1 }, name);
    }
  });

  test('subscriptions listen to their event and pass only the payload', async () => {
    for (const [obj, member, event, payload] of SUBSCRIPTIONS) {
      const seen = await page.evaluate(([obj, member, event, payload]) => {
        const from = window.__fake.listens.length;
        const received = [];
        const result = window[obj][member]((...a) => received.push(a));
        const listens = window.__fake.listens.slice(from);
        if (listens.length !== 1) return { listens: listens.length };
        const l = listens[0];
        l.handler({ event, id: 7, payload });
        return {
          listens: 1, event: l.event, argc: l.argc, samePromise: result === l.promise, received,
        };
      }, [obj, member, event, payload]);
      assert.deepEqual(seen, {
        listens: 1, event, argc: 2, samePromise: true, received: [[payload]],
      }, `${obj}.${member}`);
    }
  });
});

describe('the pages that load the bridge', () => {
  for (const [file, obj] of [['/index.html', 'api'], ['/overlay-visualizer.html', 'overlayApi']]) {
    test(`${file} gets window.${obj} from bridge.js under script-src 'self'`, async () => {
      const p = await browser.context.newPage();
      try {
        const violations = [];
        p.on('console', (m) => {
          if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
        });
        await p.addInitScript(installFakeHost);
        await p.goto(server.url(file));
        assert.equal(await p.evaluate((o) => typeof window[o]?.requestPermissions, obj), 'function');
        assert.deepEqual(violations, []);
      } finally {
        await p.close();
      }
    });
  }
});

describe('without the framework page API', () => {
  test('neither object exists and one console error says why', async () => {
    const p = await browser.context.newPage();
    try {
      const errors = [];
      p.on('console', (m) => {
        if (m.type() === 'error' && m.location().url.endsWith('/bridge.js')) errors.push(m.text());
      });
      await p.goto(server.url(FIXTURE));
      const defined = await p.evaluate(() => ['api', 'overlayApi', '__VOZELLE__'].filter((k) => k in window));
      assert.deepEqual(defined, []);
      assert.equal(errors.length, 1, errors.join('\n'));
      assert.match(errors[0], /page globals.*not found/);
      assert.match(errors[0], /option.*must be on/);
    } finally {
      await p.close();
    }
  });
});

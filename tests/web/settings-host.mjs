// The settings page in Chromium for the page tests of its panes, against a stand-in for the
// framework's page API whose replies each test decides.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before } from 'node:test';
import { WEB_DIR, launchBrowser, serveWeb } from './harness.mjs';

// A voice test needs a real take from the capture module.
export const NO_CAPTURE = (await readFile(path.join(WEB_DIR, 'renderer/audio.js'), 'utf8')).includes('PLACEHOLDER')
  && 'the capture module is still a placeholder';

export const CONFIG = {
  hotkey: 'CommandOrControl+Shift+Space', triggerMode: 'toggle', language: 'pt', prompt: null,
  autoPaste: true, model: 'tiny', audioDevice: 'default', selectedMicrophone: null, autoLaunch: false,
  translateHotkey: 'CommandOrControl+Shift+T', translateEnabled: true, targetLanguage: 'en',
  openrouterModel: 'a/b', openrouterApiKey: '', refinementEnabled: false, refinementGlossary: '',
  overlayPosition: 'top-right', refinementLevel: 'light', escCancels: true, sounds: false,
  muteWhileDictating: false, historyDays: 7, overlayShowText: true, overlayShowTimer: true,
  keepModelLoaded: true, voiceDetection: true, onboarded: true,
};
export const CATALOGUE = ['tiny', 'base', 'small', 'medium', 'large-v3-turbo'];
export const absent = (name) => ({ name, exists: false, size: 0, path: `/m/ggml-${name}.bin` });
export const present = (name, size) => ({ name, exists: true, size, path: `/m/ggml-${name}.bin` });
export const PERMISSIONS = (microphone) => ({
  platform: 'windows', microphone, accessibility: true, accessibilityRequired: false, session: null,
  missingPasteTool: null, allGranted: microphone !== 'denied',
});


// Runs before the page's scripts. Every invoke is recorded; its reply comes from
// window.__replies[command]: {value}, {error}, or {hold: true} to keep it pending until
// window.__release(command, {value} | {error}). set_setting merges into the stored config.
export function installFakeHost(initial) {
  const handlers = {};
  const held = {};
  let config = initial.config;
  window.__calls = [];
  window.__replies = initial.replies;
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  window.__fire = (event, payload) => (handlers[event] ?? []).forEach((h) => h({ event, payload }));
  window.__release = (command, reply) => {
    const waiting = held[command].shift();
    if ('error' in reply) waiting.reject(reply.error);
    else waiting.resolve(reply.value);
  };
  window.__VOZELLE__ = {
    invoke(command, args, options) {
      const shown = args instanceof Uint8Array ? { bytes: args.length } : args;
      window.__calls.push([command, shown ?? null, options?.headers ?? null]);
      const reply = window.__replies[command];
      if (reply?.hold) return new Promise((resolve, reject) => (held[command] ??= []).push({ resolve, reject }));
      if (reply && 'error' in reply) return Promise.reject(reply.error);
      if (reply && 'value' in reply) return Promise.resolve(reply.value);
      if (command === 'get_config') return Promise.resolve(config);
      if (command === 'set_setting') {
        config = { ...config, [args.key]: args.value };
        return Promise.resolve(config);
      }
      return Promise.resolve(null);
    },
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}


let server;
let browser;

// Registers one browser and one page server for the test file; extra: pages of the test's own.
export function useBrowser(extra = {}) {
  before(async () => {
    server = await serveWeb(extra);
    browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required']);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
}

export const newPage = () => browser.context.newPage();
export const pageUrl = (p) => server.url(p);

// One settings page after its start-up; clock: a paused fake clock from before the load.
export async function openSettings({ config = {}, replies = {}, clock = false, init, url = '/index.html' } = {}) {
  const page = await newPage();
  if (clock) {
    // time moves only when the test says so
    await page.clock.install({ time: Date.UTC(2026, 4, 3, 11, 59, 59) });
    await page.clock.pauseAt(Date.UTC(2026, 4, 3, 12, 0, 0));
  }
  await page.addInitScript(installFakeHost, {
    config: { ...CONFIG, ...config },
    replies: {
      get_app_info: { value: { version: '1.33.1', platform: 'windows', pasteLastHotkey: 'CommandOrControl+Alt+V' } },
      get_auto_launch: { value: false },
      check_permissions: { value: PERMISSIONS('granted') },
      get_history: { value: [] },
      get_models: { value: CATALOGUE.map(absent) },
      ...replies,
    },
  });
  if (init) await page.addInitScript(init);
  await page.goto(pageUrl(url));
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'log_message' && /settings window ready|init failed/.test(a.msg)));
  const logs = await logLines(page);
  assert.ok(logs.includes('[info] settings window ready'), logs.join('\n'));
  return page;
}


export const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, args, headers]) => (headers ? [args, headers] : args)), command);
export const logLines = (page) => page.evaluate(() => window.__calls.filter(([c]) => c === 'log_message').map(([, a]) => a.msg));
export const setReply = (page, command, reply) => page.evaluate(([c, r]) => {
  window.__replies[c] = r;
}, [command, reply]);
export const release = (page, command, reply) => page.evaluate(([c, r]) => window.__release(c, r), [command, reply]);
export const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
export const text = (page, selector) => page.locator(selector).textContent();
export const nav = (page, pane) => page.click(`[data-nav="${pane}"]`);

export const permissionView = (page) => page.evaluate(() => {
  const rows = (id) => [...document.querySelectorAll(`#${id} .perm-row`)].map((r) => [
    r.querySelector('.row-title').textContent, r.querySelector('.perm-word').textContent,
    r.querySelector('.perm-word').classList.contains('perm-word--missing') ? 'missing' : 'ok',
    r.querySelector('.row-sub').textContent,
  ]);
  const badge = document.getElementById('perm-badge');
  return {
    rows: rows('perm-rows'),
    onboardingRows: rows('onb-perm-rows'),
    title: document.getElementById('perm-title').textContent,
    sub: document.getElementById('perm-sub').textContent,
    grantShown: !document.getElementById('perm-grant').hidden,
    onboardingGrantEnabled: !document.getElementById('onb-grant').disabled,
    badge: badge.hidden ? null : badge.textContent,
  };
});

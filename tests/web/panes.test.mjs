// The models, permissions and system panes and the onboarding layer of the settings page, in
// Chromium, against a stand-in for the framework's page API whose replies the test decides.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, serveWeb } from './harness.mjs';

const CONFIG = {
  hotkey: 'CommandOrControl+Shift+Space', triggerMode: 'toggle', language: 'pt', prompt: null,
  autoPaste: true, model: 'tiny', audioDevice: 'default', selectedMicrophone: null, autoLaunch: false,
  translateHotkey: 'CommandOrControl+Shift+T', translateEnabled: true, targetLanguage: 'en',
  openrouterModel: 'a/b', openrouterApiKey: '', refinementEnabled: false, refinementGlossary: '',
  overlayPosition: 'top-right', refinementLevel: 'light', escCancels: true, sounds: false,
  muteWhileDictating: false, historyDays: 7, overlayShowText: true, overlayShowTimer: true,
  keepModelLoaded: true, voiceDetection: true, onboarded: true,
};
const CATALOGUE = ['tiny', 'base', 'small', 'medium', 'large-v3-turbo'];
const absent = (name) => ({ name, exists: false, size: 0, path: `/m/ggml-${name}.bin` });
const present = (name, size) => ({ name, exists: true, size, path: `/m/ggml-${name}.bin` });
const PERMISSIONS = (microphone) => ({
  platform: 'windows', microphone, accessibility: true, accessibilityRequired: false, session: null,
  missingPasteTool: null, allGranted: microphone !== 'denied',
});

// Runs before the page's scripts. Every invoke is recorded; its reply comes from
// window.__replies[command]: {value}, {error}, or {hold: true} to keep it pending until
// window.__release(command, {value} | {error}). set_setting merges into the stored config.
function installFakeHost(initial) {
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

before(async () => {
  server = await serveWeb();
  browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required']);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// One settings page after its start-up; clock: a paused fake clock from before the load.
async function openSettings({ config = {}, replies = {}, clock = false, init } = {}) {
  const page = await browser.context.newPage();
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
  await page.goto(server.url('/index.html'));
  await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'log_message' && /settings window ready|init failed/.test(a.msg)));
  const logs = await logLines(page);
  assert.ok(logs.includes('[info] settings window ready'), logs.join('\n'));
  return page;
}

const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter(([name]) => name === c).map(([, args, headers]) => (headers ? [args, headers] : args)), command);
const logLines = (page) => page.evaluate(() => window.__calls.filter(([c]) => c === 'log_message').map(([, a]) => a.msg));
const setReply = (page, command, reply) => page.evaluate(([c, r]) => {
  window.__replies[c] = r;
}, [command, reply]);
const release = (page, command, reply) => page.evaluate(([c, r]) => window.__release(c, r), [command, reply]);
const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
const text = (page, selector) => page.locator(selector).textContent();
const nav = (page, pane) => page.click(`[data-nav="${pane}"]`);

const modelTable = (page) => page.evaluate(() => [...document.querySelectorAll('#models-rows [role=row]')].map((r) => {
  const cells = [...r.children];
  const button = cells[3].querySelector('button');
  return {
    name: cells[0].querySelector('strong').textContent,
    note: cells[0].querySelector('.models-note')?.textContent ?? '',
    size: cells[1].textContent,
    time: cells[2].textContent,
    action: cells[3].textContent + (button?.disabled ? ' (disabled)' : ''),
    current: r.classList.contains('is-current'),
  };
}));
const progress = (page) => page.evaluate(() => ({
  shown: !document.getElementById('models-progress').hidden,
  width: document.getElementById('models-progress-fill').style.width,
  note: document.getElementById('models-note').textContent,
}));
const modelButton = (page, name) => page.locator(`#models-rows [data-model="${name}"] button`);

describe('models pane', () => {
  test('no file present: expected sizes, notes, no times, the model in use and downloads', async () => {
    const page = await openSettings();
    await nav(page, 'transcricao');
    const rows = await modelTable(page);
    assert.deepEqual(rows.map((r) => [r.name, r.note, r.size, r.time, r.action, r.current]), [
      ['tiny', 'rascunho rápido', '78 MB', '—', 'Em uso', true],
      ['base', '', '148 MB', '—', 'Baixar', false],
      ['small', '', '488 MB', '—', 'Baixar', false],
      ['medium', '', '1,5 GB', '—', 'Baixar', false],
      ['large-v3-turbo', 'o mais preciso', '1,6 GB', '—', 'Baixar', false],
    ]);
    assert.equal((await progress(page)).shown, false);
    await page.close();
  });

  test('files on disk show their size, and the time here comes from the history', async () => {
    const at = Date.now();
    const entry = (model, latencyMs, kind = 'local') => ({ at, text: 't', original: '', kind, words: 1, audioSecs: 1, latencyMs, model });
    const page = await openSettings({
      replies: {
        get_models: { value: [present('tiny', 77_691_713), present('base', 1_600_000_000), present('small', 999_999_999), absent('medium'), absent('large-v3-turbo')] },
        get_history: { value: [entry('base', 1000), entry('base', 2000), entry('base', 90_000, 'nothing'), entry('small', 700, 'nothing'), entry('', 5000)] },
      },
    });
    await nav(page, 'transcricao');
    assert.deepEqual((await modelTable(page)).map((r) => [r.name, r.size, r.time, r.action]), [
      ['tiny', '78 MB', '—', 'Em uso'],
      ['base', '1,6 GB', '1,5s', 'Usar'],
      ['small', '1000 MB', '—', 'Usar'],
      ['medium', '1,5 GB', '—', 'Baixar'],
      ['large-v3-turbo', '1,6 GB', '—', 'Baixar'],
    ]);
    await modelButton(page, 'small').click();
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="small"]').textContent.includes('Em uso'));
    assert.deepEqual(await calls(page, 'set_setting'), [{ key: 'model', value: 'small' }]);
    assert.deepEqual((await modelTable(page)).map((r) => [r.name, r.action, r.current]).slice(0, 3),
      [['tiny', 'Usar', false], ['base', 'Usar', false], ['small', 'Em uso', true]]);
    await page.close();
  });

  test('a download with progress ends in "Usar", and a late progress event changes nothing', async () => {
    const page = await openSettings({ replies: { download_model: { hold: true } } });
    await nav(page, 'transcricao');
    await modelButton(page, 'base').click();
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="base"]').textContent === 'base148 MB—Cancelar');
    assert.deepEqual(await progress(page), { shown: true, width: '0%', note: 'Baixando base…' });
    assert.deepEqual((await modelTable(page)).map((r) => r.action),
      ['Em uso', 'Cancelar', 'Baixar (disabled)', 'Baixar (disabled)', 'Baixar (disabled)']);
    assert.deepEqual(await calls(page, 'download_model'), [{ modelName: 'base' }]);

    await fire(page, 'model-download-progress', { model: 'base', progress: 37.6, downloaded: 55_629_751, total: 147_951_465 });
    assert.deepEqual(await progress(page), { shown: true, width: '37.6%', note: 'Baixando base · 38% de 148 MB' });
    await fire(page, 'model-download-progress', { model: 'base', progress: 112.5, downloaded: 166_445_398, total: 147_951_465 });
    assert.equal((await progress(page)).width, '100%');

    await setReply(page, 'get_models', { value: [absent('tiny'), present('base', 147_951_465), absent('small'), absent('medium'), absent('large-v3-turbo')] });
    await release(page, 'download_model', { value: '/m/ggml-base.bin' });
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="base"] button')?.textContent === 'Usar');
    const done = { shown: false, width: '100%', note: 'base baixado. Clique em "Usar" para trocar.' };
    assert.deepEqual(await progress(page), done);
    assert.deepEqual((await modelTable(page)).map((r) => r.action), ['Em uso', 'Usar', 'Baixar', 'Baixar', 'Baixar']);

    await fire(page, 'model-download-progress', { model: 'base', progress: 99, downloaded: 1, total: 147_951_465 });
    assert.deepEqual(await progress(page), done);

    await modelButton(page, 'base').click();
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="base"]').textContent.endsWith('Em uso'));
    assert.deepEqual(await calls(page, 'set_setting'), [{ key: 'model', value: 'base' }]);
    await page.close();
  });

  test('a cancelled download, a download without length and a failed one', async () => {
    const page = await openSettings({ replies: { download_model: { hold: true } } });
    await nav(page, 'transcricao');
    await modelButton(page, 'medium').click();
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="medium"] button')?.textContent === 'Cancelar');
    await modelButton(page, 'medium').click();
    assert.deepEqual(await calls(page, 'cancel_download_model'), [{ modelName: 'medium' }]);
    await release(page, 'download_model', { error: 'Download cancelled' });
    await page.waitForFunction(() => document.getElementById('models-note').textContent === 'Download cancelado.');
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="medium"] button')?.textContent === 'Baixar');
    assert.equal((await progress(page)).shown, false);

    // No length announced: no progress event, so the bar and the note stay as they began.
    await modelButton(page, 'small').click();
    await page.waitForFunction(() => document.querySelector('#models-rows [data-model="small"] button')?.textContent === 'Cancelar');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await progress(page), { shown: true, width: '0%', note: 'Baixando small…' });
    await release(page, 'download_model', { error: 'HTTP status 503 Service Unavailable' });
    await page.waitForFunction(() => document.getElementById('models-note').textContent === 'Falha ao baixar: HTTP status 503 Service Unavailable');
    assert.equal((await progress(page)).shown, false);
    assert.deepEqual((await modelTable(page)).map((r) => r.action), ['Em uso', 'Baixar', 'Baixar', 'Baixar', 'Baixar']);
    await page.close();
  });

  test('a failed list empties the table and logs; the next render tries again', async () => {
    const page = await openSettings({ replies: { get_models: { error: 'no data folder' } } });
    await nav(page, 'transcricao');
    assert.deepEqual(await modelTable(page), []);
    assert.ok((await logLines(page)).includes('[error] models: no data folder'));
    await setReply(page, 'get_models', { value: CATALOGUE.map(absent) });
    await fire(page, 'history-changed', null);
    await page.waitForFunction(() => document.querySelectorAll('#models-rows [role=row]').length === 5);
    await page.close();
  });
});

const permissionView = (page) => page.evaluate(() => {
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

describe('permissions pane', () => {
  test('rows, title, sub-line, grant button and badge for each microphone status', async () => {
    const page = await openSettings();
    const paste = ['Colagem automática', 'LIBERADO', 'ok', 'Não precisa de permissão neste sistema.'];
    const ALL = 'O app ouve e cola sem pedir nada.';
    const CASES = [
      ['granted', ['Microfone', 'LIBERADO', 'ok', 'O app consegue te ouvir.'], 'Tudo liberado.', ALL, null],
      ['denied', ['Microfone', 'BLOQUEADO', 'missing', 'Libere o app na lista de microfone do sistema.'], 'Falta uma.',
        'Sem elas o app não te ouve ou o texto fica só na área de transferência.', '1'],
      ['unknown', ['Microfone', 'LIVRE', 'ok', 'O sistema não controla o microfone por app.'], 'Tudo liberado.', ALL, null],
      ['prompt', ['Microfone', '—', 'ok', ''], 'Tudo liberado.', ALL, null],
    ];
    for (const [microphone, mic, title, sub, badge] of CASES) {
      await setReply(page, 'check_permissions', { value: PERMISSIONS(microphone) });
      // The window getting the focus refreshes the views.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await page.waitForFunction((t) => document.getElementById('perm-title').textContent === t && document.querySelector('#perm-rows .perm-word'), title);
      await page.waitForFunction((m) => document.querySelector('#perm-rows .row-sub').textContent === m, mic[3]);
      const view = await permissionView(page);
      assert.deepEqual(view, {
        rows: [mic, paste], onboardingRows: [mic, paste], title, sub,
        grantShown: badge !== null, onboardingGrantEnabled: badge !== null, badge,
      }, microphone);
    }
    await page.close();
  });

  test('a failed check leaves the views as they were', async () => {
    const page = await openSettings({ replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    await setReply(page, 'check_permissions', { error: 'reg failed' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'check_permissions').length === 2);
    assert.equal((await permissionView(page)).badge, '1');
    await page.close();
  });

  const checks = async (page) => (await calls(page, 'check_permissions')).length;

  test('polling with the microphone still denied ends after 120 s with one refresh_tray', async () => {
    const page = await openSettings({ clock: true, replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    await nav(page, 'permissoes');
    const first = await checks(page);
    await page.clock.runFor(120_000);
    assert.equal(await checks(page), first + 120);
    assert.equal((await calls(page, 'refresh_tray')).length, 0);
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await page.clock.runFor(10_000);
    assert.equal(await checks(page), first + 121);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await page.close();
  });

  test('leaving the pane ends the polling at the next tick', async () => {
    const page = await openSettings({ clock: true, replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    await nav(page, 'permissoes');
    await page.clock.runFor(2000);
    await nav(page, 'sistema');
    const before = await checks(page);
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await page.clock.runFor(5000);
    assert.equal(await checks(page), before + 1);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await page.close();
  });

  test('a grant, then the user unblocks the microphone: within a second all is granted and polling ends', async () => {
    const page = await openSettings({
      clock: true,
      replies: { check_permissions: { value: PERMISSIONS('denied') }, request_permissions: { value: PERMISSIONS('denied') } },
    });
    await nav(page, 'permissoes');
    await page.clock.runFor(5000);
    await page.click('#perm-grant');
    assert.equal((await calls(page, 'request_permissions')).length, 1);
    await page.clock.runFor(3000);
    await setReply(page, 'check_permissions', { value: PERMISSIONS('granted') });
    await page.clock.runFor(1000);
    const view = await permissionView(page);
    assert.deepEqual([view.title, view.badge, view.grantShown], ['Tudo liberado.', null, false]);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    const after = await checks(page);
    await page.clock.runFor(5000);
    assert.equal(await checks(page), after);
    await page.close();
  });

  test('a failed grant starts no polling', async () => {
    const page = await openSettings({ clock: true, replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    await nav(page, 'permissoes');
    await nav(page, 'sistema');
    await page.clock.runFor(1000);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await setReply(page, 'request_permissions', { error: 'no settings app' });
    await page.evaluate(() => document.getElementById('perm-grant').click());
    const before = await checks(page);
    await page.clock.runFor(5000);
    assert.equal(await checks(page), before);
    assert.equal((await calls(page, 'refresh_tray')).length, 1);
    await page.close();
  });
});

const updateView = (page) => page.evaluate(() => {
  const line = document.getElementById('update-line');
  const a = line.querySelector('a');
  return {
    text: line.textContent,
    error: line.classList.contains('note--error'),
    link: a ? { text: a.textContent, href: a.getAttribute('href'), external: a.hasAttribute('data-external') } : null,
    elements: line.querySelectorAll('*').length,
  };
});

describe('system pane', () => {
  test('the version row and the four outcomes of an update check', async () => {
    const page = await openSettings({ replies: { check_for_updates: { hold: true } } });
    await nav(page, 'sistema');
    assert.equal(await text(page, '#version-row'), 'Versão 1.33.1');
    assert.equal(await text(page, '#update-line'), 'Ainda não verificado');

    const status = (s) => ({ current: '1.33.1', latest: null, url: null, newer: false, ready: false, error: null, ...s });
    const check = async (reply) => {
      await page.click('#update-check');
      assert.equal(await text(page, '#update-line'), 'Verificando…');
      assert.equal(await page.locator('#update-check').isDisabled(), true);
      await release(page, 'check_for_updates', { value: reply });
      await page.waitForFunction(() => !document.getElementById('update-check').disabled);
      return updateView(page);
    };

    assert.deepEqual(await check(status({ ready: true, newer: true, latest: '1.34.0', url: 'https://updates.test/1.34.0' })), {
      text: 'Versão 1.34.0 baixada · reiniciar e atualizar', error: false,
      link: { text: 'reiniciar e atualizar', href: '#', external: false }, elements: 1,
    });
    await page.click('#update-line a');
    assert.equal((await calls(page, 'install_update')).length, 1);
    assert.deepEqual(await calls(page, 'open_url'), []);
    assert.equal(new URL(page.url()).hash, '');

    assert.deepEqual(await check(status({ newer: true, latest: '1.34.0', url: 'https://updates.test/r?v=1.34.0', error: 'signature did not verify' })), {
      text: 'Versão 1.34.0 disponível · baixar', error: false,
      link: { text: 'baixar', href: 'https://updates.test/r?v=1.34.0', external: true }, elements: 1,
    });
    await page.click('#update-line a');
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://updates.test/r?v=1.34.0' }]);

    assert.deepEqual(await check(status({ error: 'error sending request: <connection refused>' })), {
      text: 'Não foi possível verificar: error sending request: <connection refused>', error: true, link: null, elements: 0,
    });

    const plain = await check(status({}));
    assert.match(plain.text, /^Você está na mais recente · verificado às \d\d:\d\d$/);
    assert.equal(plain.error, false);

    // An address that is not https never becomes a link; markup in the version stays text.
    assert.deepEqual(await check(status({ newer: true, latest: '<img src=x onerror=alert(1)>', url: 'javascript:alert(1)' })), {
      text: 'Versão <img src=x onerror=alert(1)> disponível', error: false, link: null, elements: 0,
    });
    await page.close();
  });

  test('start at login: shown from start-up, a click that works and one that fails', async () => {
    const page = await openSettings({ replies: { get_auto_launch: { value: true } } });
    await nav(page, 'sistema');
    const on = () => page.getAttribute('#autolaunch-switch', 'aria-checked');
    assert.equal(await on(), 'true');
    await page.click('#autolaunch-switch');
    await page.waitForFunction(() => document.getElementById('autolaunch-switch').getAttribute('aria-checked') === 'false');
    await setReply(page, 'set_auto_launch', { error: 'read-only autostart folder' });
    await page.click('#autolaunch-switch');
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'set_auto_launch').length === 2);
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'log_message' && a.msg.startsWith('[error] autolaunch')));
    assert.equal(await on(), 'false');
    assert.deepEqual(await calls(page, 'set_auto_launch'), [{ enabled: false }, { enabled: true }]);
    assert.ok((await logLines(page)).includes('[error] autolaunch: read-only autostart folder'));
    await page.close();
  });

  test('a failing get_auto_launch stops the start-up', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(installFakeHost, {
      config: CONFIG,
      replies: { get_app_info: { value: { version: '1', platform: 'windows', pasteLastHotkey: '' } }, get_auto_launch: { error: 'no home' } },
    });
    await page.goto(server.url('/index.html'));
    await page.waitForFunction(() => window.__calls.some(([c, a]) => c === 'log_message' && a.msg.includes('init failed')));
    assert.ok((await logLines(page)).includes('[error] init failed: no home'));
    assert.deepEqual(await calls(page, 'check_permissions'), []);
    await page.close();
  });

  test('history retention and "Apagar"', async () => {
    const page = await openSettings();
    await nav(page, 'sistema');
    await page.click('#pane-sistema [data-segment="historyDays"] [data-value="30"]');
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'set_setting'));
    assert.deepEqual(await calls(page, 'set_setting'), [{ key: 'historyDays', value: 30 }]);
    const gets = (await calls(page, 'get_history')).length;
    await page.click('#history-clear');
    await page.waitForFunction((n) => window.__calls.filter(([c]) => c === 'get_history').length === n + 1, gets);
    const order = await page.evaluate(() => window.__calls.map(([c]) => c).filter((c) => c === 'clear_history' || c === 'get_history').slice(-2));
    assert.deepEqual(order, ['clear_history', 'get_history']);
    await page.close();
  });

  test('diagnostics: "Copiado" for 1400 ms, a failed copy keeps "Copiar", and the log folder', async () => {
    const page = await openSettings({ clock: true, replies: { get_diagnostics: { value: 'Diagnóstico\n[timing] 1' } } });
    await nav(page, 'sistema');
    await page.click('#diag-copy');
    await page.waitForFunction(() => document.getElementById('diag-copy').textContent === 'Copiado');
    assert.deepEqual(await calls(page, 'copy_to_clipboard'), [{ text: 'Diagnóstico\n[timing] 1' }]);
    await page.clock.runFor(1399);
    assert.equal(await text(page, '#diag-copy'), 'Copiado');
    await page.clock.runFor(1);
    assert.equal(await text(page, '#diag-copy'), 'Copiar');

    await setReply(page, 'copy_to_clipboard', { error: 'no clipboard' });
    await page.click('#diag-copy');
    await page.waitForFunction(() => window.__calls.filter(([c]) => c === 'copy_to_clipboard').length === 2);
    await page.clock.runFor(10);
    assert.equal(await text(page, '#diag-copy'), 'Copiar');
    await setReply(page, 'get_diagnostics', { error: 'no log folder' });
    await page.click('#diag-copy');
    await page.clock.runFor(10);
    assert.equal((await calls(page, 'copy_to_clipboard')).length, 2);
    assert.equal(await text(page, '#diag-copy'), 'Copiar');

    await page.click('#diag-open');
    assert.equal((await calls(page, 'open_log_folder')).length, 1);
    await page.close();
  });

  test('the credit note without a web site address of this build keeps only its words', async () => {
    const page = await openSettings();
    await nav(page, 'sistema');
    assert.equal(await page.locator('#credit-note a').count(), 0);
    assert.match(await text(page, '#credit-note'), /Conheça o site$/);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    await page.close();
  });
});

const onboardingView = (page) => page.evaluate(() => {
  const layer = document.getElementById('onboarding');
  const shownSteps = [...layer.querySelectorAll('[data-step]')].filter((s) => !s.hidden).map((s) => Number(s.dataset.step));
  const look = (el) => (el.classList.contains('is-error') ? 'error' : el.classList.contains('is-muted') ? 'muted' : 'normal');
  const testLine = document.getElementById('onb-test-result');
  const tryLine = document.getElementById('onb-try-result');
  return {
    shown: !layer.hidden && getComputedStyle(layer).display !== 'none',
    label: layer.querySelector('.small-label').textContent,
    steps: shownSteps,
    test: [look(testLine), testLine.textContent],
    try: [look(tryLine), tryLine.textContent],
    record: [document.getElementById('onb-record').textContent, document.getElementById('onb-record').disabled],
    pane: document.querySelector('[data-pane]:not([hidden])').dataset.pane,
    focused: document.activeElement?.id ?? null,
  };
});

describe('onboarding', () => {
  const firstRun = (opts = {}) => openSettings({ ...opts, config: { onboarded: false, ...opts.config } });

  test('shown at start on step 1, blocks "navigate", moves through the steps, and "Concluir" from step 1', async () => {
    const page = await firstRun({ replies: { check_permissions: { value: PERMISSIONS('denied') } } });
    let view = await onboardingView(page);
    assert.deepEqual([view.shown, view.label, view.steps], [true, 'Primeira abertura · 1 de 3', [1]]);
    assert.deepEqual((await permissionView(page)).onboardingRows[0].slice(0, 2), ['Microfone', 'BLOQUEADO']);
    assert.equal((await permissionView(page)).onboardingGrantEnabled, true);
    // start-up leaves the microphone cold while the onboarding is pending
    assert.ok(!(await logLines(page)).some((l) => l.includes('pré-aquecido')));

    await fire(page, 'navigate', { pane: 'sistema' });
    assert.equal((await onboardingView(page)).pane, 'inicio');

    await page.click('#onb-next-1');
    assert.deepEqual((view = await onboardingView(page)).steps, [2]);
    assert.equal(view.label, 'Primeira abertura · 2 de 3');
    await page.click('#onb-back-2');
    assert.deepEqual((await onboardingView(page)).steps, [1]);
    await page.click('#onb-grant');
    assert.equal((await calls(page, 'request_permissions')).length, 1);

    // straight on from step 1, with nothing tested
    await fire(page, 'navigate', { pane: 'transcricao' });
    await page.click('#onb-next-1');
    await page.click('#onb-next-2');
    await page.click('#onb-finish');
    await page.waitForFunction(() => window.__calls.some(([c]) => c === 'set_setting'));
    assert.deepEqual(await calls(page, 'set_setting'), [{ key: 'onboarded', value: true }]);
    view = await onboardingView(page);
    assert.deepEqual([view.shown, view.pane], [false, 'inicio']);
    await fire(page, 'navigate', { pane: 'sistema' });
    assert.equal((await onboardingView(page)).pane, 'sistema');
    await page.close();
  });

  test('the step 3 sentence for toggle and hold, the focus, and the shortcut try', async () => {
    for (const [triggerMode, sentence] of [
      ['toggle', 'Toque ShiftCtrlEspaço com o cursor no campo abaixo e fale. Toque de novo para colar.'],
      ['hold', 'Segure ShiftCtrlEspaço com o cursor no campo abaixo e fale. Solte para colar.'],
    ]) {
      const page = await firstRun({ config: { triggerMode } });
      await page.click('#onb-next-1');
      // a transcription while step 2 is shown changes nothing
      await fire(page, 'transcription', { text: 'bom dia', mode: 'transcribe' });
      await page.click('#onb-next-2');
      const view = await onboardingView(page);
      assert.deepEqual([view.label, view.steps, view.try, view.focused], ['Primeira abertura · 3 de 3', [3], ['normal', ''], 'onb-field']);
      assert.equal(await text(page, '#onb-sentence'), sentence);
      assert.equal(await page.locator('#onb-sentence kbd').count(), 3);

      await fire(page, 'transcription', { text: '', mode: 'transcribe', isNoise: true });
      assert.deepEqual((await onboardingView(page)).try, ['muted', 'Nada ouvido. Tente de novo, falando enquanto segura o atalho.']);
      await fire(page, 'transcription', { text: 'bom dia', mode: 'transcribe' });
      assert.deepEqual((await onboardingView(page)).try, ['normal', 'Colado. Está tudo pronto.']);
      await page.click('#onb-back-3');
      await fire(page, 'transcription', { text: '', error: 'A transcrição falhou' });
      await page.click('#onb-next-2');
      assert.deepEqual((await onboardingView(page)).try, ['normal', 'Colado. Está tudo pronto.']);
      await page.close();
    }
  });

  // The voice test records the page's real capture (Chromium's fake device) for 4 s.
  const voiceTest = async (page) => {
    await page.click('#onb-next-1');
    await page.click('#onb-record');
    const during = await onboardingView(page);
    await page.waitForFunction(() => !document.getElementById('onb-record').disabled, null, { timeout: 15_000 });
    return { during, after: await onboardingView(page) };
  };

  test('voice test: the recognised text in quotes, sent in mode "test"', async () => {
    const page = await firstRun({ replies: { transcribe_audio_command: { value: { text: 'bom dia', mode: 'test' } } } });
    const { during, after } = await voiceTest(page);
    assert.deepEqual([during.test, during.record], [['muted', 'Ouvindo… fale agora.'], ['Gravar 4 segundos', true]]);
    assert.deepEqual([after.test, after.record], [['normal', '"bom dia"'], ['Gravar de novo', false]]);
    const [[body, headers]] = await calls(page, 'transcribe_audio_command');
    assert.deepEqual(headers, { mode: 'test' });
    assert.ok(body.bytes > 44 + 2 * 16000 * 3, `a take of about 4 s, got ${body.bytes} bytes`);
    await page.close();
  });

  test('voice test: silence and a failed command', async () => {
    const page = await firstRun({ replies: { transcribe_audio_command: { value: { text: '', mode: 'test', isNoise: true } } } });
    let { after } = await voiceTest(page);
    assert.deepEqual(after.test, ['error', 'Nada ouvido. Confira se o microfone certo está escolhido e fale mais perto.']);
    await setReply(page, 'transcribe_audio_command', { error: 'Modelo tiny não encontrado' });
    await page.click('#onb-back-2');
    ({ after } = await voiceTest(page));
    assert.deepEqual([after.test, after.record], [['error', 'A transcrição falhou: Modelo tiny não encontrado'], ['Gravar de novo', false]]);
    await page.close();
  });

  test('voice test: a microphone that does not open', async () => {
    const page = await firstRun({
      init: () => {
        navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
      },
    });
    const { after } = await voiceTest(page);
    assert.deepEqual([after.test, after.record], [['error', 'O microfone não abriu. Volte e libere a permissão.'], ['Gravar 4 segundos', false]]);
    assert.deepEqual(await calls(page, 'transcribe_audio_command'), []);
    await page.close();
  });
});

// The system pane of the settings page in Chromium: update check, start at login, history, diagnostics.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { WEB_DIR } from './harness.mjs';
import {
  CONFIG, calls, installFakeHost, logLines, nav, newPage, openSettings, pageUrl, release, setReply, text, useBrowser,
} from './settings-host.mjs';

// The settings page as a build with the web site address `site` prepares it.
const built = (site) => readFileSync(path.join(WEB_DIR, 'index.html'), 'utf8').replaceAll('@VZ_WEBSITE_URL@', site);
useBrowser({ '/https-site.html': built('https://vozelle.test/sobre'), '/http-site.html': built('http://vozelle.test/') });

const GREY = 'rgb(107, 114, 128)';
const RED = 'rgb(224, 49, 49)';

const updateView = (page) => page.evaluate(() => {
  const line = document.getElementById('update-line');
  const a = line.querySelector('a');
  return {
    text: line.textContent,
    error: line.classList.contains('note--error'),
    // The look the user sees, not only the class: another rule of the row may outweigh it.
    color: getComputedStyle(line).color,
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
      text: 'Versão 1.34.0 baixada · reiniciar e atualizar', error: false, color: GREY,
      link: { text: 'reiniciar e atualizar', href: '#', external: false }, elements: 1,
    });
    await page.click('#update-line a');
    assert.equal((await calls(page, 'install_update')).length, 1);
    assert.deepEqual(await calls(page, 'open_url'), []);
    assert.equal(new URL(page.url()).hash, '');

    assert.deepEqual(await check(status({ newer: true, latest: '1.34.0', url: 'https://updates.test/r?v=1.34.0', error: 'signature did not verify' })), {
      text: 'Versão 1.34.0 disponível · baixar', error: false, color: GREY,
      link: { text: 'baixar', href: 'https://updates.test/r?v=1.34.0', external: true }, elements: 1,
    });
    await page.click('#update-line a');
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://updates.test/r?v=1.34.0' }]);

    assert.deepEqual(await check(status({ error: 'error sending request: <connection refused>' })), {
      text: 'Não foi possível verificar: error sending request: <connection refused>', error: true, color: RED,
      link: null, elements: 0,
    });

    const plain = await check(status({}));
    assert.match(plain.text, /^Você está na mais recente · verificado às \d\d:\d\d$/);
    assert.equal(plain.error, false);
    assert.equal(plain.color, GREY, 'a check after an error loses the red');

    // An address that is not https never becomes a link; markup in the version stays text.
    assert.deepEqual(await check(status({ newer: true, latest: '<img src=x onerror=alert(1)>', url: 'javascript:alert(1)' })), {
      text: 'Versão <img src=x onerror=alert(1)> disponível', error: false, color: GREY, link: null, elements: 0,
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
    const page = await newPage();
    await page.addInitScript(installFakeHost, {
      config: CONFIG,
      replies: { get_app_info: { value: { version: '1', platform: 'windows', pasteLastHotkey: '' } }, get_auto_launch: { error: 'no home' } },
    });
    await page.goto(pageUrl('/index.html'));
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

  test('the credit note links the web site through open_url, and only an https one', async () => {
    for (const [url, link] of [['/index.html', false], ['/http-site.html', false], ['/https-site.html', true]]) {
      const page = await openSettings({ url });
      await nav(page, 'sistema');
      assert.equal(await page.locator('#credit-note a').count(), link ? 1 : 0, url);
      assert.match(await text(page, '#credit-note'), /Conheça o site$/);
      if (link) {
        await page.click('#credit-note a');
        assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://vozelle.test/sobre' }]);
        assert.equal(new URL(page.url()).pathname, url);
      }
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      await page.close();
    }
  });
});

// The permissions pane of the settings page in Chromium: rows, badge, polling and the grant.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  PERMISSIONS, calls, nav, openSettings, permissionView, setReply, useBrowser,
} from './settings-host.mjs';

useBrowser();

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

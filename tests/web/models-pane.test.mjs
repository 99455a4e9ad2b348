// The models pane of the settings page in Chromium: rows, time here, downloads and their notes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  CATALOGUE, absent, calls, fire, logLines, nav, openSettings, present, release, setReply, useBrowser,
} from './settings-host.mjs';

useBrowser();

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

// The recording handlers of the settings page in Chromium: events in, beeps and the WAV out.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { levels, startBrowser, stopBrowser, withPage } from './audio-page.mjs';

before(startBrowser);
after(stopBrowser);

describe('recording handlers', () => {
  async function install(page, config) {
    await page.evaluate(async (c) => {
      window.__config = c;
      window.__pageLog = [];
      await window.__installRecording({ api: window.api, getConfig: () => window.__config,
        log: (line, type) => window.__pageLog.push(type ? [line, type] : [line]) });
    }, config);
  }
  const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
  const sent = (page) => page.evaluate(() => window.__host.calls.filter((c) => c.command === 'transcribe_audio_command')
    .map((c) => ({ bytes: c.bytes.length, mode: c.options.headers.mode })));
  const pageLog = (page) => page.evaluate(() => window.__pageLog);

  test('start, blocks and stop send the take as the raw body with the mode of the stop', async () => {
    await withPage(48000, async (page) => {
      await install(page, { sounds: false });
      await page.evaluate(() => window.__audio.warmUpMicrophone(null));
      await fire(page, 'start-recording', { mode: 'translate' });
      await page.evaluate(() => window.__feed(0.5, 3));
      await fire(page, 'stop-recording', { mode: 'translate' });
      assert.deepEqual(await sent(page), [{ bytes: 44 + 2 * 4096, mode: 'translate' }]);
      await fire(page, 'start-recording', {});
      await page.evaluate(() => window.__feed(0.5, 3));
      await fire(page, 'stop-recording', {});
      assert.deepEqual((await sent(page))[1], { bytes: 44 + 2 * 4096, mode: 'transcribe' });
      assert.deepEqual(await pageLog(page), [['recording started (translate)'], ['recording started (transcribe)']]);
      // The WAV reaches the command byte for byte: the header and a sample of 0.5.
      const head = await page.evaluate(() => window.__host.calls.find((c) => c.command === 'transcribe_audio_command')
        .bytes.slice(0, 46));
      assert.deepEqual(head.slice(0, 4), [82, 73, 70, 70]);
      assert.deepEqual(head.slice(44, 46), [0xff, 0x3f]);
    });
  });

  test('a stop without blocks, and a cancel followed by a stop, send an empty body', async () => {
    await withPage(48000, async (page) => {
      await install(page, { sounds: false });
      await page.evaluate(() => window.__audio.warmUpMicrophone(null));
      await fire(page, 'start-recording', { mode: 'test' });
      await fire(page, 'stop-recording', { mode: 'test' });
      await fire(page, 'start-recording', { mode: 'transcribe' });
      await page.evaluate(() => window.__feed(0.5, 3));
      await fire(page, 'cancel-recording', {});
      await fire(page, 'stop-recording', { mode: 'translate' });
      assert.deepEqual(await sent(page), [{ bytes: 0, mode: 'test' }, { bytes: 0, mode: 'translate' }]);
      assert.ok((await pageLog(page)).some((l) => l[0] === 'recording cancelled'));
    });
  });

  test('a stop that arrives while the start still waits for the microphone sends nothing recorded', async () => {
    await withPage(48000, async (page) => {
      await install(page, { sounds: false });
      await page.evaluate(() => window.__holdMicrophone());
      const start = fire(page, 'start-recording', { mode: 'transcribe' });
      await page.waitForFunction(() => window.__gum.calls.length === 1);
      await fire(page, 'stop-recording', { mode: 'transcribe' });
      await page.evaluate(() => window.__releaseMicrophone());
      await start;
      await page.evaluate(() => window.__feed(0.5, 4));
      assert.deepEqual(await sent(page), [{ bytes: 0, mode: 'transcribe' }]);
      assert.deepEqual(await levels(page), []);
    });
  });

  test('a refused send is logged as an error', async () => {
    await withPage(48000, async (page) => {
      await install(page, { sounds: false });
      await page.evaluate(() => window.__host.failing.add('transcribe_audio_command'));
      await fire(page, 'stop-recording', { mode: 'transcribe' });
      assert.deepEqual((await pageLog(page)).filter((l) => l[1] === 'error'), [['transcription: command failed', 'error']]);
    });
  });

  test('beeps: 880, 660 and 440 Hz from one context of their own; none, and no context, with sounds off', async () => {
    await withPage(0, async (page) => {
      await install(page, { sounds: false });
      await page.evaluate(() => window.__audio.warmUpMicrophone(null));
      const capture = await page.evaluate(() => window.__contexts.length);
      for (const e of ['start-recording', 'stop-recording', 'start-recording', 'cancel-recording']) {
        await fire(page, e, { mode: 'transcribe' });
      }
      assert.deepEqual(await page.evaluate(() => [window.__beeps, window.__contexts.length]), [[], capture]);
      // Until the page has its settings there is no beep either.
      await page.evaluate(() => { window.__config = undefined; });
      await fire(page, 'start-recording', {});
      await page.evaluate(() => { window.__config = { sounds: true }; });
      for (const e of ['stop-recording', 'start-recording', 'cancel-recording', 'start-recording', 'stop-recording']) {
        await fire(page, e, { mode: 'transcribe' });
      }
      assert.deepEqual(await page.evaluate(() => window.__beeps), [660, 880, 440, 880, 660]);
      assert.deepEqual(await page.evaluate(() => [window.__contexts.length, window.__openContexts()]),
        [capture + 1, 2]);
    });
  });
});

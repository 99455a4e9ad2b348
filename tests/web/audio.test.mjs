// The audio module in Chromium: warm-ups, blocks and levels, takes and their WAV.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { gumCalls, levels, logs, startBrowser, stopBrowser, withPage } from './audio-page.mjs';

before(startBrowser);
after(stopBrowser);

describe('warm-up', () => {
  test('the system default asks for no device, a chosen device for it as ideal', async () => {
    await withPage(0, async (page) => {
      const results = await page.evaluate(async () => {
        const a = window.__audio;
        const out = [];
        for (const d of [undefined, null, '', 'default']) {
          out.push(await a.warmUpMicrophone(d));
        }
        out.push(await a.warmUpMicrophone('some-device'));
        return out;
      });
      assert.deepEqual(results, [true, true, true, true, true]);
      const processing = { echoCancellation: false, noiseSuppression: true, autoGainControl: true, channelCount: 1 };
      // The four spellings of the default share one stream; the device gets a stream of its own.
      assert.deepEqual(await gumCalls(page), [
        { audio: processing },
        { audio: { ...processing, deviceId: { ideal: 'some-device' } } },
      ]);
      const lines = (await logs(page)).map((l) => l[0]);
      assert.match(lines[0], /^🔥 Microfone pré-aquecido: .+ \(Default do Sistema\)$/);
      assert.match(lines[1], /^🔍 Track state: enabled=true muted=(true|false) readyState=live$/);
      assert.ok(lines.some((l) => /^🔍 Track settings: sampleRate=\S+ channels=\S+$/.test(l)), lines.join('\n'));
      assert.ok(lines.some((l) => /^🔍 AudioContext sampleRate=\d+$/.test(l)), lines.join('\n'));
      const ready = lines.filter((l) => l === '✅ Microfone pronto para gravação instantânea!');
      assert.equal(ready.length, 2);
      // The ideal device is only a wish: the fake device stands in and the label has no suffix.
      const warmed = lines.filter((l) => l.startsWith('🔥'));
      assert.equal(warmed.length, 2);
      assert.doesNotMatch(warmed[1], /Default do Sistema/);
      assert.deepEqual(await page.evaluate(() => [window.__openContexts(), window.__liveTracks()]), [1, 1]);
    });
  });

  test('a healthy stream is reused; a new preference replaces it on the next warm-up only', async () => {
    await withPage(0, async (page) => {
      const steps = await page.evaluate(async () => {
        const a = window.__audio;
        const count = () => window.__gum.calls.length;
        const out = [];
        out.push([await a.warmUpMicrophone('first'), count()]);
        out.push([await a.warmUpMicrophone('first'), count()]);
        a.setPreferredDevice('second');
        out.push([window.__openContexts(), count()]);
        out.push([await a.warmUpMicrophone('second'), count()]);
        // Starting a take with a healthy stream acquires nothing.
        out.push([await a.startAudioRecording(), count()]);
        a.cancelAudioRecording();
        return out;
      });
      assert.deepEqual(steps, [[true, 1], [true, 1], [1, 1], [true, 2], [true, 2]]);
      assert.equal((await gumCalls(page))[1].audio.deviceId.ideal, 'second');
      // The first stream's track was stopped and its context closed: one of each is left.
      assert.deepEqual(await page.evaluate(() => [window.__contexts.length, window.__openContexts(),
        window.__liveTracks()]), [2, 1, 1]);
    });
  });

  test('overlapping warm-ups run one at a time and leave exactly one graph', async () => {
    await withPage(0, async (page) => {
      const results = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone('a');
        a.setPreferredDevice('c');
        const all = [a.warmUpMicrophone('b'), a.warmUpMicrophone('c'), a.warmUpMicrophone('c')];
        navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
        window.__endTrack();
        all.push(a.warmUpMicrophone(null));
        return Promise.all(all);
      });
      assert.deepEqual(results, [true, true, true, true]);
      const state = await page.evaluate(() => ({ max: window.__gum.maxInFlight, open: window.__openContexts(),
        live: window.__liveTracks() }));
      assert.deepEqual(state, { max: 1, open: 1, live: 1 });
      // a, b, c (the second c, the device change and the ended track reuse it), then the default.
      assert.deepEqual((await gumCalls(page)).map((c) => c.audio.deviceId?.ideal ?? null), ['a', 'b', 'c', null]);
    });
  });

  test('a refused microphone gives false and an error line, and a take then records nothing', async () => {
    await withPage(0, async (page) => {
      const out = await page.evaluate(async () => {
        window.__gum.fail = 'NotAllowedError';
        const a = window.__audio;
        return [await a.warmUpMicrophone(null), await a.startAudioRecording(), await a.stopAudioRecording()];
      });
      assert.deepEqual(out, [false, false, null]);
      assert.deepEqual((await logs(page)).filter((l) => l[1] === 'error'),
        [['❌ Falha ao acessar microfone: NotAllowedError', 'error'], ['❌ Falha ao acessar microfone: NotAllowedError', 'error']]);
      assert.ok((await logs(page)).some((l) => l[0] === '🔁 Stream não pronto, reaquecendo microfone...'));
      assert.deepEqual(await page.evaluate(() => [window.__openContexts(), window.__liveTracks()]), [0, 0]);
    });
  });

  test('the system ending the track warms up again with the remembered preference', async () => {
    await withPage(0, async (page) => {
      await page.evaluate(() => window.__audio.warmUpMicrophone('mine'));
      await page.evaluate(() => window.__endTrack());
      await page.waitForFunction(() => window.__gum.calls.length === 2 && window.__liveTracks() === 1);
      assert.ok((await logs(page)).some((l) => l[0] === '⚠️ Stream do microfone encerrado pelo sistema. Reaquecendo...'));
      assert.equal((await gumCalls(page))[1].audio.deviceId.ideal, 'mine');
      assert.deepEqual(await page.evaluate(async () => [await window.__audio.warmUpMicrophone('mine'),
        window.__gum.calls.length, window.__openContexts()]), [true, 2, 1]);
    });
  });

  test('a device change re-warms only a module that has a stream, and only when needed', async () => {
    await withPage(0, async (page) => {
      const change = () => page.evaluate(async () => {
        navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
        await window.__audio.warmUpMicrophone(undefined).then(() => null, () => null);
      });
      const CHANGE_LINE = '🔌 Dispositivo de áudio mudou. Reaquecendo microfone...';
      await page.evaluate(() => window.__audio.setPreferredDevice('x'));
      // No stream yet: nothing happens, not even the line. (The probe warm-up above acquires.)
      await page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
      assert.equal((await logs(page)).filter((l) => l[0] === CHANGE_LINE).length, 0);
      assert.equal((await gumCalls(page)).length, 0);
      await page.evaluate(() => window.__audio.warmUpMicrophone('x'));
      // Healthy for the same preference: the line, but no new acquisition.
      await page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
      await page.evaluate(() => window.__audio.warmUpMicrophone('x'));
      assert.equal((await gumCalls(page)).length, 1);
      assert.equal((await logs(page)).filter((l) => l[0] === CHANGE_LINE).length, 1);
      // A preference changed meanwhile is picked up by the device change.
      await page.evaluate(() => window.__audio.setPreferredDevice('y'));
      await change();
      const calls = await gumCalls(page);
      assert.equal(calls[1].audio.deviceId.ideal, 'y');
    });
  });

  test('the microphone list holds the inputs only; an unnamed one is named from its id', async () => {
    await withPage(0, async (page) => {
      await page.evaluate(() => window.__audio.warmUpMicrophone(null));
      const [mics, inputs] = await page.evaluate(async () => [await window.__audio.getAvailableMicrophones(),
        (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput')]);
      assert.ok(mics.length >= 1 && mics.length === inputs.length, JSON.stringify(mics));
      assert.deepEqual(mics.map((m) => Object.keys(m)), mics.map(() => ['deviceId', 'label']));
      assert.ok(mics.some((m) => m.label === 'Fake Default Audio Input'), JSON.stringify(mics));
      const unnamed = await page.evaluate(async () => {
        navigator.mediaDevices.enumerateDevices = async () => [
          { kind: 'audioinput', deviceId: '0123456789abcdef', label: '' },
          { kind: 'videoinput', deviceId: 'cam', label: 'Camera' },
          { kind: 'audiooutput', deviceId: 'spk', label: 'Speakers' },
        ];
        return window.__audio.getAvailableMicrophones();
      });
      assert.deepEqual(unnamed, [{ deviceId: '0123456789abcdef', label: 'Microfone 01234567' }]);
    });
  });
});

describe('blocks, levels and the silent microphone', () => {
  const SILENT_LINE = ['⚠️ Microfone selecionado não está captando áudio. Verifique o volume de entrada nas ' +
    'configurações de som do sistema.', 'error'];
  const silentLines = async (page) => (await logs(page)).filter((l) => l[0] === SILENT_LINE[0]);

  test('fifty all-zero blocks log the silent-microphone error once: not at 49, not again at 51', async () => {
    await withPage(48000, async (page) => {
      await page.evaluate(() => window.__audio.warmUpMicrophone(null));
      await page.evaluate(() => window.__feed(0, 49));
      assert.deepEqual(await silentLines(page), []);
      await page.evaluate(() => window.__feed(0, 1));
      assert.deepEqual(await silentLines(page), [SILENT_LINE]);
      await page.evaluate(() => window.__feed(0, 30));
      assert.deepEqual(await silentLines(page), [SILENT_LINE]);
      // A new graph counts afresh; a block with one tiny sample ends the check for good.
      await page.evaluate(() => window.__audio.warmUpMicrophone('other'));
      await page.evaluate(() => { window.__feed(0, 10); window.__feed('tiny'); window.__feed(0, 60); });
      assert.deepEqual(await silentLines(page), [SILENT_LINE]);
    });
  });

  test('levels reach the monitor; the native side hears only while recording, with -1 for zero blocks', async () => {
    await withPage(48000, async (page) => {
      const seen = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone(null);
        const monitor = [];
        a.setLevelMonitor((v) => monitor.push(v));
        window.__feed('square');
        window.__feed(0.1);
        window.__feed(0);
        window.__feed('tiny');
        a.setLevelMonitor(null);
        window.__feed(0.1);
        return monitor;
      });
      assert.deepEqual(seen.slice(0, 3).map((v) => +v.toFixed(6)), [1, 0.5, 0]);
      assert.ok(seen[3] > 0 && seen[3] < 0.001);
      assert.equal(seen.length, 4);
      assert.deepEqual(await levels(page), []);
      await page.evaluate(async () => {
        await window.__audio.startAudioRecording();
        for (const kind of ['square', 0.1, 0, 'tiny']) window.__feed(kind);
        await new Promise((r) => setTimeout(r, 0));
      });
      const sent = await levels(page);
      assert.deepEqual(sent.slice(0, 3).map((v) => +v.toFixed(6)), [1, 0.5, -1]);
      assert.ok(sent[3] > 0, 'one sample of 0.000001 is not digital silence');
      assert.equal(sent.length, 4);
    });
  });

  test('blocks of a torn-down graph are dropped', async () => {
    await withPage(48000, async (page) => {
      const out = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone('one');
        await a.warmUpMicrophone('two');
        await a.startAudioRecording();
        window.__feed(0.5, 3, 0);
        window.__feed(0.5, 1, 1);
        await new Promise((r) => setTimeout(r, 0));
        return [window.__processors.length, (await a.stopAudioRecording()).byteLength];
      });
      // Only the current graph's one block is in the take: 4096 samples at 48 kHz give 1365.
      assert.deepEqual(out, [2, 44 + 2 * 1365]);
      assert.deepEqual(await levels(page), [1]);
    });
  });
});

describe('a take', () => {
  // [context rate, blocks, samples in the WAV]
  const RATES = [
    [48000, 12, 16384],
    [44100, 11, Math.round((11 * 4096) / (44100 / 16000))],
    [16000, 3, 3 * 4096],
    [8000, 2, 4 * 4096],
  ];
  for (const [rate, blocks, samples] of RATES) {
    test(`${blocks} blocks at ${rate} Hz become a ${samples}-sample WAV at 16 kHz`, async () => {
      await withPage(rate, async (page) => {
        const info = await page.evaluate(async (n) => {
          const a = window.__audio;
          await a.warmUpMicrophone(null);
          window.__feed(0.25, 2);
          await a.startAudioRecording();
          window.__feed(0.5, n);
          const wav = await a.stopAudioRecording();
          window.__feed(0.25, 2);
          return window.__takeInfo(wav);
        }, blocks);
        assert.deepEqual(info, { bytes: 44 + 2 * samples, riff: 36 + 2 * samples, rate: 16000, data: 2 * samples,
          first: 16383 });
        const lines = (await logs(page)).map((l) => l[0]);
        assert.ok(lines.includes('📊 Volume Médio: 0.5000'), lines.join('\n'));
        assert.ok(!lines.includes('⚠️ Áudio praticamente em silêncio absoluto.'));
      });
    });
  }

  test('a silent take is still encoded, with a warning line', async () => {
    await withPage(48000, async (page) => {
      const bytes = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone(null);
        await a.startAudioRecording();
        window.__feed(0.0005, 3);
        return (await a.stopAudioRecording()).byteLength;
      });
      assert.equal(bytes, 44 + 2 * Math.round((3 * 4096) / 3));
      const lines = (await logs(page)).map((l) => l[0]);
      assert.ok(lines.includes('📊 Volume Médio: 0.0005'));
      assert.ok(lines.includes('⚠️ Áudio praticamente em silêncio absoluto.'));
    });
  });

  test('no block gives no WAV; a cancel drops the take', async () => {
    await withPage(48000, async (page) => {
      const out = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone(null);
        const empty = [await a.startAudioRecording(), await a.stopAudioRecording()];
        await a.startAudioRecording();
        window.__feed(0.5, 4);
        a.cancelAudioRecording();
        window.__feed(0.5, 4);
        return [...empty, await a.stopAudioRecording()];
      });
      assert.deepEqual(out, [true, null, null]);
    });
  });

  test('a stop or a cancel during a slow warm-up leaves nothing recording', async () => {
    for (const end of ['stop', 'cancel']) {
      await withPage(48000, async (page) => {
        const out = await page.evaluate(async (how) => {
          const a = window.__audio;
          window.__holdMicrophone();
          const started = a.startAudioRecording();
          const stopped = how === 'stop' ? await a.stopAudioRecording() : a.cancelAudioRecording();
          window.__releaseMicrophone();
          const result = [await started, stopped ?? null];
          // The stream did come up, warm for the next take, but nothing is kept or sent.
          window.__feed(0.5, 5);
          await new Promise((r) => setTimeout(r, 0));
          result.push(await a.stopAudioRecording(), window.__host.calls.length, window.__openContexts());
          return result;
        }, end);
        assert.deepEqual(out, [false, null, null, 0, 1], end);
      });
    }
  });

  test('a newer start wins over one still waiting for the microphone', async () => {
    await withPage(48000, async (page) => {
      const out = await page.evaluate(async () => {
        const a = window.__audio;
        window.__holdMicrophone();
        const first = a.startAudioRecording();
        await a.stopAudioRecording();
        const second = a.startAudioRecording();
        window.__releaseMicrophone();
        const started = [await first, await second];
        window.__feed(0.5, 3);
        return [...started, (await a.stopAudioRecording()).byteLength, window.__gum.calls.length];
      });
      assert.deepEqual(out, [false, true, 44 + 2 * 4096, 1]);
    });
  });

  test('another microphone chosen during a take waits for its end, so the take is kept', async () => {
    await withPage(48000, async (page) => {
      const out = await page.evaluate(async () => {
        const a = window.__audio;
        await a.warmUpMicrophone('old');
        await a.startAudioRecording();
        window.__feed(0.5, 2);
        a.setPreferredDevice('new');
        let changed = null;
        const warm = a.warmUpMicrophone('new').then((ok) => { changed = ok; });
        navigator.mediaDevices.dispatchEvent(new Event('devicechange'));
        await new Promise((r) => setTimeout(r, 50));
        const during = [changed, window.__gum.calls.length];
        window.__feed(0.5, 1);
        const wav = await a.stopAudioRecording();
        await warm;
        return [...during, wav.byteLength, changed, window.__gum.calls.map((c) => c.audio.deviceId.ideal),
          window.__openContexts()];
      });
      assert.deepEqual(out, [null, 1, 44 + 2 * 4096, true, ['old', 'new'], 1]);
    });
  });
});

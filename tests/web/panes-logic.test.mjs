// The pure parts of the models, permissions, system and onboarding views, without a browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  MODEL_SIZE, downloadEndNote, latencyByModel, modelRows, progressView,
} from '../../web/renderer/models.js';
import {
  POLL_EVERY_MS, POLL_LIMIT_MS, createPermissionPolling, httpsUrl, permissionRows, permissionSummary, updateLine,
} from '../../web/renderer/system.js';
import {
  shortcutSentence, shortcutTryOutcome, stepLabel, voiceTestFailure, voiceTestOutcome,
} from '../../web/renderer/onboarding.js';

const CATALOGUE = ['tiny', 'base', 'small', 'medium', 'large-v3-turbo'];
const absent = (name) => ({ name, exists: false, size: 0, path: `/m/ggml-${name}.bin` });
const present = (name, size) => ({ name, exists: true, size, path: `/m/ggml-${name}.bin` });
const entry = (model, latencyMs, kind = 'local') => ({ at: 0, text: 'x', original: '', kind, words: 1, audioSecs: 1, latencyMs, model });

describe('model rows', () => {
  const rows = (models, opts = {}) => modelRows(models, { model: 'base', history: [], downloading: null, ...opts });

  test('absent files show the expected sizes of the catalogue', () => {
    assert.deepEqual(rows(CATALOGUE.map(absent)).map((r) => r.size), ['78 MB', '148 MB', '488 MB', '1,5 GB', '1,6 GB']);
  });

  test('present files show their size on disk, around the GB boundary', () => {
    const CASES = [[1_600_000_000, '1,6 GB'], [999_999_999, '1000 MB'], [1_000_000_000, '1,0 GB'], [499_999, '0 MB']];
    for (const [size, text] of CASES) assert.equal(rows([present('small', size)])[0].size, text, String(size));
  });

  test('an unknown absent model reads 0 MB, also for inherited property names', () => {
    assert.deepEqual(rows([absent('huge'), absent('constructor')]).map((r) => r.size), ['0 MB', '0 MB']);
  });

  test('the notes under the names', () => {
    assert.deepEqual(rows(CATALOGUE.map(absent)).map((r) => r.note), ['rascunho rápido', '', '', '', 'o mais preciso']);
  });

  test('time here is the mean latency of text-bearing entries per model', () => {
    const history = [
      entry('small', 1000), entry('small', 2000), entry('small', 60_000, 'nothing'),
      entry('tiny', 1234, 'refined'), entry('', 9000), entry('medium', 500, 'nothing'),
    ];
    const got = rows(['tiny', 'small', 'medium', 'base'].map(absent), { history }).map((r) => r.time);
    assert.deepEqual(got, ['1,2s', '1,5s', '—', '—']);
    assert.deepEqual([...latencyByModel(history)], [['small', 1500], ['tiny', 1234]]);
  });

  test('actions in their order of precedence', () => {
    const models = [present('tiny', 1), absent('base'), present('small', 1), absent('medium'), absent('large-v3-turbo')];
    // [model in use, downloading, actions, disabled]
    const CASES = [
      ['base', null, ['use', 'in-use', 'use', 'download', 'download'], [false, false, false, false, false]],
      ['base', 'medium', ['use', 'in-use', 'use', 'cancel', 'download'], [false, false, false, false, true]],
      // the model in use wins over its own download
      ['medium', 'medium', ['use', 'download', 'use', 'in-use', 'download'], [false, true, false, false, true]],
      ['tiny', null, ['in-use', 'download', 'use', 'download', 'download'], [false, false, false, false, false]],
    ];
    for (const [model, downloading, actions, disabled] of CASES) {
      const got = modelRows(models, { model, history: [], downloading });
      assert.deepEqual(got.map((r) => r.action), actions, `${model}/${downloading}`);
      assert.deepEqual(got.map((r) => r.disabled), disabled, `${model}/${downloading}`);
    }
  });

  test('a model in use whose file is missing keeps its expected size', () => {
    const [row] = modelRows([absent('medium')], { model: 'medium', history: [], downloading: null });
    assert.deepEqual([row.action, row.size], ['in-use', '1,5 GB']);
  });

  test('a failed list gives no rows', () => {
    assert.deepEqual(rows(null), []);
  });
});

describe('download progress and notes', () => {
  test('progress 37.6 of base', () => {
    assert.deepEqual(progressView({ model: 'base', progress: 37.6, downloaded: 55_629_751, total: MODEL_SIZE.base }),
      { width: '37.6%', note: 'Baixando base · 38% de 148 MB' });
  });

  test('the bar stays inside its track', () => {
    const CASES = [[100, '100%'], [130.2, '100%'], [-3, '0%'], [0, '0%'], [Number.NaN, '0%']];
    for (const [progress, width] of CASES) assert.equal(progressView({ model: 'x', progress, total: 1 }).width, width);
  });

  test('the end note of each outcome', () => {
    const CASES = [
      [{ ok: true }, 'small baixado. Clique em "Usar" para trocar.'],
      [{ ok: false, error: 'Download cancelled' }, 'Download cancelado.'],
      [{ ok: false, error: new Error('request cancelled by user') }, 'Download cancelado.'],
      [{ ok: false, error: 'HTTP 404' }, 'Falha ao baixar: HTTP 404'],
      [{ ok: false, error: 'Cancelled' }, 'Falha ao baixar: Cancelled'],
    ];
    for (const [outcome, note] of CASES) assert.equal(downloadEndNote('small', outcome), note);
  });
});

describe('permission rows', () => {
  test('the microphone row of each status', () => {
    const CASES = [
      ['granted', 'LIBERADO', 'ok', 'O app consegue te ouvir.', 0],
      ['denied', 'BLOQUEADO', 'missing', 'Libere o app na lista de microfone do sistema.', 1],
      ['unknown', 'LIVRE', 'ok', 'O sistema não controla o microfone por app.', 0],
      ['prompt', '—', 'ok', '', 0],
      ['toString', '—', 'ok', '', 0],
      [undefined, '—', 'ok', '', 0],
    ];
    for (const [microphone, word, look, detail, missing] of CASES) {
      const rows = permissionRows({ platform: 'windows', microphone, allGranted: microphone !== 'denied' });
      assert.deepEqual(rows.map((r) => r.title), ['Microfone', 'Colagem automática']);
      assert.deepEqual({ word: rows[0].word, look: rows[0].look, detail: rows[0].detail }, { word, look, detail }, String(microphone));
      assert.deepEqual({ word: rows[1].word, look: rows[1].look }, { word: 'LIBERADO', look: 'ok' });
      assert.equal(permissionSummary(rows).missing, missing);
    }
  });

  test('title and sub-line follow the missing count', () => {
    assert.deepEqual(permissionSummary(permissionRows({ microphone: 'denied' })), {
      missing: 1, title: 'Falta uma.',
      subline: 'Sem elas o app não te ouve ou o texto fica só na área de transferência.',
    });
    assert.deepEqual(permissionSummary(permissionRows({ microphone: 'granted' })), {
      missing: 0, title: 'Tudo liberado.', subline: 'O app ouve e cola sem pedir nada.',
    });
  });
});

// Timers and a clock the test moves by hand; a tick's refresh settles before the next tick.
function fakeTimers() {
  let t = 0;
  const intervals = new Map();
  let next = 1;
  return {
    now: () => t,
    setInterval: (fn, every) => {
      intervals.set(next, { fn, every, due: t + every });
      return next++;
    },
    clearInterval: (id) => intervals.delete(id),
    live: () => intervals.size,
    async advance(ms) {
      const end = t + ms;
      for (;;) {
        const due = [...intervals].filter(([, v]) => v.due <= end).sort((a, b) => a[1].due - b[1].due)[0];
        if (!due) break;
        const [, v] = due;
        t = v.due;
        v.due += v.every;
        await v.fn();
      }
      t = end;
    },
  };
}

describe('permission polling', () => {
  function setup({ missing = 1, visible = true } = {}) {
    const timers = fakeTimers();
    const state = { missing, visible, refreshes: 0, trays: 0 };
    const polling = createPermissionPolling({
      refresh: async () => {
        state.refreshes += 1;
        return state.missing;
      },
      isVisible: () => state.visible,
      refreshTray: () => {
        state.trays += 1;
      },
      timers,
      now: timers.now,
    });
    return { timers, state, polling };
  }

  test('still missing and in sight: ends after the 120 s limit with one refresh_tray', async () => {
    const { timers, state, polling } = setup();
    polling.start();
    assert.equal(state.refreshes, 1);
    await timers.advance(POLL_LIMIT_MS);
    assert.equal(polling.running(), true);
    assert.equal(state.trays, 0);
    await timers.advance(POLL_EVERY_MS);
    assert.equal(polling.running(), false);
    assert.equal(state.trays, 1);
    assert.equal(state.refreshes, 1 + 121);
    await timers.advance(10 * POLL_EVERY_MS);
    assert.deepEqual([state.trays, timers.live()], [1, 0]);
  });

  test('out of sight: the next tick ends it', async () => {
    const { timers, state, polling } = setup();
    polling.start();
    await timers.advance(3 * POLL_EVERY_MS);
    state.visible = false;
    await timers.advance(POLL_EVERY_MS);
    assert.deepEqual([polling.running(), state.trays, state.refreshes], [false, 1, 5]);
  });

  test('granted meanwhile: the tick that sees it ends it', async () => {
    const { timers, state, polling } = setup();
    polling.start();
    await timers.advance(POLL_EVERY_MS);
    state.missing = 0;
    await timers.advance(POLL_EVERY_MS);
    assert.deepEqual([polling.running(), state.trays], [false, 1]);
  });

  test('a new start replaces the running period and renews the deadline', async () => {
    const { timers, state, polling } = setup();
    polling.start();
    await timers.advance(100_000);
    polling.start();
    assert.equal(timers.live(), 1);
    await timers.advance(100_000);
    assert.deepEqual([polling.running(), state.trays], [true, 0]);
    await timers.advance(21_000);
    assert.deepEqual([polling.running(), state.trays], [false, 1]);
  });
});

describe('update line', () => {
  const at = new Date(2026, 4, 3, 9, 5, 30).getTime();
  const status = (s) => ({ current: '1.33.1', latest: null, url: null, newer: false, ready: false, error: null, ...s });

  test('the first matching rule of the four outcomes', () => {
    const CASES = [
      [{ ready: true, newer: true, latest: '1.34.0', url: 'https://x.test/a' },
        { text: 'Versão 1.34.0 baixada · ', link: { text: 'reiniciar e atualizar', install: true }, error: false }],
      [{ newer: true, latest: '1.34.0', url: 'https://x.test/r/1.34.0', error: 'signature mismatch' },
        { text: 'Versão 1.34.0 disponível · ', link: { text: 'baixar', href: 'https://x.test/r/1.34.0' }, error: false }],
      [{ error: 'connection refused' }, { text: 'Não foi possível verificar: connection refused', link: null, error: true }],
      [{}, { text: 'Você está na mais recente · verificado às 09:05', link: null, error: false }],
    ];
    for (const [s, view] of CASES) assert.deepEqual(updateLine(status(s), at), view, JSON.stringify(s));
  });

  test('a newer version with an address that is not https gets no link', () => {
    for (const url of ['http://x.test/a', 'javascript:alert(1)', 'file:///etc/passwd', '', null, 42, 'not a url']) {
      assert.deepEqual(updateLine(status({ newer: true, latest: '2.0', url }), at),
        { text: 'Versão 2.0 disponível', link: null, error: false }, String(url));
    }
    assert.equal(httpsUrl('HTTPS://X.test/a b'), 'https://x.test/a%20b');
  });
});

describe('onboarding texts', () => {
  test('step label', () => {
    assert.deepEqual([1, 2, 3].map(stepLabel), ['1 de 3', '2 de 3', '3 de 3']);
  });

  test('step 3 sentence for hold and toggle', () => {
    assert.deepEqual(shortcutSentence('hold'),
      { before: 'Segure ', after: ' com o cursor no campo abaixo e fale. Solte para colar.' });
    for (const mode of ['toggle', undefined, 'other']) {
      assert.deepEqual(shortcutSentence(mode),
        { before: 'Toque ', after: ' com o cursor no campo abaixo e fale. Toque de novo para colar.' });
    }
  });

  test('voice test and shortcut try outcomes', () => {
    const silence = 'Nada ouvido. Confira se o microfone certo está escolhido e fale mais perto.';
    const retry = 'Nada ouvido. Tente de novo, falando enquanto segura o atalho.';
    // [reply or event payload, voice test, shortcut try]
    const CASES = [
      [{ text: 'bom dia', mode: 'test' }, { look: 'normal', text: '"bom dia"' }, { look: 'normal', text: 'Colado. Está tudo pronto.' }],
      [{ text: 'bom dia', isNoise: false }, { look: 'normal', text: '"bom dia"' }, { look: 'normal', text: 'Colado. Está tudo pronto.' }],
      [{ text: '', isNoise: true }, { look: 'error', text: silence }, { look: 'muted', text: retry }],
      [{ text: '[música]', isNoise: true }, { look: 'error', text: silence }, { look: 'muted', text: retry }],
      [{ text: '', error: 'A transcrição falhou' }, { look: 'error', text: silence }, { look: 'muted', text: retry }],
      [null, { look: 'error', text: silence }, { look: 'muted', text: retry }],
    ];
    for (const [payload, test3, try3] of CASES) {
      assert.deepEqual(voiceTestOutcome(payload), test3, JSON.stringify(payload));
      assert.deepEqual(shortcutTryOutcome(payload), try3, JSON.stringify(payload));
    }
    assert.deepEqual(voiceTestFailure('Modelo base não encontrado'),
      { look: 'error', text: 'A transcrição falhou: Modelo base não encontrado' });
  });
});

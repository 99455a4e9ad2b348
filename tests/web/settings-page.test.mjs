// The settings page in Chromium: start-up, navigation, the setting controls, the home pane, the
// glossary, the AI pane, outside texts, microphones and meters (fakes in settings-fakes.mjs).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  DEFAULTS, calls, fire, idle, logs, openPage, pressedNav, releaseHeld, settings, startSettings, stopSettings, text,
  visiblePanes,
} from './settings-fakes.mjs';

before(startSettings);
after(stopSettings);

describe('start-up', () => {
  test('runs its steps in order, clears the capture flag and draws the shell', async () => {
    const page = await openPage({ devices: [{ deviceId: 'mic-1', label: 'USB' }] });
    try {
      const order = (await calls(page)).map((c) => c[0]).filter((c) => c !== 'log_message');
      assert.deepEqual(order, ['set_recording_hotkey', 'get_app_info', 'get_config', 'get_auto_launch',
        'check_permissions', 'set_microphones', 'get_history']);
      assert.deepEqual((await calls(page, 'set_recording_hotkey'))[0], ['set_recording_hotkey', { isRecording: false }]);
      assert.deepEqual(await page.evaluate(() => window.__audio.calls.map((c) => c[0])),
        ['setPreferredDevice', 'warmUpMicrophone', 'getAvailableMicrophones']);
      assert.deepEqual(await page.evaluate(() => window.__system), {
        version: '1.2.3', autoLaunch: false, permissions: { microphone: 'granted' }, polls: 0,
      });
      assert.equal(await text(page, '#nav-version'), 'v1.2.3');
      assert.deepEqual(await visiblePanes(page), ['inicio']);
      assert.deepEqual(await pressedNav(page), ['inicio']);
      assert.equal(await page.locator('[data-platform="macos"]').isVisible(), false);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.platform), 'linux');
      assert.deepEqual((await logs(page)).at(-1), '[info] settings window ready');
      assert.deepEqual(await page.evaluate(() => window.__native.violations), []);
      assert.equal(await page.evaluate(() => window.__onboarding.started), 0);
      assert.equal(await page.locator('nav').getAttribute('aria-label'), 'Seções');
      assert.equal(await page.title(), 'Vozelle');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
    } finally {
      await page.close();
    }
  });

  test('a denied microphone or a first run does not warm up; a first run starts the onboarding', async () => {
    // [config, permissions, warm-up expected, onboarding started]
    const CASES = [
      [{}, { microphone: 'denied' }, false, 0],
      [{ onboarded: false }, { microphone: 'granted' }, false, 1],
      [{ selectedMicrophone: 'mic-9' }, { microphone: 'unknown' }, true, 0],
    ];
    for (const [config, permissions, warm, started] of CASES) {
      const page = await openPage({ config, permissions });
      try {
        const audio = await page.evaluate(() => window.__audio.calls);
        assert.equal(audio.some((c) => c[0] === 'warmUpMicrophone'), warm, JSON.stringify(config));
        assert.deepEqual(audio[0], ['setPreferredDevice', config.selectedMicrophone ?? null]);
        if (warm) assert.deepEqual(audio.find((c) => c[0] === 'warmUpMicrophone'), ['warmUpMicrophone', 'mic-9']);
        assert.equal(await page.evaluate(() => window.__onboarding.started), started);
      } finally {
        await page.close();
      }
    }
  });

  test('a failed step stops the sequence with "init failed"; a missing set_microphones does not', async () => {
    const page = await openPage({ failing: ['check_permissions'] });
    try {
      const l = await logs(page);
      assert.equal(l.at(-1), '[error] init failed: check_permissions broke');
      assert.equal(l.includes('[info] settings window ready'), false);
      assert.deepEqual((await calls(page, 'get_history')), []);
    } finally {
      await page.close();
    }
    const second = await openPage({ failing: ['set_microphones'] });
    try {
      const l = await logs(second);
      assert.ok(l.includes('[error] set_microphones failed: set_microphones broke'), l.join('\n'));
      assert.equal(l.at(-1), '[info] settings window ready');
    } finally {
      await second.close();
    }
  });
});

describe('a pane module that cannot be loaded', () => {
  test('is logged, says so in its panes, and leaves the rest of the page working', async () => {
    const notes = (page) => page.evaluate(() => [...document.querySelectorAll('.pane-load-failed')].map((n) => [
      n.closest('[data-pane]').dataset.pane, n.textContent, getComputedStyle(n).color]));
    const PANE_NOTE = 'Esta seção não carregou. Feche e abra o app de novo.';
    const ONBOARDING_NOTE = 'A apresentação da primeira abertura não carregou. Feche e abra o app de novo.';
    const RED = 'rgb(224, 49, 49)';
    // [module, what is served for it, onboarded, log line begins with, notes shown]
    const CASES = [
      ['models.js', null, true, '[error] ./renderer/models.js: ', [['transcricao', PANE_NOTE, RED]]],
      ['system.js', 'throw new Error("boom");', true, '[error] ./renderer/system.js: boom',
        [['permissoes', PANE_NOTE, RED], ['sistema', PANE_NOTE, RED]]],
      ['onboarding.js', 'export function install() { throw new Error("no layer"); }', false,
        '[error] ./renderer/onboarding.js: no layer', [['inicio', ONBOARDING_NOTE, RED]]],
      // Nothing to tell once the onboarding is done; the log still has it.
      ['onboarding.js', 'export const install = ;', true, '[error] ./renderer/onboarding.js: ', []],
    ];
    for (const [name, body, onboarded, line, shown] of CASES) {
      const page = await openPage({ config: { onboarded }, modules: { [`/renderer/${name}`]: body } });
      try {
        const l = await logs(page);
        assert.ok(l.some((x) => x.startsWith(line)), `${name}: ${l.join('\n')}`);
        assert.equal(l.at(-1), '[info] settings window ready', name);
        assert.deepEqual(await notes(page), shown, name);
        // The note sits under the pane's header, and the other panes still work.
        for (const [pane] of shown) {
          assert.equal(await page.evaluate((p) => document.querySelector(`#pane-${p} .pane-head`).nextElementSibling
            .classList.contains('pane-load-failed'), pane), true, `${name} in ${pane}`);
        }
        assert.equal(await page.locator('#onboarding').isVisible(), false, name);
        await page.click('[data-nav="ia"]');
        await page.click('[data-switch="refinementEnabled"]');
        await idle(page);
        assert.deepEqual((await settings(page)).at(-1), { key: 'refinementEnabled', value: true }, name);
      } finally {
        await page.close();
      }
    }
  });
});

describe('navigation', () => {
  test('buttons and "navigate" show one pane; unknown or missing panes show "inicio"', async () => {
    const page = await openPage();
    try {
      for (const id of ['ditado', 'transcricao', 'glossario', 'ia', 'overlay', 'permissoes', 'sistema', 'inicio']) {
        await page.click(`[data-nav="${id}"]`);
        assert.deepEqual(await visiblePanes(page), [id]);
        assert.deepEqual(await pressedNav(page), [id]);
      }
      assert.equal(await page.evaluate(() => window.__system.polls), 1);
      // [payload, pane shown]
      const CASES = [[{ pane: 'ia' }, 'ia'], [{ pane: 'foo' }, 'inicio'], [{ pane: 'overlay' }, 'overlay'],
        [{}, 'inicio'], [{ pane: 'ditado' }, 'ditado'], [null, 'inicio'], [{ pane: 'constructor' }, 'inicio']];
      for (const [payload, want] of CASES) {
        await fire(page, 'navigate', payload);
        assert.deepEqual(await visiblePanes(page), [want], JSON.stringify(payload));
      }
      const before = (await calls(page, 'get_history')).length;
      await page.click('[data-nav="inicio"]');
      await idle(page);
      assert.equal((await calls(page, 'get_history')).length, before + 1, '"inicio" reloads the history');
    } finally {
      await page.close();
    }
  });

  test('models render at start-up, on their pane, on history while shown and on a model change', async () => {
    const page = await openPage();
    try {
      const renders = () => page.evaluate(() => window.__models.renders);
      assert.equal(await renders(), 1);
      await fire(page, 'history-changed', {});
      assert.equal(await renders(), 1, 'not while another pane is shown');
      await page.click('[data-nav="transcricao"]');
      assert.equal(await renders(), 2);
      await fire(page, 'history-changed', {});
      assert.equal(await renders(), 3);
      await fire(page, 'config-changed', { ...DEFAULTS });
      assert.equal(await renders(), 3, 'the same model');
      await fire(page, 'config-changed', { ...DEFAULTS, model: 'small' });
      assert.equal(await renders(), 4);
      const progress = { model: 'small', progress: 40, downloaded: 4, total: 10 };
      await fire(page, 'model-download-progress', progress);
      await fire(page, 'transcription', { text: 'oi', mode: 'test' });
      assert.deepEqual(await page.evaluate(() => window.__models.progress), [progress]);
      assert.deepEqual(await page.evaluate(() => window.__onboarding.transcriptions), [{ text: 'oi', mode: 'test' }]);
    } finally {
      await page.close();
    }
  });

  test('while the onboarding layer is shown, "navigate" changes nothing', async () => {
    const page = await openPage({ config: { onboarded: false } });
    try {
      await fire(page, 'navigate', { pane: 'ia' });
      assert.deepEqual(await visiblePanes(page), ['inicio']);
      assert.equal(await page.locator('#onboarding').isVisible(), true);
    } finally {
      await page.close();
    }
  });
});

describe('settings controls', () => {
  test('each control sends its key with the right JSON type and shows the reply', async () => {
    const page = await openPage({ config: { sounds: undefined } });
    try {
      // [pane, action, sent [key, value]]
      const CASES = [
        ['ditado', () => page.click('[data-switch="escCancels"]'), ['escCancels', false]],
        ['ditado', () => page.click('[data-switch="sounds"]'), ['sounds', true]],
        ['ditado', () => page.click('[data-segment="triggerMode"] [data-value="hold"]'), ['triggerMode', 'hold']],
        ['ditado', () => page.selectOption('select[data-select="language"]', 'auto'), ['language', 'auto']],
        ['ia', () => page.click('[data-switch="refinementEnabled"]'), ['refinementEnabled', true]],
        ['ia', () => page.click('[data-segment="refinementLevel"] [data-value="rewrite"]'), ['refinementLevel', 'rewrite']],
        ['ia', () => page.click('[data-switch="translateEnabled"]'), ['translateEnabled', true]],
        ['ia', () => page.selectOption('select[data-select="targetLanguage"]', 'ko'), ['targetLanguage', 'ko']],
        ['overlay', () => page.click('[data-pos="bottom-left"]'), ['overlayPosition', 'bottom-left']],
        ['overlay', () => page.click('[data-switch="overlayShowText"]'), ['overlayShowText', false]],
        ['overlay', () => page.click('[data-switch="overlayShowTimer"]'), ['overlayShowTimer', false]],
        ['sistema', () => page.click('[data-segment="historyDays"] [data-value="7"]'), ['historyDays', 7]],
        ['sistema', () => page.click('[data-segment="historyDays"] [data-value="0"]'), ['historyDays', 0]],
      ];
      for (const [pane, act, sent] of CASES) {
        await page.click(`[data-nav="${pane}"]`);
        const before = (await settings(page)).length;
        await act();
        await idle(page);
        const now = await settings(page);
        assert.deepEqual(now.slice(before), [{ key: sent[0], value: sent[1] }], sent[0]);
      }
      // The controls show what the native side now holds.
      const shown = await page.evaluate(() => ({
        escCancels: document.querySelector('[data-switch="escCancels"]').getAttribute('aria-checked'),
        sounds: document.querySelector('[data-switch="sounds"]').getAttribute('aria-checked'),
        trigger: document.querySelector('[data-segment="triggerMode"] [aria-pressed="true"]')?.dataset.value,
        language: document.querySelector('select[data-select="language"]').value,
        position: [...document.querySelectorAll('[data-pos][aria-pressed="true"]')].map((b) => b.dataset.pos),
        days: document.querySelector('[data-segment="historyDays"] [aria-pressed="true"]')?.dataset.value,
        preview: document.getElementById('preview-text').hidden,
      }));
      assert.deepEqual(shown, { escCancels: 'false', sounds: 'true', trigger: 'hold', language: 'auto',
        position: ['bottom-left'], days: '0', preview: true });
      assert.equal(await text(page, '#retention-note'), 'O histórico não é guardado: estas linhas somem quando o app fecha.');
    } finally {
      await page.close();
    }
  });

  test('a refused setting is logged and the controls go back to what get_config holds', async () => {
    const page = await openPage({ refuseKeys: ['language', 'triggerMode'] });
    try {
      await page.click('[data-nav="ditado"]');
      await page.selectOption('select[data-select="language"]', 'fr');
      await page.click('[data-segment="triggerMode"] [data-value="hold"]');
      await idle(page);
      assert.equal(await page.inputValue('select[data-select="language"]'), 'pt');
      assert.equal(await page.getAttribute('[data-segment="triggerMode"] [data-value="toggle"]', 'aria-pressed'), 'true');
      const l = await logs(page);
      assert.ok(l.includes('[error] setting language failed: invalid value for language'), l.join('\n'));
      assert.ok(l.includes('[error] setting triggerMode failed: invalid value for triggerMode'));
    } finally {
      await page.close();
    }
  });

  test('"config-changed" re-renders every view but not a focused field', async () => {
    const page = await openPage();
    try {
      await page.click('[data-nav="ia"]');
      await page.fill('#or-key', 'sk-or-typing');
      await fire(page, 'config-changed', { ...DEFAULTS, openrouterApiKey: 'from-tray', openrouterModel: 'x/y',
        refinementEnabled: true, overlayPosition: 'center' });
      assert.equal(await page.inputValue('#or-key'), 'sk-or-typing');
      assert.equal(await page.inputValue('#or-model'), 'x/y');
      assert.equal(await page.getAttribute('[data-switch="refinementEnabled"]', 'aria-checked'), 'true');
      assert.equal(await page.getAttribute('[data-pos="center"]', 'aria-pressed'), 'true');
      // Committing the edit saves the trimmed text.
      await page.fill('#or-key', '  sk-or-new  ');
      await page.press('#or-key', 'Enter');
      await idle(page);
      assert.deepEqual((await settings(page)).at(-1), { key: 'openrouterApiKey', value: 'sk-or-new' });
      await page.fill('#or-model', ' a/b ');
      await page.click('[data-nav="ia"]');
      await idle(page);
      assert.deepEqual((await settings(page)).at(-1), { key: 'openrouterModel', value: 'a/b' });
    } finally {
      await page.close();
    }
  });

  test('external links open through open_url and are not followed', async () => {
    const page = await openPage();
    try {
      await page.click('[data-nav="sistema"]');
      await page.click('a[data-external]');
      await idle(page);
      assert.deepEqual(await calls(page, 'open_url'), [['open_url', { url: 'https://example.com/page' }]]);
      assert.match(page.url(), /\/index\.html$/);
    } finally {
      await page.close();
    }
  });
});

describe('home pane', () => {
  const NOW = new Date(2026, 4, 10, 15, 0).getTime();
  const today = (h, m) => new Date(2026, 4, 10, h, m).getTime();
  const entry = (fields) => ({ text: 'x', original: '', kind: 'local', words: 2, audioSecs: 1, latencyMs: 1000,
    model: 'base', ...fields });

  test('figures, five rows, the "nothing" row and copy with "Copiado" for 1400 ms', async () => {
    const history = [
      entry({ at: today(14, 7), text: 'bom dia', original: 'bom dia', kind: 'refined', words: 2, latencyMs: 2100 }),
      entry({ at: today(14, 6), text: '', kind: 'nothing', words: 0, latencyMs: 5000 }),
      entry({ at: today(14, 5), text: 'hello', original: 'olá', kind: 'translated', words: 1, latencyMs: 1500 }),
      entry({ at: today(9, 5), text: 'três', words: 1, latencyMs: 600 }),
      entry({ at: today(9, 4), text: 'quatro' }),
      entry({ at: today(9, 3), text: 'cinco' }),
      entry({ at: today(9, 2), text: 'seis' }),
    ];
    const page = await openPage({ history, clock: NOW });
    try {
      const rows = await page.evaluate(() => [...document.querySelectorAll('#history-list .hrow')].map((r) => ({
        tag: r.tagName, time: r.querySelector('.hrow-time').textContent, text: r.querySelector('.hrow-text').textContent,
        original: r.querySelector('.hrow-original')?.textContent ?? null, label: r.querySelector('.hrow-kind').textContent,
      })));
      assert.deepEqual(rows, [
        { tag: 'BUTTON', time: '14:07', text: 'bom dia', original: null, label: 'Refinado' },
        { tag: 'DIV', time: '14:06', text: 'Nada ouvido · nada colado', original: null, label: '—' },
        { tag: 'BUTTON', time: '14:05', text: 'hello', original: 'Original: olá', label: 'Traduzido' },
        { tag: 'BUTTON', time: '09:05', text: 'três', original: null, label: 'Local' },
        { tag: 'BUTTON', time: '09:04', text: 'quatro', original: null, label: 'Local' },
      ]);
      // Six of today's seven count; the "nothing" one does not.
      assert.deepEqual([await text(page, '#fig-count'), await text(page, '#fig-words'), await text(page, '#fig-latency')],
        ['6', '10', '1,2s']);
      await page.clock.pauseAt(NOW + 60_000);
      await page.click('#history-list .hrow >> nth=2');
      await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
      assert.deepEqual((await calls(page, 'copy_to_clipboard')), [['copy_to_clipboard', { text: 'hello' }]]);
      const label = page.locator('#history-list .hrow >> nth=2').locator('.hrow-kind');
      assert.equal(await label.textContent(), 'Copiado');
      await page.clock.runFor(1399);
      assert.equal(await label.textContent(), 'Copiado');
      await page.clock.runFor(2);
      assert.equal(await label.textContent(), 'Traduzido');
      // The plain row copies nothing.
      await page.click('#history-list .hrow >> nth=1');
      assert.equal((await calls(page, 'copy_to_clipboard')).length, 1);
    } finally {
      // A page whose clock stands still does not close.
      await page.clock.resume();
      await page.close();
    }
  });

  test('a failed copy leaves the row; a failed or empty history shows the empty line', async () => {
    const page = await openPage({ history: [entry({ at: Date.now(), text: 'oi' })], failing: ['copy_to_clipboard'] });
    try {
      await page.click('#history-list .hrow');
      await idle(page);
      assert.equal(await text(page, '#history-list .hrow-kind'), 'Local');
      await page.evaluate(() => window.__native.failing.push('get_history'));
      await fire(page, 'history-changed', {});
      await idle(page);
      assert.equal(await text(page, '#history-list'), 'Nenhum ditado ainda. Segure o atalho e fale.');
      assert.deepEqual([await text(page, '#fig-count'), await text(page, '#fig-latency')], ['0', '—']);
    } finally {
      await page.close();
    }
  });

  test('the home sentence and the paste-last hint follow the settings', async () => {
    const page = await openPage({ pasteLastHotkey: '', config: { translateEnabled: true, targetLanguage: 'nl' } });
    try {
      const sentence = () => page.evaluate(() => {
        const s = document.getElementById('home-sentence');
        return [...s.childNodes].map((n) => (n.tagName === 'KBD' ? `[${n.textContent}]` : n.textContent)).join('');
      });
      assert.equal(await sentence(), 'Toque [Shift][Ctrl][Espaço] para ditar, [Shift][Ctrl][T] para traduzir para inglês.');
      assert.equal(await text(page, '#paste-last-hint'), 'Alt+Ctrl+V cola a última em qualquer app');
      await fire(page, 'config-changed', { ...DEFAULTS, triggerMode: 'hold', translateEnabled: true, translateHotkey: '' });
      assert.equal(await sentence(), 'Segure [Shift][Ctrl][Espaço] para ditar.');
      await fire(page, 'config-changed', { ...DEFAULTS, hotkey: '' });
      assert.equal(await sentence(), 'Toque sem atalho para ditar.');
    } finally {
      await page.close();
    }
  });
});

describe('glossary', () => {
  test('chips from mixed separators, adding ignores case, removing saves the rest', async () => {
    const page = await openPage({ config: { refinementGlossary: 'Kubernetes, gRPC;Vozelle\nAna' } });
    try {
      await page.click('[data-nav="glossario"]');
      const chips = () => page.evaluate(() => [...document.querySelectorAll('#gloss-chips .chip')].map((c) => [
        c.querySelector('.chip-term').textContent, c.querySelector('.chip-remove').getAttribute('aria-label')]));
      assert.deepEqual(await chips(), [['Kubernetes', 'Remover Kubernetes'], ['gRPC', 'Remover gRPC'],
        ['Vozelle', 'Remover Vozelle'], ['Ana', 'Remover Ana']]);
      assert.equal(await text(page, '#gloss-note'), '4 palavras. Entram no prompt do Whisper e no refinamento.');
      await page.fill('#gloss-input', '  GRPC ');
      await page.press('#gloss-input', 'Enter');
      await idle(page);
      assert.deepEqual((await settings(page)).at(-1), { key: 'refinementGlossary', value: 'Kubernetes\ngRPC\nVozelle\nAna' });
      assert.equal(await page.inputValue('#gloss-input'), '');
      await page.fill('#gloss-input', '   ');
      await page.click('#gloss-form button');
      await idle(page);
      assert.equal((await settings(page)).length, 1, 'an empty word saves nothing');
      await page.fill('#gloss-input', 'Élio');
      await page.click('#gloss-form button');
      await idle(page);
      assert.deepEqual((await settings(page)).at(-1), { key: 'refinementGlossary', value: 'Kubernetes\ngRPC\nVozelle\nAna\nÉlio' });
      await page.click('[aria-label="Remover gRPC"]');
      await idle(page);
      assert.deepEqual((await settings(page)).at(-1), { key: 'refinementGlossary', value: 'Kubernetes\nVozelle\nAna\nÉlio' });
      assert.deepEqual((await chips()).map((c) => c[0]), ['Kubernetes', 'Vozelle', 'Ana', 'Élio']);
      await fire(page, 'config-changed', { ...DEFAULTS, refinementGlossary: 'um' });
      assert.equal(await text(page, '#gloss-note'), '1 palavra. Entram no prompt do Whisper e no refinamento.');
      await fire(page, 'config-changed', { ...DEFAULTS, refinementGlossary: ' ; ' });
      assert.equal(await text(page, '#gloss-note'),
        'Nenhuma palavra ainda. Nomes próprios e termos técnicos são os que mais ganham.');
    } finally {
      await page.close();
    }
  });
});

describe('glossary edits in quick succession', () => {
  test('each edit applies to the list the one before it left, so no term is lost', async () => {
    // [first edit, second edit made before the first is answered, glossary stored at the end]
    const CASES = [
      [['add', 'Élio'], ['add', 'Ana'], 'Kubernetes\ngRPC\nÉlio\nAna'],
      [['remove', 'gRPC'], ['remove', 'Kubernetes'], ''],
      [['remove', 'Kubernetes'], ['add', 'Ana'], 'gRPC\nAna'],
      [['add', 'Ana'], ['remove', 'gRPC'], 'Kubernetes\nAna'],
    ];
    const seen = [];
    for (const [first, second] of CASES) {
      const page = await openPage({ config: { refinementGlossary: 'Kubernetes, gRPC' }, hold: ['set_setting'] });
      try {
        await page.click('[data-nav="glossario"]');
        for (const [edit, term] of [first, second]) {
          if (edit === 'add') {
            await page.fill('#gloss-input', term);
            await page.press('#gloss-input', 'Enter');
          } else {
            await page.click(`[aria-label="Remover ${term}"]`);
          }
        }
        do await idle(page); while (await releaseHeld(page));
        seen.push([first, second, await page.evaluate(() => [window.__native.config.refinementGlossary,
          [...document.querySelectorAll('#gloss-chips .chip-term')].map((c) => c.textContent)])]);
      } finally {
        await page.close();
      }
    }
    assert.deepEqual(seen, CASES.map(([first, second, stored]) => [first, second, [stored, stored ? stored.split('\n') : []]]));
  });
});

describe('AI pane', () => {
  test('"Testar" shows the wait, the time of the reply or the error', async () => {
    const page = await openPage();
    try {
      await page.click('[data-nav="ia"]');
      const note = async () => page.evaluate(() => {
        const n = document.getElementById('or-status');
        return [n.textContent, n.classList.contains('note--error'), document.getElementById('or-test').disabled];
      });
      assert.deepEqual(await note(),
        ['Se a IA não responder em 10s, o app cola o texto sem refinar e avisa no overlay.', false, false]);
      await page.click('#or-test');
      assert.deepEqual(await note(), ['Testando…', false, true]);
      await page.evaluate(() => window.__native.pendingTest.reject('API key vazia — configure em Configurações → Refinamento'));
      await idle(page);
      assert.deepEqual(await note(), ['Não respondeu: API key vazia — configure em Configurações → Refinamento', true, false]);
      await page.click('#or-test');
      assert.deepEqual(await note(), ['Testando…', false, true]);
      await page.evaluate(() => window.__native.pendingTest.resolve(1234));
      await idle(page);
      assert.deepEqual(await note(), ['Respondeu em 1,2s.', false, false]);
    } finally {
      await page.close();
    }
  });
});

describe('outside texts', () => {
  test('markup in history, glossary, device labels and errors is shown as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>x</b>';
    const page = await openPage({
      history: [{ at: Date.now(), text: evil, original: `${evil}!`, kind: 'refined', words: 1, audioSecs: 1, latencyMs: 1, model: 'base' }],
      config: { refinementGlossary: evil },
      devices: [{ deviceId: '"><img src=y>', label: evil }],
    });
    try {
      await page.evaluate(() => window.__native.pendingTest);
      await page.click('[data-nav="ia"]');
      await page.click('#or-test');
      await page.evaluate((e) => window.__native.pendingTest.reject(e), evil);
      await idle(page);
      const seen = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        bold: document.querySelectorAll('main b, main strong').length,
        history: document.querySelector('.hrow-text').textContent,
        original: document.querySelector('.hrow-original').textContent,
        chip: document.querySelector('.chip-term').textContent,
        option: [...document.querySelectorAll('#mic-select option')].map((o) => [o.value, o.textContent]),
        note: document.getElementById('or-status').textContent,
        pwned: window.__pwned ?? 0,
      }));
      assert.deepEqual(seen, {
        images: 0, bold: 0, history: evil, original: `Original: ${evil}!`, chip: evil,
        option: [['', 'Padrão do sistema'], ['"><img src=y>', evil]], note: `Não respondeu: ${evil}`, pwned: 0,
      });
    } finally {
      await page.close();
    }
  });
});

describe('microphones and the level meter', () => {
  test('the list drops pseudo-devices, keeps a missing choice as the default and tells the tray', async () => {
    const devices = [{ deviceId: 'default', label: 'Default' }, { deviceId: 'communications', label: 'Comm' },
      { deviceId: 'usb-1', label: 'USB Mic' }, { deviceId: 'hs-2', label: 'Headset' }];
    const page = await openPage({ devices, config: { selectedMicrophone: 'gone-7' } });
    try {
      const options = () => page.evaluate(() => [...document.querySelectorAll('#mic-select option')].map((o) => [o.value, o.textContent]));
      assert.deepEqual(await options(), [['', 'Padrão do sistema'], ['usb-1', 'USB Mic'], ['hs-2', 'Headset']]);
      assert.equal(await page.inputValue('#mic-select'), '');
      assert.deepEqual(await calls(page, 'set_microphones'), [['set_microphones', {
        microphones: [{ deviceId: 'usb-1', label: 'USB Mic' }, { deviceId: 'hs-2', label: 'Headset' }] }]]);
      assert.equal((await settings(page)).length, 0, 'the setting keeps its value');
      // Choosing a device saves it, and the changed setting re-warms and reloads the list.
      await page.evaluate(() => { window.__audio.calls.length = 0; });
      await page.click('[data-nav="ditado"]');
      await page.selectOption('#mic-select', 'hs-2');
      await page.waitForFunction(() => window.__audio.calls.filter((c) => c[0] === 'getAvailableMicrophones').length === 1);
      assert.deepEqual((await settings(page)).at(-1), { key: 'selectedMicrophone', value: 'hs-2' });
      assert.deepEqual((await page.evaluate(() => window.__audio.calls)).filter((c) => c[0] !== 'setLevelMonitor'),
        [['setPreferredDevice', 'hs-2'], ['warmUpMicrophone', 'hs-2'], ['getAvailableMicrophones']]);
      assert.equal(await page.inputValue('#mic-select'), 'hs-2');
      await page.selectOption('#mic-select', '');
      await page.waitForFunction(() => window.__audio.calls.filter((c) => c[0] === 'getAvailableMicrophones').length === 2);
      assert.deepEqual((await settings(page)).at(-1), { key: 'selectedMicrophone', value: '' });
      assert.ok((await page.evaluate(() => window.__audio.calls)).some((c) => c[0] === 'warmUpMicrophone' && c[1] === null));
      // A list that cannot be had leaves only the default.
      await page.evaluate(() => { window.__audio.failList = true; });
      await page.evaluate(() => navigator.mediaDevices.dispatchEvent(new Event('devicechange')));
      await page.waitForFunction(() => document.querySelectorAll('#mic-select option').length === 1);
      assert.ok((await logs(page)).includes('[error] microphones: enumerate refused'));
    } finally {
      await page.close();
    }
  });

  test('only the shown meter gets levels: "ditado", or the onboarding voice step', async () => {
    const page = await openPage();
    try {
      const monitor = () => page.evaluate(() => typeof window.__audio.monitor);
      assert.equal(await monitor(), 'object', 'no monitor on "inicio"');
      await page.click('[data-nav="ditado"]');
      assert.equal(await monitor(), 'function');
      const heights = (sel) => page.evaluate((s) => [...document.querySelectorAll(s)].map((b) => b.getBoundingClientRect().height), sel);
      await page.evaluate(() => window.__audio.monitor(0));
      await page.waitForTimeout(150);
      assert.deepEqual(await heights('#mic-meter span'), Array(8).fill(2));
      await page.evaluate(() => window.__audio.monitor(1));
      await page.waitForTimeout(150);
      const tall = await heights('#mic-meter span');
      assert.equal(tall.length, 8);
      assert.ok(tall.every((h) => h >= 8 && h <= 14), tall.join(','));
      await page.click('[data-nav="glossario"]');
      assert.equal(await monitor(), 'object');
      // The onboarding's voice step takes the monitor while it is shown.
      await page.evaluate(() => {
        Object.assign(window.__onboarding, { shown: true });
        document.getElementById('onboarding').hidden = false;
      });
      await page.evaluate(() => window.__onboardingStep(2));
      assert.equal(await monitor(), 'function');
      await page.evaluate(() => window.__audio.monitor(1));
      await page.waitForTimeout(150);
      const big = await heights('#fake-onboarding-meter span');
      assert.equal(big.length, 14);
      assert.ok(big.every((h) => h >= 14 && h <= 24), big.join(','));
      await page.evaluate(() => window.__onboardingStep(3));
      assert.equal(await monitor(), 'object');
    } finally {
      await page.close();
    }
  });
});

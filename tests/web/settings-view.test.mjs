// The settings page's formats, home texts, history rows, glossary rules, meters and shortcut
// names, without a browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { decimal, formatBytes, formatInt, formatSeconds, formatTime } from '../../web/renderer/format.js';
import {
  buildAcceleratorString, displayOrder, getEventDisplayString, hotkeyLabels, hotkeyText, keyLabel,
  glyph, pressModifier, releaseModifiers,
} from '../../web/renderer/ui.js';
import {
  addTerm, glossaryNote, glossaryTerms, historyRows, homeSentence, meterHeight, pasteLastAccelerator, removeTerm,
  retentionNote, todayFigures,
} from '../../web/renderer/view.js';

describe('number and time formats', () => {
  test('decimals, seconds, bytes and integers', () => {
    // [function, input, text]
    const CASES = [
      [decimal, 2.25, '2,3'], [decimal, 0, '0,0'], [(n) => decimal(n, 2), 1.5, '1,50'],
      [formatSeconds, 1234, '1,2s'], [formatSeconds, 0, '0,0s'], [formatSeconds, 950, '0,9s'],
      [formatBytes, 77_691_713, '78 MB'], [formatBytes, 1_533_763_059, '1,5 GB'],
      [formatBytes, 999_999_999, '1000 MB'], [formatBytes, 1_000_000_000, '1,0 GB'], [formatBytes, 0, '0 MB'],
      [formatInt, 0, '0'], [formatInt, 999, '999'], [formatInt, 1234, '1.234'],
      [formatInt, 1_234_567, '1.234.567'], [formatInt, -4321, '-4.321'],
    ];
    for (const [fn, input, want] of CASES) assert.equal(fn(input), want, `${fn.name}(${input})`);
  });

  test('time of day is local, with two-digit hour and minute', () => {
    assert.equal(formatTime(new Date(2026, 0, 5, 9, 5).getTime()), '09:05');
    assert.equal(formatTime(new Date(2026, 0, 5, 23, 59).getTime()), '23:59');
    assert.equal(formatTime(new Date(2026, 0, 5, 0, 0).getTime()), '00:00');
  });
});

describe('home texts', () => {
  const chips = (parts) => parts.map((p) => (typeof p === 'string' ? p : `[${p.keys}]`)).join('');
  const BASE = { triggerMode: 'toggle', hotkey: 'CommandOrControl+Shift+Space', translateEnabled: false,
    translateHotkey: 'CommandOrControl+Shift+T', targetLanguage: 'en' };

  test('the sentence names the verb, the shortcuts and the target language', () => {
    // [changes to BASE, sentence]
    const CASES = [
      [{}, 'Toque [CommandOrControl+Shift+Space] para ditar.'],
      [{ triggerMode: 'hold' }, 'Segure [CommandOrControl+Shift+Space] para ditar.'],
      [{ translateEnabled: true },
        'Toque [CommandOrControl+Shift+Space] para ditar, [CommandOrControl+Shift+T] para traduzir para inglês.'],
      [{ translateEnabled: true, targetLanguage: 'ja' },
        'Toque [CommandOrControl+Shift+Space] para ditar, [CommandOrControl+Shift+T] para traduzir para japonês.'],
      [{ translateEnabled: true, targetLanguage: 'nl' },
        'Toque [CommandOrControl+Shift+Space] para ditar, [CommandOrControl+Shift+T] para traduzir para inglês.'],
      [{ translateEnabled: true, targetLanguage: 'toString' },
        'Toque [CommandOrControl+Shift+Space] para ditar, [CommandOrControl+Shift+T] para traduzir para inglês.'],
      [{ translateEnabled: true, translateHotkey: '' }, 'Toque [CommandOrControl+Shift+Space] para ditar.'],
      [{ translateEnabled: 'yes' }, 'Toque [CommandOrControl+Shift+Space] para ditar.'],
    ];
    for (const [change, want] of CASES) assert.equal(chips(homeSentence({ ...BASE, ...change })), want, JSON.stringify(change));
  });

  test('paste-last shortcut and retention note', () => {
    assert.equal(hotkeyText(pasteLastAccelerator({ pasteLastHotkey: '' })), 'Alt+Ctrl+V');
    assert.equal(hotkeyText(pasteLastAccelerator({})), 'Alt+Ctrl+V');
    assert.equal(hotkeyText(pasteLastAccelerator({ pasteLastHotkey: 'Control+Shift+P' })), 'Ctrl+Shift+P');
    assert.equal(retentionNote(0), 'O histórico não é guardado: estas linhas somem quando o app fecha.');
    assert.equal(retentionNote(7), 'Guardado por 7 dias neste computador. Só o texto, nunca o áudio.');
    assert.equal(retentionNote(30), 'Guardado por 30 dias neste computador. Só o texto, nunca o áudio.');
  });
});

describe('history', () => {
  const NOW = new Date(2026, 4, 10, 15, 0).getTime();
  const at = (h, m, daysBack = 0) => new Date(2026, 4, 10 - daysBack, h, m).getTime();
  const entry = (fields) => ({ text: 'x', original: '', kind: 'local', words: 1, latencyMs: 1000, ...fields });

  test("today's figures leave out earlier days and what was not heard", () => {
    const entries = [
      entry({ at: at(14, 0), words: 3, latencyMs: 1000 }),
      entry({ at: at(0, 0), words: 1200, latencyMs: 2000, kind: 'refined' }),
      entry({ at: at(13, 0), kind: 'nothing', words: 0, latencyMs: 90000 }),
      entry({ at: at(23, 59, 1), words: 50, latencyMs: 9000 }),
    ];
    assert.deepEqual(todayFigures(entries, NOW), { count: '2', words: '1.203', latency: '1,5s' });
    assert.deepEqual(todayFigures([entries[2], entries[3]], NOW), { count: '0', words: '0', latency: '—' });
    assert.deepEqual(todayFigures([], NOW), { count: '0', words: '0', latency: '—' });
  });

  test('rows: the five newest, "nothing" as a plain row, the original only when it differs', () => {
    const entries = [
      entry({ at: at(14, 7), text: 'oi', original: 'oi', kind: 'refined' }),
      entry({ at: at(14, 6), text: 'hello', original: 'olá', kind: 'translated' }),
      entry({ at: at(14, 5), text: '', kind: 'nothing' }),
      entry({ at: at(9, 5), text: 'a', kind: 'local' }),
      entry({ at: at(9, 4), text: 'b', kind: 'future-kind' }),
      entry({ at: at(9, 3), text: 'c' }),
      entry({ at: at(9, 2), text: 'd' }),
    ];
    assert.deepEqual(historyRows(entries), [
      { copyable: true, time: '14:07', text: 'oi', original: null, label: 'Refinado' },
      { copyable: true, time: '14:06', text: 'hello', original: 'Original: olá', label: 'Traduzido' },
      { copyable: false, time: '14:05', text: 'Nada ouvido · nada colado', original: null, label: '—' },
      { copyable: true, time: '09:05', text: 'a', original: null, label: 'Local' },
      { copyable: true, time: '09:04', text: 'b', original: null, label: '' },
    ]);
  });
});

describe('glossary', () => {
  test('terms split at newlines, commas and semicolons, trimmed, empties dropped', () => {
    assert.deepEqual(glossaryTerms('Kubernetes, gRPC;Vozelle\n  Ana Lúcia '), ['Kubernetes', 'gRPC', 'Vozelle', 'Ana Lúcia']);
    assert.deepEqual(glossaryTerms(' ,;\n\n'), []);
    assert.deepEqual(glossaryTerms(''), []);
    assert.deepEqual(glossaryTerms(undefined), []);
  });

  test('adding ignores a term already there in other capitals', () => {
    assert.deepEqual(addTerm(['gRPC', 'Ana'], 'GRPC'), ['gRPC', 'Ana']);
    assert.deepEqual(addTerm(['gRPC', 'Ana'], 'Élio'), ['gRPC', 'Ana', 'Élio']);
    assert.deepEqual(addTerm(['Élio'], 'élio'), ['Élio']);
  });

  test('removing takes out one term by its exact text and place, and nothing once it is gone', () => {
    // [terms, term, which of its equals, terms left]
    const CASES = [
      [['Ana', 'gRPC', 'Élio'], 'gRPC', 0, ['Ana', 'Élio']],
      // A list written elsewhere may hold a term twice; each chip removes its own.
      [['Ana', 'gRPC', 'Ana'], 'Ana', 0, ['gRPC', 'Ana']],
      [['Ana', 'gRPC', 'Ana'], 'Ana', 1, ['Ana', 'gRPC']],
      // An edit before it already took one of the two.
      [['gRPC', 'Ana'], 'Ana', 1, ['gRPC']],
      [['Ana', 'gRPC'], 'GRPC', 0, ['Ana', 'gRPC']],
      [['Ana'], 'Élio', 0, ['Ana']],
      [[], 'Ana', 0, []],
    ];
    for (const [terms, term, nth, left] of CASES) {
      assert.deepEqual(removeTerm(terms, term, nth), left, `${terms} - ${term} #${nth}`);
    }
  });

  test('the note counts the terms', () => {
    assert.equal(glossaryNote(0), 'Nenhuma palavra ainda. Nomes próprios e termos técnicos são os que mais ganham.');
    assert.equal(glossaryNote(1), '1 palavra. Entram no prompt do Whisper e no refinamento.');
    assert.equal(glossaryNote(4), '4 palavras. Entram no prompt do Whisper e no refinamento.');
  });
});

test('meter bar heights follow the level, the wobble and the maximum', () => {
  assert.equal(meterHeight(0, 3, 12345, 12), 2);
  // sin(0) = 0: the wobble is at its low of 0.55.
  assert.equal(meterHeight(1, 0, 0, 12), Math.round(2 + 0.55 * 12));
  // Levels above 1/1.4 are all full height; i shifts the phase by one radian.
  assert.equal(meterHeight(0.8, 0, 0, 22), meterHeight(5, 0, 0, 22));
  const now = 130 * (Math.PI / 2 - 1);
  assert.equal(meterHeight(1, 1, now, 12), 14);
  assert.equal(meterHeight(0.5, 1, now, 22), Math.round(2 + 0.7 * 22));
});

describe('shortcut names', () => {
  test('display order, key labels and plain text', () => {
    assert.deepEqual(hotkeyLabels('CommandOrControl+Shift+Space'), ['Shift', 'Ctrl', 'Espaço']);
    assert.deepEqual(hotkeyLabels('CommandOrControl+Alt+V'), ['Alt', 'Ctrl', 'V']);
    assert.deepEqual(hotkeyLabels('RightOption+K'), ['R-Alt', 'K']);
    assert.deepEqual(hotkeyLabels(''), []);
    assert.deepEqual(hotkeyLabels(null), []);
    assert.equal(hotkeyText(''), 'sem atalho');
    assert.equal(hotkeyText(undefined), 'sem atalho');
    assert.equal(hotkeyText('Command+RightShift+ArrowUp'), 'R-Shift+Win+↑');
    // Unknown tokens keep their order behind the modifiers: the sort is stable.
    assert.deepEqual(displayOrder(['F5', 'super', 'B', 'Ctrl', 'A', ' shift ']), ['Ctrl', ' shift ', 'super', 'F5', 'B', 'A']);
  });

  test('key labels and modifier glyphs', () => {
    const LABELS = [['space', 'Espaço'], ['Enter', '↵'], ['escape', 'Esc'], ['ESC', 'Esc'], ['tab', 'Tab'],
      ['ArrowUp', '↑'], ['arrowdown', '↓'], ['ArrowLeft', '←'], ['arrowright', '→'], [' k ', 'K'], ['f12', 'F12'],
      ['LeftControl', 'Ctrl'], ['RightControl', 'R-Ctrl'], ['super', 'Win'], ['RightCommand', 'R-Win'],
      ['leftshift', 'Shift'], ['RightShift', 'R-Shift'], ['Option', 'Alt'], ['RightOption', 'R-Alt'],
      ['rightalt', 'RIGHTALT'], ['constructor', 'CONSTRUCTOR']];
    for (const [token, want] of LABELS) assert.equal(keyLabel(token), want, token);
    assert.equal(glyph('Meta'), 'Win');
    assert.equal(glyph('Hyper'), 'Hyper');
  });
});

describe('capture of a key combination', () => {
  // `altGraph`: the AltGr state that getModifierState reports on layouts with an AltGr key.
  const key = (code, keyName, { altGraph = false, ...flags } = {}) => ({ code, key: keyName, metaKey: false,
    ctrlKey: false, altKey: false, shiftKey: false, ...flags, getModifierState: (m) => m === 'AltGraph' && altGraph });

  // Runs key-downs (and a final key) through the held set as the capture does.
  function capture(downs) {
    const held = new Set();
    let shown = '';
    let accelerator = null;
    for (const e of downs) {
      pressModifier(e, held);
      shown = getEventDisplayString(e, held);
      accelerator = buildAcceleratorString(e, held);
    }
    return { shown, accelerator };
  }

  test('held modifiers name their side; flags stand in when none was seen going down', () => {
    // [key-downs, capture box, accelerator]
    const CASES = [
      [[key('ControlLeft', 'Control', { ctrlKey: true }), key('ShiftLeft', 'Shift', { ctrlKey: true, shiftKey: true }),
        key('Space', ' ', { ctrlKey: true, shiftKey: true })], 'Ctrl+Shift+Space', 'Control+Shift+Space'],
      [[key('AltRight', 'Alt', { altKey: true }), key('KeyK', 'k', { altKey: true })], 'R-Alt+K', 'RightOption+K'],
      [[key('MetaLeft', 'Meta', { metaKey: true }), key('F5', 'F5', { metaKey: true })], 'Win+F5', 'Command+F5'],
      [[key('ControlLeft', 'Control', { ctrlKey: true })], 'Ctrl', 'Control'],
      [[key('F9', 'F9')], 'F9', 'F9'],
      [[key('ArrowUp', 'ArrowUp')], 'ARROWUP', 'ArrowUp'],
      [[key('Digit7', '&', { shiftKey: true })], 'Shift+7', 'Shift+7'],
      [[key('KeyQ', 'q', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true })], 'Ctrl+Alt+Shift+Win+Q',
        'CommandOrControl+Control+Alt+Shift+Q'],
      [[key('Minus', '-', { ctrlKey: true })], 'Ctrl+-', 'Control+-'],
      [[key('F13', 'F13')], 'F13', 'F13'],
      [[key('Fn', 'Fn')], 'FN', 'Fn'],
      [[key('ShiftRight', 'Shift', { shiftKey: true }), key('ControlRight', 'Control', { shiftKey: true, ctrlKey: true }),
        key('KeyA', 'A', { shiftKey: true, ctrlKey: true })], 'R-Ctrl+R-Shift+A', 'RightControl+RightShift+A'],
      [[key('Unidentified', 'Shift')], '', null],
      // Layouts with AltGr (pt-BR ABNT2): right Alt is "AltGraph" and the Alt flag stays off.
      [[key('AltRight', 'AltGraph'), key('KeyK', 'k', { altGraph: true })], 'R-Alt+K', 'RightOption+K'],
      [[key('AltRight', 'AltGraph')], 'R-Alt', 'RightOption'],
      [[key('ControlLeft', 'Control', { ctrlKey: true }), key('AltRight', 'AltGraph', { ctrlKey: true }),
        key('Digit2', '@', { ctrlKey: true, altGraph: true })], 'Ctrl+R-Alt+2', 'Control+RightOption+2'],
    ];
    for (const [downs, shown, accelerator] of CASES) {
      assert.deepEqual(capture(downs), { shown, accelerator }, downs.map((d) => d.code).join(' '));
    }
  });

  test('a key-up drops its modifier, and a cleared flag drops both sides', () => {
    const held = new Set(['Control', 'RightControl', 'Shift', 'Option']);
    releaseModifiers(key('ShiftLeft', 'Shift', { ctrlKey: true, altKey: true }), held);
    assert.deepEqual([...held].sort(), ['Control', 'Option', 'RightControl']);
    // The release of Ctrl was lost; any later key-up without the Ctrl flag corrects it.
    releaseModifiers(key('KeyA', 'a', { altKey: true }), held);
    assert.deepEqual([...held], ['Option']);
    releaseModifiers(key('toString', 'x', { altKey: true }), held);
    assert.deepEqual([...held], ['Option']);
  });

  test('a key-down also drops held modifiers whose flag is off', () => {
    // Shift and Control went down, then their key-ups went to a global shortcut instead.
    const held = new Set(['Shift', 'Control']);
    const e = key('AltLeft', 'Alt', { altKey: true, ctrlKey: true });
    pressModifier(e, held);
    assert.deepEqual([...held].sort(), ['Control', 'Option']);
    const k = key('KeyJ', 'j', { altKey: true, ctrlKey: true });
    pressModifier(k, held);
    assert.equal(getEventDisplayString(k, held), 'Ctrl+Alt+J');
    assert.equal(buildAcceleratorString(k, held), 'Control+Option+J');
  });

  test('right Alt as AltGr stays held while its state says so, and goes when its key-up was lost', () => {
    const held = new Set();
    pressModifier(key('AltRight', 'AltGraph'), held);
    pressModifier(key('KeyK', 'k', { altGraph: true }), held);
    releaseModifiers(key('KeyK', 'k', { altGraph: true }), held);
    assert.deepEqual([...held], ['RightOption']);
    // Its key-up went to a global shortcut: the next key, with AltGr up, no longer carries it.
    const k = key('KeyK', 'k');
    pressModifier(k, held);
    assert.deepEqual([...held], []);
    assert.equal(buildAcceleratorString(k, held), 'K');
    // The AltGr state never keeps the left Alt, which has a flag of its own.
    held.add('Option');
    releaseModifiers(key('KeyK', 'k', { altGraph: true }), held);
    assert.deepEqual([...held], []);
  });
});

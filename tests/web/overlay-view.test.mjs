// The overlay strip's state table, clock, word count and no-signal rule, without a browser.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  anchorEdges, barHeight, clockText, describeState, elapsedText, levelStep, targetCode, wordCountText,
} from '../../web/renderer/overlay-view.js';

describe('state table', () => {
  // [payload, look, label, middle, right-hand text]
  const CASES = [
    [{ state: 'listening' }, 'normal', 'Ouvindo', 'bars', null],
    [{ state: 'listening', mode: 'translate' }, 'normal', 'Ouvindo · traduzir', 'bars', null],
    [{ state: 'listening', mode: 'transcribe' }, 'normal', 'Ouvindo', 'bars', null],
    [{ state: 'transcribing', mode: 'translate' }, 'normal', 'Transcrevendo', 'track', 'no computador'],
    [{ state: 'refining', provider: 'OpenRouter' }, 'normal', 'Refinando', 'track', 'OpenRouter'],
    [{ state: 'refining' }, 'normal', 'Refinando', 'track', 'IA'],
    [{ state: 'refining', provider: '' }, 'normal', 'Refinando', 'track', 'IA'],
    [{ state: 'translating', target: 'ja' }, 'normal', 'Traduzindo → JA', 'track', 'OpenRouter'],
    [{ state: 'translating', target: 'nl' }, 'normal', 'Traduzindo → EN', 'track', 'OpenRouter'],
    [{ state: 'translating', target: 'constructor' }, 'normal', 'Traduzindo → EN', 'track', 'OpenRouter'],
    [{ state: 'translating' }, 'normal', 'Traduzindo → EN', 'track', 'OpenRouter'],
    [{ state: 'pasted', text: 'oi', words: 1 }, 'normal', 'Colado', 'text', '1 palavra'],
    [{ state: 'pasted', text: 'a b', words: 2, showText: true }, 'normal', 'Colado', 'text', '2 palavras'],
    [{ state: 'pasted', text: 'a b', words: 2, showText: false }, 'normal', 'Colado', null, '2 palavras'],
    [{ state: 'pasted' }, 'normal', 'Colado', 'text', '0 palavras'],
    [{ state: 'nothing' }, 'muted', 'Nada ouvido', null, 'nada colado'],
    [{ state: 'cancelled' }, 'muted', 'Cancelado', null, 'nada colado'],
    [{ state: 'error', message: 'A transcrição falhou' }, 'error', 'Erro', null, 'A transcrição falhou'],
    [{ state: 'error', message: '' }, 'error', 'Erro', null, 'algo falhou'],
    [{ state: 'error' }, 'error', 'Erro', null, 'algo falhou'],
  ];
  for (const [payload, look, label, middle, right] of CASES) {
    test(JSON.stringify(payload), () => {
      const view = describeState(payload);
      assert.deepEqual({ look: view.look, label: view.label, middle: view.middle, right: view.right },
        { look, label, middle, right });
    });
  }

  test('hidden, unknown states and a payload without a state hide the strip', () => {
    for (const payload of [{ state: 'hidden' }, { state: 'Listening' }, { state: 'done' }, {}]) {
      assert.equal(describeState(payload), null, JSON.stringify(payload));
    }
  });

  test('the pasted text is carried as it came', () => {
    assert.equal(describeState({ state: 'pasted', text: '<b>x</b> & "y"' }).text, '<b>x</b> & "y"');
  });

  test('every known target code has its own label', () => {
    const codes = ['en', 'pt', 'es', 'fr', 'de', 'it', 'ja', 'ko', 'zh', 'ru'];
    assert.deepEqual(codes.map(targetCode), codes.map((c) => c.toUpperCase()));
    assert.equal(targetCode('PT'), 'EN');
  });
});

describe('clock and word count', () => {
  test('elapsed time reads minutes and two-digit seconds, rounded down', () => {
    const CASES = [[0, '0:00'], [999, '0:00'], [1000, '0:01'], [59999, '0:59'], [65000, '1:05'],
      [600000, '10:00'], [3725500, '62:05']];
    for (const [ms, text] of CASES) assert.equal(elapsedText(ms), text, `${ms} ms`);
  });

  test('hands-free beats the timer setting, and a false showTimer empties the clock', () => {
    const CASES = [
      [{ showTimer: true }, '1:05'],
      [{}, '1:05'],
      [{ showTimer: false }, ''],
      [{ showTimer: false, locked: false }, ''],
      [{ showTimer: false, locked: true }, 'mãos livres'],
      [{ showTimer: true, locked: true }, 'mãos livres'],
      [{ locked: 'yes' }, '1:05'],
    ];
    for (const [payload, text] of CASES) {
      assert.equal(clockText(payload, 10000, 75000), text, JSON.stringify(payload));
    }
  });

  test('word count', () => {
    const CASES = [[1, '1 palavra'], [0, '0 palavras'], [2, '2 palavras'], [undefined, '0 palavras'],
      [null, '0 palavras'], [137, '137 palavras']];
    for (const [words, text] of CASES) assert.equal(wordCountText(words), text, String(words));
  });
});

describe('anchor edges', () => {
  const CASES = [
    ['top-left', true, false], ['left', true, false], ['bottom-left', true, false],
    ['top-right', false, true], ['right', false, true], ['bottom-right', false, true],
    ['top', false, false], ['center', false, false], ['bottom', false, false],
    ['', false, false], [undefined, false, false], [null, false, false], ['Top-Left', false, false],
  ];
  for (const [anchor, left, right] of CASES) {
    test(String(anchor), () => assert.deepEqual(anchorEdges(anchor), { left, right }));
  }
});

describe('no-signal rule', () => {
  // Times are wall-clock milliseconds, never 0 (0 stands for no run).
  // Feeds a run of levels at the given times and gives the actions taken, with the muted look
  // following the actions as the page does.
  function run(levels) {
    let deadSince = 0;
    let muted = false;
    return levels.map(([level, now]) => {
      const step = levelStep(deadSince, muted, level, now);
      deadSince = step.deadSince;
      if (step.action === 'mute') muted = true;
      if (step.action === 'unmute') muted = false;
      return step.action;
    });
  }

  test('a run of -1 mutes only once strictly more than 1500 ms passed since its first', () => {
    assert.deepEqual(run([[-1, 1000], [-1, 2000], [-1, 2500], [-1, 2501], [-1, 2600]]),
      ['still', 'still', 'still', 'mute', 'still']);
  });

  test('a level of 0 or more ends the run; the next run counts from its own start', () => {
    assert.deepEqual(run([[-1, 1000], [0.2, 2400], [-1, 2450], [-1, 3950], [-1, 3951]]),
      ['still', 'bars', 'still', 'still', 'mute']);
  });

  test('after the muted look, one level of 0 brings the normal look back', () => {
    assert.deepEqual(run([[-1, 1000], [-1, 2600], [0, 2700], [0.5, 2800]]),
      ['still', 'mute', 'unmute', 'bars']);
  });

  test('any negative level counts as no signal', () => {
    assert.deepEqual(run([[-0.5, 1000], [-0.5, 3000]]), ['still', 'mute']);
  });
});

describe('bar height', () => {
  test('silence rests at 2 px, full level lies in 11..18 px, and levels are clamped', () => {
    for (let now = 0; now < 5000; now += 37) {
      for (let i = 0; i < 12; i += 1) {
        assert.equal(barHeight(0, i, now), 2);
        assert.equal(barHeight(-3, i, now), 2);
        const full = barHeight(1, i, now);
        assert.ok(full >= 11 && full <= 18, `${full} at ${now}/${i}`);
        assert.equal(barHeight(1.7, i, now), full);
      }
    }
  });

  test('height follows the wobble formula', () => {
    // now = 0: bar 0 has |sin 0| = 0, so wobble 0.55; half level gives 2 + 0.5 * 0.55 * 16 = 6.4.
    assert.equal(barHeight(0.5, 0, 0), 6);
    // bar 1 at now = 0: wobble = 0.55 + 0.45 * sin 0.9 = 0.90250..., full level 2 + 14.44 = 16.44.
    assert.equal(barHeight(1, 1, 0), 16);
    // now = 120 * π/2 puts bar 0 on the crest of the sine: 2 + 16 = 18.
    assert.equal(barHeight(1, 0, 60 * Math.PI), 18);
  });
});

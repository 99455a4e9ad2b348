// The overlay page in Chromium, driven through its two events by a stand-in for the framework's
// page API, on a clock the test moves itself.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { barHeight } from '../../web/renderer/overlay-view.js';
import { launchBrowser, serveWeb } from './harness.mjs';

const T0 = Date.UTC(2026, 0, 5, 12, 0, 0);

// Runs before the page's scripts: records the handlers of every listen, so the test can fire
// events at them, and counts the CSP violations the page causes.
function installFakeHost() {
  const handlers = {};
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  window.__fire = (event, payload) => (handlers[event] ?? []).forEach((h) => h({ event, payload }));
  window.__listened = () => Object.keys(handlers);
  window.__VOZELLE__ = {
    invoke: () => Promise.resolve(null),
    listen(event, handler) {
      (handlers[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// What the strip shows: each part as its class and text, the looks, and the bar heights.
function readHud() {
  const hud = document.getElementById('hud');
  const parts = [...hud.children].map((c) => {
    const part = { kind: c.className.split(' ')[0].replace('hud-', '') };
    if (part.kind === 'bars') part.bars = c.children.length;
    else if (part.kind !== 'track') part.text = c.textContent;
    return part;
  });
  return {
    hidden: hud.hidden,
    visible: getComputedStyle(hud).display !== 'none',
    look: hud.classList.contains('hud--error') ? 'error' : hud.classList.contains('hud--muted') ? 'muted' : 'normal',
    parts,
    heights: [...hud.querySelectorAll('.hud-bar')].map((b) => b.style.height || 'rest'),
    elements: hud.querySelectorAll('*').length,
  };
}

let server;
let browser;
let page;

const fire = (event, payload) => page.evaluate(([e, p]) => window.__fire(e, p), [event, payload]);
const hud = () => page.evaluate(readHud);
const state = (payload) => fire('overlay-state', { anchor: 'top-right', showText: true, showTimer: true, ...payload });
const level = (v) => fire('audio-level', v);
const now = () => page.evaluate(() => Date.now());

async function openOverlay() {
  const p = await browser.context.newPage();
  await p.setViewportSize({ width: 440, height: 48 });
  await p.clock.install({ time: T0 - 1000 });
  await p.clock.pauseAt(T0);
  await p.addInitScript(installFakeHost);
  await p.goto(server.url('/overlay-visualizer.html'));
  await p.waitForFunction(() => window.__listened().length === 2);
  return p;
}

before(async () => {
  server = await serveWeb();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

describe('the overlay page', () => {
  beforeEach(async () => {
    await page?.close();
    page = await openOverlay();
  });

  test('loads under the policy, subscribes to both events and starts hidden', async () => {
    assert.deepEqual((await page.evaluate(() => window.__listened())).sort(), ['audio-level', 'overlay-state']);
    const h = await hud();
    assert.equal(h.hidden, true);
    assert.equal(h.visible, false);
    assert.equal(await page.evaluate(() => {
      const el = document.getElementById('hud');
      return `${el.getAttribute('role')} ${el.getAttribute('aria-live')}`;
    }), 'status polite');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  });

  test('each state draws its look, label, middle and right-hand text', async () => {
    const bars = { kind: 'bars', bars: 12 };
    const track = { kind: 'track' };
    const label = (text) => ({ kind: 'label', text });
    const right = (text) => ({ kind: 'right', text });
    // [payload, look, parts]; null parts: hidden
    const CASES = [
      [{ state: 'listening', mode: 'transcribe' }, 'normal', [label('Ouvindo'), bars, right('0:00')]],
      [{ state: 'listening', mode: 'translate', target: 'en' }, 'normal', [label('Ouvindo · traduzir'), bars, right('0:00')]],
      [{ state: 'listening', showTimer: false }, 'normal', [label('Ouvindo'), bars, right('')]],
      [{ state: 'transcribing', mode: 'transcribe' }, 'normal', [label('Transcrevendo'), track, right('no computador')]],
      [{ state: 'refining', provider: 'OpenRouter' }, 'normal', [label('Refinando'), track, right('OpenRouter')]],
      [{ state: 'refining', provider: '' }, 'normal', [label('Refinando'), track, right('IA')]],
      [{ state: 'translating', target: 'de' }, 'normal', [label('Traduzindo → DE'), track, right('OpenRouter')]],
      [{ state: 'translating', target: 'nl' }, 'normal', [label('Traduzindo → EN'), track, right('OpenRouter')]],
      [{ state: 'pasted', text: 'bom dia', words: 2 }, 'normal',
        [label('Colado'), { kind: 'text', text: 'bom dia' }, right('2 palavras')]],
      [{ state: 'pasted', text: 'oi', words: 1, showText: false }, 'normal', [label('Colado'), right('1 palavra')]],
      [{ state: 'pasted', text: 'x' }, 'normal', [label('Colado'), { kind: 'text', text: 'x' }, right('0 palavras')]],
      [{ state: 'nothing' }, 'muted', [label('Nada ouvido'), right('nada colado')]],
      [{ state: 'cancelled' }, 'muted', [label('Cancelado'), right('nada colado')]],
      [{ state: 'error', message: 'Modelo base não encontrado' }, 'error', [label('Erro'), right('Modelo base não encontrado')]],
      [{ state: 'error', message: '' }, 'error', [label('Erro'), right('algo falhou')]],
      [{ state: 'hidden' }, 'normal', null],
      [{ state: 'whatever' }, 'normal', null],
      [{ anchor: 'top' }, 'normal', null],
    ];
    for (const [payload, look, parts] of CASES) {
      // A visible state first, so a hiding state has something to hide.
      await state({ state: 'error', message: 'antes' });
      await state(payload);
      const h = await hud();
      const what = JSON.stringify(payload);
      if (parts === null) {
        assert.deepEqual({ hidden: h.hidden, visible: h.visible, elements: h.elements },
          { hidden: true, visible: false, elements: 0 }, what);
      } else {
        assert.deepEqual({ hidden: h.hidden, visible: h.visible, look: h.look, parts: h.parts },
          { hidden: false, visible: true, look, parts }, what);
      }
    }
  });

  test('outside texts show literally, never as markup', async () => {
    const text = '<img src=x onerror="window.__hit=1"><b>negrito</b> & "aspas"';
    await state({ state: 'pasted', text, words: 3 });
    assert.deepEqual((await hud()).parts[1], { kind: 'text', text });
    await state({ state: 'error', message: '<i>falhou</i>' });
    assert.deepEqual((await hud()).parts[1], { kind: 'right', text: '<i>falhou</i>' });
    await state({ state: 'refining', provider: '<u>p</u>' });
    assert.deepEqual((await hud()).parts[2], { kind: 'right', text: '<u>p</u>' });
    assert.equal(await page.evaluate(() => document.querySelectorAll('#hud img, #hud b, #hud i, #hud u').length), 0);
  });

  test('the clock keeps its start across listening payloads and restarts after another state', async () => {
    const clock = async () => (await hud()).parts[2].text;
    await state({ state: 'listening', mode: 'transcribe' });
    await page.clock.runFor(3000);
    assert.equal(await clock(), '0:03');
    await state({ state: 'listening', mode: 'transcribe', locked: true });
    assert.equal(await clock(), 'mãos livres');
    await page.clock.runFor(62000);
    assert.equal(await clock(), 'mãos livres');
    // Without the latch the same run shows its full length again: the start stayed at the first payload.
    await state({ state: 'listening', mode: 'transcribe' });
    assert.equal(await clock(), '1:05');
    await page.clock.runFor(999);
    assert.equal(await clock(), '1:05');
    await page.clock.runFor(250);
    assert.equal(await clock(), '1:06');
    await state({ state: 'transcribing' });
    await page.clock.runFor(5000);
    await state({ state: 'listening' });
    assert.equal(await clock(), '0:00');
    await page.clock.runFor(600000);
    assert.equal(await clock(), '10:00');
  });

  test('the clock stops outside listening', async () => {
    await state({ state: 'listening' });
    await state({ state: 'pasted', text: 'a', words: 1 });
    await page.clock.runFor(5000);
    assert.deepEqual((await hud()).parts.map((p) => p.text ?? p.kind), ['Colado', 'a', '1 palavra']);
  });

  test('levels set the bar heights, clamped to 0..1', async () => {
    await state({ state: 'listening', showTimer: false, locked: false });
    assert.deepEqual((await hud()).heights, Array(12).fill('rest'));
    const expected = (v, t) => Array.from({ length: 12 }, (_, i) => `${barHeight(v, i, t)}px`);
    for (const v of [0.6, 1, 1.7, 0]) {
      await page.clock.runFor(83);
      await level(v);
      const h = await hud();
      assert.deepEqual(h.heights, expected(v, await now()), `level ${v}`);
      assert.equal(h.parts[2].text, '', 'empty clock without the timer');
    }
    await level(1.7);
    const clamped = (await hud()).heights;
    await level(1);
    assert.deepEqual((await hud()).heights, clamped);
    assert.ok(clamped.some((x) => x !== '2px'), 'full level lifts the bars');
  });

  test('a run of silent blocks mutes only after more than 1500 ms, and a level of 0 undoes it', async () => {
    await state({ state: 'listening', mode: 'translate' });
    await level(0.8);
    const moving = (await hud()).heights;
    await level(-1);
    await page.clock.runFor(1000);
    await level(-1);
    await page.clock.runFor(500);
    await level(-1);
    let h = await hud();
    assert.equal(h.look, 'normal', 'exactly 1500 ms does not switch');
    assert.equal(h.parts[0].text, 'Ouvindo · traduzir');
    assert.deepEqual(h.heights, moving, 'silent blocks leave the bars alone');
    await page.clock.runFor(1);
    await level(-0.5);
    h = await hud();
    assert.deepEqual({ look: h.look, label: h.parts[0].text, heights: h.heights },
      { look: 'muted', label: 'Microfone sem sinal', heights: Array(12).fill('rest') });
    assert.equal(h.parts[2].text, '0:01');
    await level(0);
    h = await hud();
    assert.deepEqual({ look: h.look, label: h.parts[0].text, heights: h.heights },
      { look: 'normal', label: 'Ouvindo · traduzir', heights: Array(12).fill('2px') });
  });

  test('a new listening payload ends the muted look', async () => {
    await state({ state: 'listening' });
    await level(-1);
    await page.clock.runFor(2000);
    await level(-1);
    assert.equal((await hud()).look, 'muted');
    await state({ state: 'listening', locked: true });
    const h = await hud();
    assert.deepEqual({ look: h.look, label: h.parts[0].text }, { look: 'normal', label: 'Ouvindo' });
    // The silent run starts over too: one more -1 does not mute at once.
    await level(-1);
    assert.equal((await hud()).look, 'normal');
  });

  test('levels before any state and outside listening change nothing', async () => {
    const initial = await hud();
    await level(0.9);
    await page.clock.runFor(2000);
    await level(-1);
    await page.clock.runFor(2000);
    await level(-1);
    assert.deepEqual(await hud(), initial);
    assert.equal(initial.hidden, true);
    await state({ state: 'listening' });
    await state({ state: 'transcribing' });
    const before = await hud();
    await level(1);
    await page.clock.runFor(5000);
    await level(-1);
    assert.deepEqual(await hud(), before);
  });

  test('the anchor puts the strip at the left end, the right end or the centre', async () => {
    // [anchor, where]; the window is 440 wide with 2 px free at each end.
    const CASES = [['bottom-left', 'left'], ['left', 'left'], ['top-left', 'left'],
      ['top-right', 'right'], ['right', 'right'], ['bottom-right', 'right'],
      ['top', 'centre'], ['center', 'centre'], ['bottom', 'centre'], [undefined, 'centre'], ['', 'centre']];
    for (const [anchor, where] of CASES) {
      const payload = { state: 'nothing', showText: true, showTimer: true };
      if (anchor !== undefined) payload.anchor = anchor;
      await fire('overlay-state', payload);
      const box = await page.locator('#hud').boundingBox();
      const at = box.x === 2 ? 'left' : box.x + box.width === 438 ? 'right'
        : Math.abs(box.x + box.width / 2 - 220) < 1 ? 'centre' : `x=${box.x}`;
      assert.equal(at, where, String(anchor));
      assert.deepEqual([box.y, box.height], [4, 40], `vertically centred, ${anchor}`);
      assert.ok(box.width >= 200, `at least 200 wide, ${anchor}`);
    }
  });

  test('reduced motion holds the track segment at 35% and bars jump without easing', async () => {
    const motion = () => page.evaluate(() => {
      const seg = document.querySelector('#hud .hud-seg');
      return { seg: seg && getComputedStyle(seg).animationName, left: seg && getComputedStyle(seg).left,
        bar: [...document.querySelectorAll('#hud .hud-bar')].map((b) => getComputedStyle(b).transitionDuration)[0] };
    });
    await state({ state: 'listening' });
    assert.equal((await motion()).bar, '0.08s');
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.equal((await motion()).bar, '0s');
    await state({ state: 'refining' });
    const still = await motion();
    assert.equal(still.seg, 'none');
    // Layout works in 1/64 px, so 22.4 px comes back as 22.39.
    assert.ok(Math.abs(parseFloat(still.left) - 64 * 0.35) < 0.05, still.left);
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.equal((await motion()).seg, 'hud-slide');
  });

  test('a short pasted text gives a narrow strip', async () => {
    await state({ state: 'pasted', text: 'oi', words: 1, anchor: 'left' });
    const box = await page.locator('#hud').boundingBox();
    assert.ok(box.width >= 200 && box.width < 300, JSON.stringify(box));
  });

  test('a long pasted text is cut to the window, with the word count still shown', async () => {
    await state({ state: 'pasted', text: 'palavra '.repeat(200), words: 200 });
    const box = await page.locator('#hud').boundingBox();
    assert.deepEqual([box.x, box.width], [2, 436]);
    const right = await page.locator('#hud .hud-right').boundingBox();
    const text = await page.locator('#hud .hud-text').boundingBox();
    assert.ok(right.x + right.width <= 438 - 14 + 0.5, JSON.stringify(right));
    assert.ok(text.x + text.width <= right.x, 'the text stops before the word count');
    assert.equal(await page.evaluate(() => {
      const el = document.querySelector('#hud .hud-right');
      return el.scrollWidth <= el.clientWidth;
    }), true, 'the word count is shown whole');
  });
});

describe('without the page API', () => {
  test('the page waits for window.overlayApi and subscribes once it appears', async () => {
    const p = await browser.context.newPage();
    try {
      await p.clock.install({ time: T0 - 1000 });
      await p.clock.pauseAt(T0);
      await p.goto(server.url('/overlay-visualizer.html'));
      await p.clock.runFor(300);
      assert.equal(await p.evaluate(() => document.getElementById('hud').hidden), true);
      await p.evaluate(() => {
        window.__subscribed = [];
        window.overlayApi = {
          onState: (cb) => { window.__subscribed.push('state'); window.__state = cb; },
          onAudioLevel: () => { window.__subscribed.push('level'); },
        };
      });
      await p.clock.runFor(30);
      assert.deepEqual(await p.evaluate(() => window.__subscribed), ['state', 'level']);
      await p.evaluate(() => window.__state({ state: 'cancelled' }));
      assert.equal(await p.evaluate(() => document.getElementById('hud').textContent), 'Canceladonada colado');
    } finally {
      await p.close();
    }
  });
});

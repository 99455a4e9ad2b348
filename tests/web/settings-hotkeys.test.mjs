// The two shortcut fields of the settings page in Chromium, typed into with real key events: key
// chips, capture, the native capture flag, Escape, held and lost modifiers.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { DEFAULTS, calls, fire, idle, logs, openPage, settings, startSettings, stopSettings } from './settings-fakes.mjs';

before(startSettings);
after(stopSettings);

const field = (page, id) => page.evaluate((i) => {
  const f = document.getElementById(i);
  const box = f.querySelector('.hk-capture');
  return {
    chips: f.querySelector('.hk-chips').hidden ? null
      : [...f.querySelector('.hk-chips').children].map((c) => (c.tagName === 'KBD' ? c.textContent : `(${c.textContent})`)),
    box: box.hidden ? null : box.textContent,
    button: f.querySelector('.hk-edit').textContent,
  };
}, id);
const flags = async (page) => (await calls(page, 'set_recording_hotkey')).map((c) => c[1].isRecording);

async function ditado(opts) {
  const page = await openPage(opts);
  await page.click('[data-nav="ditado"]');
  return page;
}

describe('key chips', () => {
  test('each field shows its accelerator in display order, or "sem atalho"', async () => {
    const page = await openPage({ config: { translateHotkey: '' } });
    try {
      assert.deepEqual(await field(page, 'hk-transcribe'), { chips: ['Shift', 'Ctrl', 'Espaço'], box: null, button: 'Editar' });
      assert.deepEqual(await field(page, 'hk-translate'), { chips: ['(sem atalho)'], box: null, button: 'Editar' });
      await fire(page, 'config-changed', { ...DEFAULTS, translateHotkey: 'RightOption+K' });
      assert.deepEqual((await field(page, 'hk-translate')).chips, ['R-Alt', 'K']);
    } finally {
      await page.close();
    }
  });
});

describe('capture', () => {
  test('the examples: capture box while typing, pending accelerator saved by "Salvar"', async () => {
    // [keys held down in order, capture box, accelerator saved (null: nothing saved)]
    const CASES = [
      [['ControlLeft', 'ShiftLeft', 'Space'], 'Ctrl+Shift+Space', 'Control+Shift+Space'],
      [['AltRight', 'KeyK'], 'R-Alt+K', 'RightOption+K'],
      [['MetaLeft', 'F5'], 'Win+F5', 'Command+F5'],
      [['ControlLeft'], 'Ctrl', null],
      [['F9'], 'F9', 'F9'],
      [['ArrowUp'], 'ARROWUP', 'ArrowUp'],
    ];
    const page = await ditado();
    try {
      for (const [keys, box, saved] of CASES) {
        const before = (await settings(page)).length;
        const shownBefore = (await field(page, 'hk-transcribe')).chips;
        await page.click('#hk-transcribe .hk-edit');
        assert.deepEqual(await field(page, 'hk-transcribe'), { chips: null, box: 'Digite o atalho', button: 'Salvar' });
        for (const k of keys) await page.keyboard.down(k);
        assert.equal((await field(page, 'hk-transcribe')).box, box, keys.join(' '));
        for (const k of [...keys].reverse()) await page.keyboard.up(k);
        await page.click('#hk-transcribe .hk-edit');
        await idle(page);
        const sent = (await settings(page)).slice(before);
        assert.deepEqual(sent, saved ? [{ key: 'hotkey', value: saved }] : [], keys.join(' '));
        const after = await field(page, 'hk-transcribe');
        assert.equal(after.button, 'Editar');
        assert.equal(after.box, null);
        if (!saved) assert.deepEqual(after.chips, shownBefore, 'the old shortcut shows again');
      }
      assert.deepEqual((await field(page, 'hk-transcribe')).chips, ['↑']);
      assert.deepEqual(await flags(page), [false, ...CASES.flatMap(() => [true, false])]);
    } finally {
      await page.close();
    }
  });

  test('Escape ends without saving, even with a pending accelerator, and never becomes a shortcut', async () => {
    const page = await ditado();
    try {
      const seen = await page.evaluate(() => {
        window.__outside = 0;
        window.addEventListener('keydown', () => { window.__outside += 1; });
      });
      assert.equal(seen, undefined);
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.press('Control+KeyJ');
      await page.keyboard.press('Escape');
      await idle(page);
      assert.deepEqual(await settings(page), []);
      assert.deepEqual(await field(page, 'hk-transcribe'), { chips: ['Shift', 'Ctrl', 'Espaço'], box: null, button: 'Editar' });
      assert.deepEqual(await flags(page), [false, true, false]);
      assert.equal(await page.evaluate(() => window.__outside), 0, 'keys of a capture reach no other handler');
      // Outside a capture the keys go on as usual.
      await page.keyboard.press('KeyA');
      assert.equal(await page.evaluate(() => window.__outside), 1);
    } finally {
      await page.close();
    }
  });

  test('"Editar" of the other field ends the first capture unsaved and starts the second', async () => {
    const page = await ditado();
    try {
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.press('Control+KeyK');
      // The translation field sits in another pane; its button is pressed where it is.
      await page.evaluate(() => document.querySelector('#hk-translate .hk-edit').click());
      await idle(page);
      assert.deepEqual(await flags(page), [false, true, false, true]);
      assert.deepEqual(await settings(page), []);
      assert.deepEqual((await field(page, 'hk-transcribe')).chips, ['Shift', 'Ctrl', 'Espaço']);
      assert.deepEqual(await field(page, 'hk-translate'), { chips: null, box: 'Digite o atalho', button: 'Salvar' });
      await page.keyboard.press('Alt+KeyT');
      // A click anywhere outside the field under capture saves.
      await page.click('#pane-ditado .pane-title');
      await idle(page);
      assert.deepEqual(await settings(page), [{ key: 'translateHotkey', value: 'Option+T' }]);
      assert.deepEqual((await field(page, 'hk-translate')).chips, ['Alt', 'T']);
      assert.deepEqual(await flags(page), [false, true, false, true, false]);
    } finally {
      await page.close();
    }
  });

  test('modifiers held before the capture come from the flags', async () => {
    // [modifier held while "Editar" is clicked, capture box, accelerator]
    const CASES = [
      ['ControlLeft', 'Ctrl+K', 'Control+K'],
      ['MetaLeft', 'Win+K', 'CommandOrControl+K'],
      ['ShiftRight', 'Shift+K', 'Shift+K'],
    ];
    const page = await ditado();
    try {
      for (const [held, box, saved] of CASES) {
        await page.keyboard.down(held);
        await page.click('#hk-transcribe .hk-edit');
        await page.keyboard.press('KeyK');
        assert.equal((await field(page, 'hk-transcribe')).box, box, held);
        await page.keyboard.up(held);
        await page.click('#hk-transcribe .hk-edit');
        await idle(page);
        assert.deepEqual((await settings(page)).at(-1), { key: 'hotkey', value: saved }, held);
      }
    } finally {
      await page.close();
    }
  });

  test('a modifier whose key-up was lost is dropped by the flags of the next key-up', async () => {
    const page = await ditado();
    try {
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.down('ShiftLeft');
      // The focus left the window before Shift was released: its key-up never came.
      await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keyup',
        { key: 'a', code: 'KeyA', shiftKey: false, bubbles: true })));
      await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown',
        { key: 'k', code: 'KeyK', shiftKey: false, bubbles: true, cancelable: true })));
      assert.equal((await field(page, 'hk-transcribe')).box, 'K');
      await page.click('#hk-transcribe .hk-edit');
      await idle(page);
      assert.deepEqual(await settings(page), [{ key: 'hotkey', value: 'K' }]);
      await page.keyboard.up('ShiftLeft');
    } finally {
      await page.close();
    }
  });

  test('right Alt as AltGr: "AltGraph" with the Alt flag off still captures RightOption', async () => {
    // What Chromium on X11 sends with a layout whose right Alt is AltGr (pt-BR ABNT2): the key is
    // "AltGraph", the Alt flag stays off, and the keys pressed with it carry the AltGr state.
    const ALTGR = { key: 'AltGraph', code: 'AltRight', location: 2 };
    const K = { key: 'k', code: 'KeyK' };
    const WITH_ALTGR = { modifierAltGraph: true };
    // [events in order, capture box after them, accelerator saved (null: nothing saved)]
    const CASES = [
      [[['keydown', ALTGR], ['keydown', { ...K, ...WITH_ALTGR }], ['keyup', { ...K, ...WITH_ALTGR }],
        ['keyup', { ...ALTGR, ...WITH_ALTGR }]], 'R-Alt+K', 'RightOption+K'],
      [[['keydown', ALTGR], ['keyup', { ...ALTGR, ...WITH_ALTGR }]], 'R-Alt', null],
      // The key-up of AltGr was lost to a global shortcut: the next key, with AltGr up, stands alone.
      [[['keydown', ALTGR], ['keydown', { ...K, ...WITH_ALTGR }], ['keydown', K]], 'K', 'K'],
    ];
    const page = await ditado();
    try {
      for (const [events, box, saved] of CASES) {
        const before = (await settings(page)).length;
        await page.click('#hk-transcribe .hk-edit');
        await page.evaluate((list) => {
          for (const [type, init] of list) {
            document.dispatchEvent(new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init }));
          }
        }, events);
        const label = events.map(([t, i]) => `${t} ${i.key}`).join(', ');
        assert.equal((await field(page, 'hk-transcribe')).box, box, label);
        await page.click('#hk-transcribe .hk-edit');
        await idle(page);
        assert.deepEqual((await settings(page)).slice(before), saved ? [{ key: 'hotkey', value: saved }] : [], label);
      }
    } finally {
      await page.close();
    }
  });

  test('a refused accelerator is logged and the old shortcut shows again', async () => {
    const page = await ditado({ refuseKeys: ['hotkey'] });
    try {
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.press('Control+KeyY');
      await page.click('#hk-transcribe .hk-edit');
      await idle(page);
      assert.deepEqual(await settings(page), [{ key: 'hotkey', value: 'Control+Y' }]);
      assert.ok((await logs(page)).includes('[error] setting hotkey failed: invalid value for hotkey'));
      assert.deepEqual((await field(page, 'hk-transcribe')).chips, ['Shift', 'Ctrl', 'Espaço']);
    } finally {
      await page.close();
    }
  });

  test('a settings reply during a capture re-renders only the other field', async () => {
    const page = await ditado();
    try {
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.press('Control+KeyM');
      await fire(page, 'config-changed', { ...DEFAULTS, hotkey: 'F2', translateHotkey: 'F3' });
      assert.deepEqual(await field(page, 'hk-transcribe'), { chips: null, box: 'Ctrl+M', button: 'Salvar' });
      assert.deepEqual((await field(page, 'hk-translate')).chips, ['F3']);
      await page.click('#hk-transcribe .hk-edit');
      await idle(page);
      assert.deepEqual(await settings(page), [{ key: 'hotkey', value: 'Control+M' }]);
    } finally {
      await page.close();
    }
  });

  test('a page that is hidden ends its capture without saving', async () => {
    const page = await ditado();
    try {
      await page.click('#hk-transcribe .hk-edit');
      await page.keyboard.press('Control+KeyH');
      await page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { value: true, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await idle(page);
      assert.deepEqual(await flags(page), [false, true, false]);
      assert.deepEqual(await settings(page), []);
      assert.deepEqual(await field(page, 'hk-transcribe'), { chips: ['Shift', 'Ctrl', 'Espaço'], box: null, button: 'Editar' });
    } finally {
      await page.close();
    }
  });
});

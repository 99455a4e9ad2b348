// The two shortcut fields: key chips, and the capture mode that turns typed keys into an
// accelerator text. While a capture runs the native side ignores the dictation shortcuts, so the
// capture flag is set exactly from a start to its end.
import {
  buildAcceleratorString, getEventDisplayString, kbdNodes, pressModifier, releaseModifiers,
} from './ui.js';

// Keys whose press alone never makes a shortcut pending ("OS" is how some engines name Meta,
// "AltGraph" is right Alt where it is AltGr).
const LONE_MODIFIERS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'OS', 'AltGraph']);

export function installHotkeyFields({ api, save, getConfig, doc = document }) {
  const fields = [...doc.querySelectorAll('[data-hotkey]')].map((root) => ({
    root,
    key: root.dataset.hotkey,
    chips: root.querySelector('.hk-chips'),
    box: root.querySelector('.hk-capture'),
    button: root.querySelector('.hk-edit'),
  }));
  const held = new Set();
  let capture = null;

  function showChips(field) {
    field.chips.replaceChildren(...kbdNodes(getConfig()?.[field.key], doc));
    field.chips.hidden = false;
    field.box.hidden = true;
    field.button.textContent = 'Editar';
  }

  // The field under capture keeps what the user typed.
  function renderHotkeys() {
    for (const field of fields) if (capture?.field !== field) showChips(field);
  }

  function setFlag(isRecording) {
    Promise.resolve(api.setRecordingHotkey(isRecording)).catch(() => {});
  }

  function finishCapture(saving) {
    if (!capture) return;
    const { field, pending } = capture;
    capture = null;
    held.clear();
    setFlag(false);
    if (saving && pending) {
      save(field.key, pending);
    } else {
      renderHotkeys();
    }
  }

  function startCapture(field) {
    if (capture) finishCapture(false);
    capture = { field, pending: null };
    field.chips.hidden = true;
    field.box.hidden = false;
    field.box.textContent = 'Digite o atalho';
    field.button.textContent = 'Salvar';
    held.clear();
    setFlag(true);
  }

  for (const field of fields) {
    field.button.addEventListener('click', (e) => {
      e.stopPropagation();
      if (capture?.field === field) finishCapture(true);
      else startCapture(field);
    });
  }

  doc.addEventListener('click', (e) => {
    if (capture && !capture.field.root.contains(e.target)) finishCapture(true);
  });

  doc.addEventListener('keydown', (e) => {
    if (!capture) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    pressModifier(e, held);
    if (e.key === 'Escape') {
      finishCapture(false);
      return;
    }
    const shown = getEventDisplayString(e, held);
    if (shown) capture.field.box.textContent = shown;
    const accelerator = buildAcceleratorString(e, held);
    if (accelerator && !LONE_MODIFIERS.has(e.key)) capture.pending = accelerator;
  }, true);

  doc.addEventListener('keyup', (e) => {
    if (!capture) return;
    e.preventDefault();
    releaseModifiers(e, held);
  }, true);

  return { renderHotkeys, finishCapture, isCapturing: (key) => capture?.field.key === key };
}

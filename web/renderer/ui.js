// Key names for people and for the native shortcut parser, and the page log. Everything here but
// `log` and `kbdNodes` is a function of values, so the shortcut rules can be checked alone.

// Physical modifier keys as the capture tells them apart (left and right are different shortcuts).
export const MODIFIER_CODES = Object.freeze({
  MetaLeft: 'Command',
  MetaRight: 'RightCommand',
  ControlLeft: 'Control',
  ControlRight: 'RightControl',
  AltLeft: 'Option',
  AltRight: 'RightOption',
  ShiftLeft: 'Shift',
  ShiftRight: 'RightShift',
});

// The order of held modifiers in an accelerator, with the name each one is shown by.
const HELD_ORDER = [
  ['Command', 'Win'],
  ['RightCommand', 'R-Win'],
  ['Control', 'Ctrl'],
  ['RightControl', 'R-Ctrl'],
  ['Option', 'Alt'],
  ['RightOption', 'R-Alt'],
  ['Shift', 'Shift'],
  ['RightShift', 'R-Shift'],
];

const GLYPHS = new Map([
  ...['commandorcontrol', 'control', 'ctrl', 'leftcontrol'].map((t) => [t, 'Ctrl']),
  ['rightcontrol', 'R-Ctrl'],
  ...['command', 'leftcommand', 'meta', 'super'].map((t) => [t, 'Win']),
  ['rightcommand', 'R-Win'],
  ...['shift', 'leftshift'].map((t) => [t, 'Shift']),
  ['rightshift', 'R-Shift'],
  ...['option', 'alt', 'leftoption'].map((t) => [t, 'Alt']),
  ['rightoption', 'R-Alt'],
]);

const KEY_LABELS = new Map([
  ['space', 'Espaço'],
  ['enter', '↵'],
  ['escape', 'Esc'],
  ['esc', 'Esc'],
  ['tab', 'Tab'],
  ['arrowup', '↑'],
  ['arrowdown', '↓'],
  ['arrowleft', '←'],
  ['arrowright', '→'],
]);

// CommandOrControl reads "Ctrl" but sorts after Shift, where the Command key would be.
export const MODIFIER_ORDER = Object.freeze([
  'control', 'ctrl', 'leftcontrol', 'rightcontrol', 'alt', 'option', 'leftoption', 'rightoption',
  'rightalt', 'shift', 'leftshift', 'rightshift', 'commandorcontrol', 'cmdorctrl', 'command',
  'leftcommand', 'rightcommand', 'meta', 'super',
]);

// Keys that only modify; a combination of these alone never becomes a shortcut. "AltGraph" is
// right Alt on layouts where it is AltGr.
const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Shift', 'Alt', 'Ctrl', 'Command', 'AltGraph']);

export function glyph(token) {
  const t = String(token);
  return GLYPHS.get(t.toLowerCase()) ?? t;
}

export function keyLabel(token) {
  const t = String(token).trim();
  const lower = t.toLowerCase();
  return KEY_LABELS.get(lower) ?? GLYPHS.get(lower) ?? t.toUpperCase();
}

// Tokens in display order; unknown tokens follow the known ones in their own order.
export function displayOrder(tokens) {
  const rank = (t) => {
    const i = MODIFIER_ORDER.indexOf(String(t).trim().toLowerCase());
    return i < 0 ? MODIFIER_ORDER.length : i;
  };
  return tokens.map((t, i) => [rank(t), i, t]).sort((a, b) => a[0] - b[0] || a[1] - b[1])
      .map((e) => e[2]);
}

// The key labels of an accelerator in display order; empty for an empty or absent text.
export function hotkeyLabels(accelerator) {
  if (accelerator === undefined || accelerator === null || accelerator === '') return [];
  return displayOrder(String(accelerator).split('+')).map(keyLabel);
}

export const NO_HOTKEY = 'sem atalho';

export function hotkeyText(accelerator) {
  const labels = hotkeyLabels(accelerator);
  return labels.length ? labels.join('+') : NO_HOTKEY;
}

// The key chips of an accelerator as nodes (labels go in as text, never as markup).
export function kbdNodes(accelerator, doc = document) {
  const labels = hotkeyLabels(accelerator);
  if (!labels.length) {
    const none = doc.createElement('span');
    none.className = 'note';
    none.textContent = NO_HOTKEY;
    return [none];
  }
  return labels.map((label) => {
    const chip = doc.createElement('kbd');
    chip.textContent = label;
    return chip;
  });
}

// Held modifiers first; when none was seen going down (it was held before the capture began),
// the event's own flags stand in.
function modifierParts(e, held, fromFlags, useDisplayNames) {
  const parts = HELD_ORDER.filter(([name]) => held.has(name))
      .map(([name, shown]) => (useDisplayNames ? shown : name));
  if (parts.length) return parts;
  return fromFlags.filter(([flag]) => e[flag]).map(([, name]) => name);
}

const ACCELERATOR_FLAGS = [
  ['metaKey', 'CommandOrControl'], ['ctrlKey', 'Control'], ['altKey', 'Alt'], ['shiftKey', 'Shift'],
];
const DISPLAY_FLAGS = [['ctrlKey', 'Ctrl'], ['altKey', 'Alt'], ['shiftKey', 'Shift'], ['metaKey', 'Win']];
const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

export function isModifierKey(key) {
  return MODIFIER_KEYS.has(key);
}

// The accelerator text of a key-down, or null for modifiers alone.
export function buildAcceleratorString(e, held) {
  const parts = modifierParts(e, held, ACCELERATOR_FLAGS, false);
  if (isModifierKey(e.key)) return parts.length ? parts.join('+') : null;
  const code = e.code ?? '';
  let name;
  if (/^Key[A-Z]$/.test(code)) name = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) name = code.slice(5);
  else if (code === 'Space' || e.key === ' ') name = 'Space';
  else if (code.startsWith('F') && code.length <= 3) name = code;
  else if (ARROWS.has(e.key)) name = e.key;
  else name = String(e.key).toUpperCase();
  return [...parts, name].join('+');
}

// What the capture box shows for a key-down.
export function getEventDisplayString(e, held) {
  const parts = modifierParts(e, held, DISPLAY_FLAGS, true);
  if (!isModifierKey(e.key)) {
    const code = e.code ?? '';
    if (code === 'Space' || e.key === ' ') parts.push('Space');
    else if (/^Key[A-Z]$/.test(code)) parts.push(code.slice(3));
    else if (/^Digit[0-9]$/.test(code)) parts.push(code.slice(5));
    else parts.push(String(e.key).toUpperCase());
  }
  return parts.join('+');
}

// A key-up whose flag is off drops both sides of that modifier, so a release that never arrived
// (the focus left the window meanwhile) does not stay held. Where right Alt is AltGr it leaves the
// Alt flag off, and its own AltGr state tells whether it is still down.
const altGraphDown = (e) => e.getModifierState?.('AltGraph') === true;
const RELEASE_BY_FLAG = [
  [(e) => e.metaKey, ['Command', 'RightCommand']],
  [(e) => e.ctrlKey, ['Control', 'RightControl']],
  [(e) => e.altKey, ['Option']],
  [(e) => e.altKey || altGraphDown(e), ['RightOption']],
  [(e) => e.shiftKey, ['Shift', 'RightShift']],
];

const heldName = (code) => (Object.hasOwn(MODIFIER_CODES, code) ? MODIFIER_CODES[code] : null);

function dropByFlags(e, held) {
  for (const [down, names] of RELEASE_BY_FLAG) {
    if (!down(e)) names.forEach((n) => held.delete(n));
  }
}

export function releaseModifiers(e, held) {
  const name = heldName(e.code);
  if (name) held.delete(name);
  dropByFlags(e, held);
}

// A key-down's flags are checked too: the key-ups of a combination the X server handed to a
// global shortcut (the old shortcut pressed during a capture) never reach the page.
export function pressModifier(e, held) {
  dropByFlags(e, held);
  const name = heldName(e.code);
  if (name) held.add(name);
}

// An element holding outside text as text only.
export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The text of a rejected command: the native side rejects with its error string.
export const errorText = (e) => (e instanceof Error ? e.message : String(e));

// The page log: the developer console and the native log.
export function log(line, type = 'info') {
  const text = `[${type}] ${line}`;
  if (type === 'error') console.error(text);
  else console.log(text);
  window.api?.logToMain?.(text);
}

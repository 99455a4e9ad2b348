// What the overlay strip shows for each state, kept free of the DOM so it can be checked alone.

export const BARS = 12;
export const MUTE_AFTER_MS = 1500;
export const CLOCK_EVERY_MS = 250;

export const LANG = Object.freeze({
  en: 'EN', pt: 'PT', es: 'ES', fr: 'FR', de: 'DE', it: 'IT', ja: 'JA', ko: 'KO', zh: 'ZH', ru: 'RU',
});

const orDefault = (value, fallback) =>
  value === undefined || value === null || value === '' ? fallback : String(value);

export function wordCountText(words) {
  const n = words ?? 0;
  return n === 1 ? '1 palavra' : `${n} palavras`;
}

export function elapsedText(ms) {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function clockText(payload, startedAt, now) {
  if (payload.locked === true) return 'mãos livres';
  if (payload.showTimer === false) return '';
  return elapsedText(now - startedAt);
}

export function listeningLabel(payload, noSignal) {
  if (noSignal) return 'Microfone sem sinal';
  return payload.mode === 'translate' ? 'Ouvindo · traduzir' : 'Ouvindo';
}

// Only the target codes the strip knows get their own label; every other code reads as English.
export function targetCode(target) {
  return typeof target === 'string' && Object.hasOwn(LANG, target) ? LANG[target] : 'EN';
}

export function anchorEdges(anchor) {
  const text = anchor === undefined || anchor === null ? '' : String(anchor);
  return { left: text.includes('left'), right: text.includes('right') };
}

// The content of every state but "listening", whose clock and meter the page keeps alive itself.
// null: the strip is hidden. middle is 'bars', 'track', 'text' or null.
export function describeState(payload) {
  switch (payload.state) {
    case 'listening':
      return { look: 'normal', label: listeningLabel(payload, false), middle: 'bars', right: null };
    case 'transcribing':
      return { look: 'normal', label: 'Transcrevendo', middle: 'track', right: 'no computador' };
    case 'refining':
      return { look: 'normal', label: 'Refinando', middle: 'track', right: orDefault(payload.provider, 'IA') };
    case 'translating':
      return {
        look: 'normal', label: `Traduzindo → ${targetCode(payload.target)}`, middle: 'track',
        right: 'OpenRouter',
      };
    case 'pasted':
      return {
        look: 'normal', label: 'Colado',
        middle: payload.showText === false ? null : 'text',
        text: orDefault(payload.text, ''),
        right: wordCountText(payload.words),
      };
    case 'nothing':
      return { look: 'muted', label: 'Nada ouvido', middle: null, right: 'nada colado' };
    case 'cancelled':
      return { look: 'muted', label: 'Cancelado', middle: null, right: 'nada colado' };
    case 'error':
      return { look: 'error', label: 'Erro', middle: null, right: orDefault(payload.message, 'algo falhou') };
    default:
      return null;
  }
}

// The no-signal rule for one level while listening. Returns the new deadSince and what to do:
// 'mute' (draw the no-signal look), 'unmute' (draw the normal look, then move the bars),
// 'still' (leave the bars alone) or 'bars' (move them).
export function levelStep(deadSince, muted, level, now) {
  if (level < 0) {
    const since = deadSince === 0 ? now : deadSince;
    const action = now - since > MUTE_AFTER_MS && !muted ? 'mute' : 'still';
    return { deadSince: since, action };
  }
  if (deadSince !== 0 && muted) return { deadSince: 0, action: 'unmute' };
  return { deadSince: 0, action: 'bars' };
}

export function barHeight(level, index, now) {
  const l = Math.min(1, Math.max(0, level));
  const wobble = 0.55 + 0.45 * Math.abs(Math.sin(now / 120 + 0.9 * index));
  return Math.round(2 + l * wobble * 16);
}

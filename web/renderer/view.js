// What the settings panes show, decided from values alone: the home texts and figures, the
// history rows, the glossary and the level meters. The DOM code in renderer.js only draws it.
import { formatInt, formatSeconds, formatTime } from './format.js';

export const KIND_LABEL = Object.freeze({
  local: 'Local', refined: 'Refinado', translated: 'Traduzido', nothing: '—',
});

export const LANGUAGE_NAME = Object.freeze({
  en: 'inglês', pt: 'português', es: 'espanhol', fr: 'francês', de: 'alemão', it: 'italiano',
  ja: 'japonês', ko: 'coreano', zh: 'chinês', ru: 'russo',
});

export const DEFAULT_PASTE_LAST = 'CommandOrControl+Alt+V';
export const HISTORY_ROWS = 5;

const own = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined);

export const kindLabel = (kind) => own(KIND_LABEL, kind) ?? '';

// The home sentence as pieces: plain texts and {keys} for an accelerator shown as key chips.
export function homeSentence(config) {
  const verb = config.triggerMode === 'hold' ? 'Segure' : 'Toque';
  const parts = [`${verb} `, { keys: config.hotkey }, ' para ditar'];
  if (config.translateEnabled === true && config.translateHotkey) {
    const language = own(LANGUAGE_NAME, config.targetLanguage) ?? 'inglês';
    parts.push(', ', { keys: config.translateHotkey }, ` para traduzir para ${language}`);
  }
  parts.push('.');
  return parts;
}

export function pasteLastAccelerator(appInfo) {
  return appInfo?.pasteLastHotkey || DEFAULT_PASTE_LAST;
}

export function retentionNote(historyDays) {
  if (historyDays === 0) return 'O histórico não é guardado: estas linhas somem quando o app fecha.';
  return `Guardado por ${historyDays} dias neste computador. Só o texto, nunca o áudio.`;
}

function localMidnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The three figures of today: dictations, words and the mean stop-to-text time.
export function todayFigures(entries, now) {
  const since = localMidnight(now);
  const today = entries.filter((e) => e.at >= since && e.kind !== 'nothing');
  const words = today.reduce((sum, e) => sum + (Number(e.words) || 0), 0);
  const latency = today.length
    ? formatSeconds(today.reduce((sum, e) => sum + (Number(e.latencyMs) || 0), 0) / today.length)
    : '—';
  return { count: formatInt(today.length), words: formatInt(words), latency };
}

// The rows of the home list, newest first, whatever their kind.
export function historyRows(entries) {
  return entries.slice(0, HISTORY_ROWS).map((e) => {
    const time = formatTime(e.at);
    if (e.kind === 'nothing') {
      return { copyable: false, time, text: 'Nada ouvido · nada colado', original: null, label: '—' };
    }
    const text = String(e.text ?? '');
    const original = e.original && e.original !== text ? `Original: ${e.original}` : null;
    return { copyable: true, time, text, original, label: kindLabel(e.kind) };
  });
}

export const NO_HISTORY = 'Nenhum ditado ainda. Segure o atalho e fale.';

export function glossaryTerms(text) {
  return String(text ?? '').split(/[\n,;]/).map((t) => t.trim()).filter((t) => t !== '');
}

export function glossaryNote(count) {
  if (count === 0) return 'Nenhuma palavra ainda. Nomes próprios e termos técnicos são os que mais ganham.';
  return `${count} ${count === 1 ? 'palavra' : 'palavras'}. Entram no prompt do Whisper e no refinamento.`;
}

// The terms after adding `word`; a term already there in any letter case is not added twice.
export function addTerm(terms, word) {
  const w = word.toLocaleLowerCase();
  return terms.some((t) => t.toLocaleLowerCase() === w) ? [...terms] : [...terms, word];
}

// The terms without the nth (from 0) of those equal to `term`, or without the last of them when
// there are fewer; the list unchanged when none is left.
export function removeTerm(terms, term, nth = 0) {
  const places = terms.flatMap((t, i) => (t === term ? [i] : []));
  const gone = places[Math.min(nth, places.length - 1)];
  return terms.filter((_, i) => i !== gone);
}

// The height in pixels of bar i of a level meter; the wobble keeps a steady voice alive.
export function meterHeight(level, i, now, max) {
  const wobble = 0.55 + 0.45 * Math.abs(Math.sin(now / 130 + i));
  return Math.round(2 + Math.min(1, level * 1.4) * wobble * max);
}

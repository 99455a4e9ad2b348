// Number and time formats of the settings page ("pt-BR").

export function decimal(n, digits = 1) {
  return n.toLocaleString('pt-BR', { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
}

export const formatSeconds = (ms) => `${decimal(ms / 1000)}s`;

export function formatBytes(b) {
  if (b >= 1e9) return `${decimal(b / 1e9)} GB`;
  return `${Math.round(b / 1e6)} MB`;
}

export const formatInt = (n) => Math.round(n).toLocaleString('pt-BR');

export const timeOfDay = (date) =>
  date.toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });

// The text of a rejected command: the native side rejects with its error string.
export const errorText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

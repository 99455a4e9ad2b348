// Number and time formats of the settings page (Brazilian Portuguese).

// One decimal unless told otherwise, with a comma; no digit grouping.
export function decimal(n, digits = 1) {
  return Number(n).toFixed(digits).replace('.', ',');
}

export function formatSeconds(ms) {
  return `${decimal(ms / 1000)}s`;
}

export function formatBytes(b) {
  if (b >= 1e9) return `${decimal(b / 1e9)} GB`;
  return `${Math.round(b / 1e6)} MB`;
}

// Grouped by hand: the locale data of some engines leave four-digit numbers ungrouped.
export function formatInt(n) {
  const v = Math.round(Number(n));
  const digits = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return v < 0 ? `-${digits}` : digits;
}

const TIME = new Intl.DateTimeFormat('pt-BR', { hour: '2-digit', minute: '2-digit', hour12: false });

// Local time of day of an instant in milliseconds since the epoch.
export function formatTime(ms) {
  return TIME.format(new Date(ms));
}

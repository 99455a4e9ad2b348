// The models pane: the catalogue with sizes, the time each model really took here (from the
// history), one action per row, and this page's download with its progress bar and note.
import { formatBytes, formatSeconds } from './format.js';
import { errorText } from './ui.js';

// Shown while a file is absent, so the user knows what a download will cost.
export const MODEL_SIZE = Object.freeze({
  tiny: 77_691_713,
  base: 147_951_465,
  small: 487_601_967,
  medium: 1_533_763_059,
  'large-v3-turbo': 1_624_555_275,
});

export const MODEL_NOTE = Object.freeze({ tiny: 'rascunho rápido', 'large-v3-turbo': 'o mais preciso' });

const own = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : undefined);

// Mean latency per model name over the entries that produced text with a known model.
export function latencyByModel(history) {
  const groups = new Map();
  for (const e of Array.isArray(history) ? history : []) {
    if (!e || e.kind === 'nothing' || typeof e.model !== 'string' || e.model === '') continue;
    if (!Number.isFinite(e.latencyMs)) continue;
    const g = groups.get(e.model) ?? { sum: 0, n: 0 };
    g.sum += e.latencyMs;
    g.n += 1;
    groups.set(e.model, g);
  }
  return new Map([...groups].map(([model, g]) => [model, g.sum / g.n]));
}

// action: 'in-use' | 'cancel' | 'use' | 'download'; disabled only for a download while another runs.
export function modelRows(models, { model, history, downloading }) {
  const latency = latencyByModel(history);
  return (Array.isArray(models) ? models : []).map((m) => {
    const bytes = m.exists === true ? m.size : (own(MODEL_SIZE, m.name) ?? 0);
    const mean = latency.get(m.name);
    let action = 'download';
    if (m.name === model) action = 'in-use';
    else if (downloading !== null && m.name === downloading) action = 'cancel';
    else if (m.exists === true) action = 'use';
    return {
      name: String(m.name),
      note: own(MODEL_NOTE, m.name) ?? '',
      size: formatBytes(Number(bytes) || 0),
      time: mean === undefined ? '—' : formatSeconds(mean),
      action,
      disabled: action === 'download' && downloading !== null,
    };
  });
}

// The bar never runs past its track, whatever a server announced as the length.
export function progressView({ model, progress, total }) {
  const p = Number(progress);
  const width = Number.isFinite(p) ? Math.min(100, Math.max(0, p)) : 0;
  return {
    width: `${width}%`,
    note: `Baixando ${model} · ${Math.round(p)}% de ${formatBytes(Number(total) || 0)}`,
  };
}

export const downloadStartNote = (name) => `Baixando ${name}…`;

export function downloadEndNote(name, outcome) {
  if (outcome.ok) return `${name} baixado. Clique em "Usar" para trocar.`;
  const error = errorText(outcome.error);
  return error.includes('cancel') ? 'Download cancelado.' : `Falha ao baixar: ${error}`;
}

const ACTION_TEXT = { use: 'Usar', cancel: 'Cancelar', download: 'Baixar' };

function rowElement(row) {
  const tr = document.createElement('div');
  tr.className = 'models-row';
  tr.setAttribute('role', 'row');
  tr.dataset.model = row.name;
  if (row.action === 'in-use') tr.classList.add('is-current');
  const cell = (className) => {
    const c = tr.appendChild(document.createElement('div'));
    c.className = className;
    c.setAttribute('role', 'cell');
    return c;
  };
  const nameCell = cell('models-name');
  nameCell.appendChild(document.createElement('strong')).textContent = row.name;
  if (row.note) {
    const note = nameCell.appendChild(document.createElement('span'));
    note.className = 'models-note';
    note.textContent = row.note;
  }
  cell('models-size').textContent = row.size;
  cell('models-time').textContent = row.time;
  const actionCell = cell('models-action');
  if (row.action === 'in-use') {
    const tag = actionCell.appendChild(document.createElement('span'));
    tag.className = 'tag';
    tag.textContent = 'Em uso';
  } else {
    const button = actionCell.appendChild(document.createElement('button'));
    button.type = 'button';
    button.className = 'link';
    button.dataset.action = row.action;
    button.textContent = ACTION_TEXT[row.action];
    button.disabled = row.disabled;
  }
  return tr;
}

// The DOM side of the pane, installed by the main script, which calls the hooks it returns.
export function install({ api, save, getConfig, getHistory, log }) {
  const rowsEl = document.getElementById('models-rows');
  const track = document.getElementById('models-progress');
  const fill = document.getElementById('models-progress-fill');
  const note = document.getElementById('models-note');
  let models = [];
  let downloading = null;
  let renders = 0;

  function draw() {
    const rows = modelRows(models, { model: getConfig()?.model, history: getHistory(), downloading });
    rowsEl.replaceChildren(...rows.map(rowElement));
  }

  async function renderModels() {
    const mine = ++renders;
    let list;
    try {
      list = await api.getModels();
    } catch (e) {
      log(`models: ${errorText(e)}`, 'error');
      list = [];
    }
    // Replies may cross: only the latest render writes the table.
    if (mine !== renders) return;
    models = Array.isArray(list) ? list : [];
    draw();
  }

  async function downloadModel(name) {
    downloading = name;
    fill.style.width = '0%';
    track.hidden = false;
    note.textContent = downloadStartNote(name);
    renderModels();
    let outcome;
    try {
      await api.downloadModel(name);
      outcome = { ok: true };
    } catch (error) {
      outcome = { ok: false, error };
    }
    note.textContent = downloadEndNote(name, outcome);
    downloading = null;
    track.hidden = true;
    await renderModels();
  }

  // Only while this page's download runs: a progress event that lands after the download settled
  // would otherwise overwrite its final note and show a bar again.
  function onModelDownloadProgress(payload) {
    if (downloading === null || !payload || typeof payload !== 'object') return;
    const view = progressView(payload);
    fill.style.width = view.width;
    note.textContent = view.note;
  }

  rowsEl.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (!button || button.disabled) return;
    const name = button.closest('[data-model]').dataset.model;
    if (button.dataset.action === 'use') save('model', name);
    else if (button.dataset.action === 'cancel') api.cancelDownloadModel(name).catch(() => {});
    else if (button.dataset.action === 'download' && downloading === null) downloadModel(name);
  });

  return { renderModels, onModelDownloadProgress };
}

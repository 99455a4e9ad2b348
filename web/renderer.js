// The settings page: navigation, the setting controls, the home pane with today's figures and
// history, the glossary, the AI provider and the overlay pane. It also holds the microphone warm
// for the whole life of the program (renderer/audio.js), since its window is only ever hidden.
//
// Generic controls are found by their data attributes wherever they sit in the page, so a pane
// built by another module gets them for free:
//   <button class="switch" role="switch" data-switch="KEY">          sends the negation
//   <div class="segment" data-segment="KEY" [data-numeric]>
//     <button data-value="V">                                         sends V (a number if numeric)
//   <select data-select="KEY">                                        sends the value as text
//   <a data-external href="https://…">                                opened through open_url
//
// Panes of their own modules. renderer/models.js, renderer/system.js and renderer/onboarding.js
// each export install(ctx) returning some of these hooks (a missing hook is skipped). A module
// that cannot be loaded or installed is logged, and its panes say so to the user:
//   showVersion(version)          start-up: the version row of "sistema"
//   setAutoLaunch(enabled)        start-up: the start-at-login switch, from get_auto_launch
//   renderPermissions(status)     start-up: the permission views, from check_permissions
//   refreshPermissions()          the window got the focus
//   startPermissionPolling()      "permissoes" was shown
//   renderModels()                start-up (not awaited), a model change, "transcricao" shown,
//                                 "history-changed" while "transcricao" is shown
//   onModelDownloadProgress(p)    the event "model-download-progress"
//   startOnboarding()             start-up, while `onboarded` is false
//   onboardingShown()             true while the onboarding layer covers the page
//   onboardingMeter()             {bars, max} while the onboarding's voice step is shown, else null
//   onTranscription(p)            the event "transcription"
//   configApplied(config, prev)   after every configuration the page renders
// ctx is the `ctx` object below.
import * as audio from './renderer/audio.js';
import { decimal, formatBytes, formatInt, formatSeconds, formatTime } from './renderer/format.js';
import { installHotkeyFields } from './renderer/hotkeys.js';
import { installRecordingHandlers } from './renderer/recording.js';
import { el, errorText, hotkeyText, kbdNodes, log } from './renderer/ui.js';
import {
  NO_HISTORY, addTerm, glossaryNote, glossaryTerms, historyRows, homeSentence, meterHeight,
  pasteLastAccelerator, removeTerm, retentionNote, todayFigures,
} from './renderer/view.js';

const PANE_NOT_LOADED = 'Esta seção não carregou. Feche e abra o app de novo.';
const ONBOARDING_NOT_LOADED = 'A apresentação da primeira abertura não carregou. Feche e abra o app de novo.';
// Each pane module with the panes it fills. The onboarding fills none: its failure is told on
// the home pane by the start that would have shown it.
const PANE_MODULES = [
  { path: './renderer/models.js', panes: ['transcricao'] },
  { path: './renderer/system.js', panes: ['permissoes', 'sistema'] },
  {
    path: './renderer/onboarding.js', panes: [],
    standIn: { startOnboarding: () => showLoadFailure('inicio', ONBOARDING_NOT_LOADED) },
  },
];
const COPIED_MS = 1400;
const OR_NOTE_INITIAL = 'Se a IA não responder em 10s, o app cola o texto sem refinar e avisa no overlay.';

const api = window.api;
const $ = (id) => document.getElementById(id);

let config = null;
let appInfo = { version: '', platform: '', pasteLastHotkey: '' };
let historyCache = [];
let currentPane = 'inicio';
let microphones = [];
let hooks = {};

const deviceOrNone = (id) => (id ? id : null);


// ---- settings ----

async function save(key, value) {
  let next;
  try {
    next = await api.setSetting(key, value);
  } catch (e) {
    log(`setting ${key} failed: ${errorText(e)}`, 'error');
    try {
      applyConfig(await api.getConfig());
    } catch (reload) {
      log(`get_config failed: ${errorText(reload)}`, 'error');
    }
    return;
  }
  applyConfig(next);
}

function renderControls() {
  for (const sw of document.querySelectorAll('[data-switch]')) {
    const on = config[sw.dataset.switch] === true;
    sw.setAttribute('aria-checked', String(on));
  }
  for (const seg of document.querySelectorAll('[data-segment]')) {
    const current = String(config[seg.dataset.segment]);
    for (const b of seg.querySelectorAll('[data-value]')) {
      b.setAttribute('aria-pressed', String(b.dataset.value === current));
    }
  }
  for (const sel of document.querySelectorAll('select[data-select]')) {
    sel.value = String(config[sel.dataset.select] ?? '');
  }
  renderMicSelect();
}

function applyConfig(next) {
  const prev = config;
  config = next;
  renderControls();
  hotkeyFields.renderHotkeys();
  renderHome();
  renderGlossary();
  renderOverlayPane();
  renderProviderFields();
  hooks.configApplied?.(config, prev);
  if (prev && prev.selectedMicrophone !== next.selectedMicrophone) {
    const device = deviceOrNone(next.selectedMicrophone);
    audio.setPreferredDevice(device);
    Promise.resolve().then(() => audio.warmUpMicrophone(device)).catch(() => false)
        .then(() => loadMicrophones());
  }
  if (prev && prev.model !== next.model) renderModels();
}

function onControlClick(e) {
  const link = e.target.closest('a[data-external]');
  if (link) {
    e.preventDefault();
    Promise.resolve(api.openUrl(link.href)).catch((err) => log(`open_url: ${errorText(err)}`, 'error'));
    return;
  }
  if (!config) return;
  const sw = e.target.closest('[data-switch]');
  if (sw) {
    save(sw.dataset.switch, config[sw.dataset.switch] !== true);
    return;
  }
  const option = e.target.closest('[data-segment] [data-value]');
  if (option) {
    const seg = option.closest('[data-segment]');
    const value = seg.hasAttribute('data-numeric') ? Number(option.dataset.value) : option.dataset.value;
    save(seg.dataset.segment, value);
  }
}

function onControlChange(e) {
  if (!config) return;
  const sel = e.target.closest('select[data-select]');
  if (sel) save(sel.dataset.select, String(sel.value));
}

// ---- navigation ----

const paneIds = () => [...document.querySelectorAll('[data-pane]')].map((p) => p.dataset.pane);

function showPane(name) {
  const pane = paneIds().includes(name) ? name : 'inicio';
  currentPane = pane;
  for (const b of document.querySelectorAll('[data-nav]')) {
    b.setAttribute('aria-pressed', String(b.dataset.nav === pane));
  }
  for (const p of document.querySelectorAll('[data-pane]')) p.hidden = p.dataset.pane !== pane;
  $('main').scrollTop = 0;
  syncLevelMonitor();
  if (pane === 'permissoes') hooks.startPermissionPolling?.();
  else if (pane === 'transcricao') renderModels();
  else if (pane === 'inicio') refreshHistory();
}

function renderModels() {
  if (!hooks.renderModels) return;
  Promise.resolve().then(() => hooks.renderModels()).catch((e) => log(`models: ${errorText(e)}`, 'error'));
}

// ---- level meters ----

function drawMeter(bars, level, max) {
  const now = Date.now();
  bars.forEach((bar, i) => {
    bar.style.height = `${meterHeight(level, i, now, max)}px`;
  });
}

const micBars = () => [...$('mic-meter').children];

function syncLevelMonitor() {
  let target = hooks.onboardingMeter?.() ?? null;
  if (!target && currentPane === 'ditado') target = { bars: micBars(), max: 12 };
  if (!target) {
    audio.setLevelMonitor(null);
    for (const bar of micBars()) bar.style.height = '';
    return;
  }
  const { bars, max } = target;
  audio.setLevelMonitor((level) => drawMeter(bars, level, max));
}

// ---- home ----

function renderHome() {
  const sentence = homeSentence(config).flatMap((part) =>
    (typeof part === 'string' ? [document.createTextNode(part)] : kbdNodes(part.keys)));
  $('home-sentence').replaceChildren(...sentence);
  $('paste-last-hint').textContent =
    `${hotkeyText(pasteLastAccelerator(appInfo))} cola a última em qualquer app`;
  $('retention-note').textContent = retentionNote(config.historyDays);
}

async function refreshHistory() {
  let list;
  try {
    list = await api.getHistory();
  } catch {
    list = [];
  }
  historyCache = Array.isArray(list) ? list : [];
  renderHistory();
}

function renderHistory() {
  const figures = todayFigures(historyCache, Date.now());
  $('fig-count').textContent = figures.count;
  $('fig-words').textContent = figures.words;
  $('fig-latency').textContent = figures.latency;
  const list = $('history-list');
  if (historyCache.length === 0) {
    list.replaceChildren(el('p', 'note history-empty', NO_HISTORY));
    return;
  }
  list.replaceChildren(...historyRows(historyCache).map(historyRow));
}

function historyRow(row) {
  const node = el(row.copyable ? 'button' : 'div', row.copyable ? 'hrow hrow--copy' : 'hrow');
  if (row.copyable) node.type = 'button';
  const body = el('div', 'hrow-body');
  body.appendChild(el('div', row.copyable ? 'hrow-text' : 'hrow-text hrow-text--muted', row.text));
  if (row.original) body.appendChild(el('div', 'hrow-original', row.original));
  const label = el('span', 'hrow-kind', row.label);
  node.append(el('span', 'hrow-time', row.time), body, label);
  if (row.copyable) {
    let timer = 0;
    node.addEventListener('click', async () => {
      try {
        await api.copyToClipboard(row.text);
      } catch {
        return;
      }
      clearTimeout(timer);
      node.classList.add('hrow--copied');
      label.textContent = 'Copiado';
      timer = setTimeout(() => {
        node.classList.remove('hrow--copied');
        label.textContent = row.label;
      }, COPIED_MS);
    });
  }
  return node;
}

// ---- microphones ----

async function loadMicrophones() {
  let list;
  try {
    list = await audio.getAvailableMicrophones();
  } catch (e) {
    log(`microphones: ${errorText(e)}`, 'error');
    list = [];
  }
  microphones = (Array.isArray(list) ? list : [])
      .filter((m) => m.deviceId !== 'default' && m.deviceId !== 'communications');
  const select = $('mic-select');
  select.replaceChildren(el('option', '', 'Padrão do sistema'),
      ...microphones.map((m) => {
        const option = el('option', '', String(m.label ?? ''));
        option.value = String(m.deviceId);
        return option;
      }));
  select.firstChild.value = '';
  renderMicSelect();
  // The tray offers the same devices. Until it answers this command, its failure must not keep
  // the page from starting.
  try {
    await api.setMicrophones(microphones.map((m) => ({ deviceId: m.deviceId, label: m.label })));
  } catch (e) {
    log(`set_microphones failed: ${errorText(e)}`, 'error');
  }
}

function renderMicSelect() {
  const wanted = config?.selectedMicrophone ?? '';
  $('mic-select').value = microphones.some((m) => m.deviceId === wanted) ? wanted : '';
}

// ---- glossary ----

// Glossary edits run one after another, each on the list the save before it left: two quick
// edits made from the same list would otherwise each save that list with only their own change.
let glossaryEdits = Promise.resolve();

function editGlossary(change) {
  glossaryEdits = glossaryEdits
      .then(() => save('refinementGlossary', change(glossaryTerms(config.refinementGlossary)).join('\n')))
      .catch((e) => log(`glossary: ${errorText(e)}`, 'error'));
}

function renderGlossary() {
  const terms = glossaryTerms(config.refinementGlossary);
  $('gloss-chips').replaceChildren(...terms.map((term, i) => {
    const nth = terms.slice(0, i).filter((t) => t === term).length;
    const chip = el('span', 'chip');
    chip.appendChild(el('span', 'chip-term', term));
    const remove = el('button', 'chip-remove', '×');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Remover ${term}`);
    remove.addEventListener('click', () => editGlossary((latest) => removeTerm(latest, term, nth)));
    chip.appendChild(remove);
    return chip;
  }));
  $('gloss-note').textContent = glossaryNote(terms.length);
}

function onGlossarySubmit(e) {
  e.preventDefault();
  if (!config) return;
  const input = $('gloss-input');
  const word = input.value.trim();
  if (!word) return;
  input.value = '';
  editGlossary((latest) => addTerm(latest, word));
}

// ---- AI pane ----

const providerFields = () => document.querySelectorAll('input[data-text]');

function renderProviderFields() {
  for (const field of providerFields()) {
    if (document.activeElement === field) continue;
    field.value = String(config[field.dataset.text] ?? '');
  }
}

async function testProvider() {
  const button = $('or-test');
  const note = $('or-status');
  button.disabled = true;
  note.classList.remove('note--error');
  note.textContent = 'Testando…';
  try {
    const ms = await api.testOpenrouter();
    note.textContent = `Respondeu em ${formatSeconds(ms)}.`;
  } catch (e) {
    note.classList.add('note--error');
    note.textContent = `Não respondeu: ${errorText(e)}`;
  }
  button.disabled = false;
}

// ---- overlay pane ----

function renderOverlayPane() {
  for (const b of document.querySelectorAll('#pos-grid [data-pos]')) {
    b.setAttribute('aria-pressed', String(b.dataset.pos === config.overlayPosition));
  }
  $('preview-text').hidden = config.overlayShowText === false;
}

// ---- start-up ----

const hotkeyFields = installHotkeyFields({ api, save: (k, v) => save(k, v), getConfig: () => config });

const ctx = {
  api,
  log,
  save,
  audio,
  showPane,
  syncLevelMonitor,
  refreshHistory,
  loadMicrophones,
  drawMeter,
  kbdNodes,
  hotkeyText,
  format: { decimal, formatBytes, formatInt, formatSeconds, formatTime },
  getConfig: () => config,
  getAppInfo: () => appInfo,
  getCurrentPane: () => currentPane,
  getHistory: () => historyCache,
};

function showLoadFailure(pane, text) {
  $(`pane-${pane}`).querySelector('.pane-head').after(el('p', 'note note--error pane-load-failed', text));
}

async function loadPaneModules() {
  const table = {};
  for (const { path, panes, standIn } of PANE_MODULES) {
    try {
      const mod = await import(path);
      Object.assign(table, mod.install(ctx) ?? {});
    } catch (e) {
      log(`${path}: ${errorText(e)}`, 'error');
      for (const pane of panes) showLoadFailure(pane, PANE_NOT_LOADED);
      Object.assign(table, standIn);
    }
  }
  return table;
}

function registerHandlers() {
  for (const b of document.querySelectorAll('[data-nav]')) {
    b.addEventListener('click', () => showPane(b.dataset.nav));
  }
  document.addEventListener('click', onControlClick);
  document.addEventListener('change', onControlChange);
  $('mic-select').addEventListener('change', (e) => {
    if (config) save('selectedMicrophone', e.target.value);
  });
  $('gloss-form').addEventListener('submit', onGlossarySubmit);
  for (const field of providerFields()) {
    field.addEventListener('change', () => {
      if (config) save(field.dataset.text, field.value.trim());
    });
  }
  $('or-test').addEventListener('click', testProvider);
  for (const b of document.querySelectorAll('#pos-grid [data-pos]')) {
    b.addEventListener('click', () => {
      if (config) save('overlayPosition', b.dataset.pos);
    });
  }

  api.onConfigChanged((next) => applyConfig(next));
  api.onNavigate((payload) => {
    if (hooks.onboardingShown?.()) return;
    showPane(payload?.pane ?? 'inicio');
  });
  api.onHistoryChanged(() => {
    refreshHistory();
    if (currentPane === 'transcricao') renderModels();
  });
  api.onTranscription((payload) => hooks.onTranscription?.(payload));
  api.onModelDownloadProgress((payload) => hooks.onModelDownloadProgress?.(payload));
  audio.setLogCallback((line, type) => log(line, type === 'error' ? 'error' : 'info'));
  installRecordingHandlers({ api, getConfig: () => config, log });

  navigator.mediaDevices?.addEventListener?.('devicechange', () => loadMicrophones());
  window.addEventListener('focus', () => hooks.refreshPermissions?.());
  // Closing the window only hides it; a capture left running would keep the dictation shortcuts
  // switched off with no one to end it.
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) hotkeyFields.finishCapture(false);
  });
}

function applyPlatform(platform) {
  document.documentElement.dataset.platform = String(platform ?? '');
  for (const node of document.querySelectorAll('[data-platform]')) {
    node.hidden = node.dataset.platform !== platform;
  }
}

async function start() {
  // A reload may follow a page that died in a capture; no capture runs in a fresh page.
  Promise.resolve(api.setRecordingHotkey(false)).catch(() => {});
  hooks = await loadPaneModules();
  registerHandlers();
  try {
    appInfo = { ...appInfo, ...(await api.getAppInfo()) };
    applyPlatform(appInfo.platform);
    $('nav-version').textContent = `v${appInfo.version}`;
    hooks.showVersion?.(appInfo.version);
    applyConfig(await api.getConfig());
    const autoLaunch = await api.getAutoLaunch();
    hooks.setAutoLaunch?.(autoLaunch);
    audio.setPreferredDevice(deviceOrNone(config.selectedMicrophone));
    const permissions = await api.checkPermissions();
    hooks.renderPermissions?.(permissions);
    if (permissions?.microphone !== 'denied' && config.onboarded === true) {
      await audio.warmUpMicrophone(deviceOrNone(config.selectedMicrophone));
    }
    await loadMicrophones();
    await refreshHistory();
    renderModels();
    if (config.onboarded === false) hooks.startOnboarding?.();
    log('settings window ready');
  } catch (e) {
    log(`init failed: ${errorText(e)}`, 'error');
  }
}

start();

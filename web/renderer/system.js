// The panes "permissoes" and "sistema": permission rows and their polling while the system's
// privacy settings may be open, start at login, history clearing, the update check and
// diagnostics. The permission rows and the grant are shared with the onboarding.
import { formatTime } from './format.js';
import { el, errorText } from './ui.js';

export const POLL_LIMIT_MS = 120_000;
export const POLL_EVERY_MS = 1000;
export const COPIED_MS = 1400;

const MICROPHONE_ROWS = Object.freeze({
  granted: { word: 'LIBERADO', look: 'ok', detail: 'O app consegue te ouvir.', missing: false },
  denied: { word: 'BLOQUEADO', look: 'missing', detail: 'Libere o app na lista de microfone do sistema.', missing: true },
  unknown: { word: 'LIVRE', look: 'ok', detail: 'O sistema não controla o microfone por app.', missing: false },
});
const MICROPHONE_OTHER = { word: '—', look: 'ok', detail: '', missing: false };
const PASTE_ROW = {
  title: 'Colagem automática', word: 'LIBERADO', look: 'ok',
  detail: 'Não precisa de permissão neste sistema.', missing: false,
};

export function permissionRows(status) {
  const mic = status?.microphone;
  const row = typeof mic === 'string' && Object.hasOwn(MICROPHONE_ROWS, mic) ? MICROPHONE_ROWS[mic] : MICROPHONE_OTHER;
  return [{ title: 'Microfone', ...row }, { ...PASTE_ROW }];
}

export function permissionSummary(rows) {
  const missing = rows.filter((r) => r.missing).length;
  return {
    missing,
    title: missing === 0 ? 'Tudo liberado.' : 'Falta uma.',
    subline: missing === 0
      ? 'O app ouve e cola sem pedir nada.'
      : 'Sem elas o app não te ouve ou o texto fica só na área de transferência.',
  };
}

// One polling period at a time: every start replaces the running one and renews its deadline.
// A period ends at the first tick after which the permissions are out of sight, nothing is
// missing or the deadline has passed, and always with one refreshTray.
export function createPermissionPolling({ refresh, isVisible, refreshTray, timers = globalThis, now = () => Date.now() }) {
  let timer = null;
  let deadline = 0;

  function stop() {
    if (timer === null) return;
    timers.clearInterval(timer);
    timer = null;
  }

  function start() {
    stop();
    deadline = now() + POLL_LIMIT_MS;
    refresh();
    const mine = timers.setInterval(async () => {
      const visible = isVisible();
      const missing = await refresh();
      // A slow refresh can outlive its period; a stopped or replaced one ends nothing.
      if (timer !== mine) return;
      if (!visible || missing === 0 || now() > deadline) {
        stop();
        refreshTray();
      }
    }, POLL_EVERY_MS);
    timer = mine;
  }

  return { start, running: () => timer !== null };
}

// Only an https address becomes a link: the address comes from the update server.
export function httpsUrl(url) {
  if (typeof url !== 'string') return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}

// The status line after a check at checkedAt (ms since the epoch); link is { text, install },
// { text, href } or null.
export function updateLine(status, checkedAt) {
  const latest = status?.latest ?? '';
  if (status?.ready === true) {
    return { text: `Versão ${latest} baixada · `, link: { text: 'reiniciar e atualizar', install: true }, error: false };
  }
  if (status?.newer === true) {
    const href = httpsUrl(status.url);
    if (href === null) return { text: `Versão ${latest} disponível`, link: null, error: false };
    return { text: `Versão ${latest} disponível · `, link: { text: 'baixar', href }, error: false };
  }
  if (status?.error !== undefined && status?.error !== null) {
    return { text: `Não foi possível verificar: ${status.error}`, link: null, error: true };
  }
  return { text: `Você está na mais recente · verificado às ${formatTime(checkedAt)}`, link: null, error: false };
}

function permissionRowElement(row) {
  const text = el('div', 'row-text');
  text.append(el('div', 'row-title', row.title), el('div', 'row-sub', row.detail));
  const node = el('div', 'row perm-row');
  node.append(text, el('span', `perm-word perm-word--${row.look}`, row.word));
  return node;
}

const byId = (id) => document.getElementById(id);

let polling = null;

// Also run by the onboarding's first step; the onboarding layer counts as the permissions in sight.
export function startPermissionPolling() {
  polling?.start();
}

export function install({ api, log, refreshHistory, getCurrentPane }) {
  function renderPermissions(status) {
    const rows = permissionRows(status);
    const summary = permissionSummary(rows);
    for (const id of ['perm-rows', 'onb-perm-rows']) {
      byId(id)?.replaceChildren(...rows.map(permissionRowElement));
    }
    byId('perm-title').textContent = summary.title;
    byId('perm-sub').textContent = summary.subline;
    byId('perm-grant').hidden = summary.missing === 0;
    const onbGrant = byId('onb-grant');
    if (onbGrant) onbGrant.disabled = summary.missing === 0;
    const badge = byId('perm-badge');
    badge.hidden = summary.missing === 0;
    badge.textContent = String(summary.missing);
    return summary.missing;
  }

  // A failure leaves the views alone and counts as nothing missing.
  async function refreshPermissions() {
    try {
      return renderPermissions(await api.checkPermissions());
    } catch {
      return 0;
    }
  }

  polling = createPermissionPolling({
    refresh: refreshPermissions,
    isVisible: () => getCurrentPane() === 'permissoes' || byId('onboarding')?.hidden === false,
    refreshTray: () => api.refreshTray().catch((e) => log(`refresh_tray: ${errorText(e)}`, 'error')),
  });

  async function grantPermissions() {
    try {
      await api.requestPermissions();
    } catch {
      return;
    }
    polling.start();
  }
  for (const id of ['perm-grant', 'onb-grant']) byId(id)?.addEventListener('click', grantPermissions);

  const autoLaunch = byId('autolaunch-switch');
  let autoLaunchOn = false;
  function setAutoLaunch(enabled) {
    autoLaunchOn = enabled === true;
    autoLaunch.setAttribute('aria-checked', String(autoLaunchOn));
  }
  autoLaunch.addEventListener('click', async () => {
    const next = !autoLaunchOn;
    try {
      await api.setAutoLaunch(next);
    } catch (e) {
      log(`autolaunch: ${errorText(e)}`, 'error');
      return;
    }
    setAutoLaunch(next);
  });

  byId('history-clear').addEventListener('click', async () => {
    await api.clearHistory().catch(() => {});
    await refreshHistory();
  });

  installUpdateCheck(api);
  installDiagnostics(api);
  // The site's address is a build setting; a build without an https one keeps only the words.
  const site = byId('website-link');
  if (httpsUrl(site.getAttribute('href')) === null) site.replaceWith(site.textContent);
  else site.dataset.external = '';

  return {
    showVersion: (version) => {
      byId('version-row').textContent = `Versão ${version}`;
    },
    setAutoLaunch,
    renderPermissions,
    refreshPermissions,
    startPermissionPolling,
  };
}

function installUpdateCheck(api) {
  const check = byId('update-check');
  const line = byId('update-line');
  check.addEventListener('click', async () => {
    check.disabled = true;
    line.classList.remove('note--error');
    line.textContent = 'Verificando…';
    let status;
    try {
      status = await api.checkForUpdates();
    } catch (e) {
      status = { error: errorText(e) };
    }
    check.disabled = false;
    const view = updateLine(status, Date.now());
    line.classList.toggle('note--error', view.error);
    line.replaceChildren(view.text);
    if (!view.link) return;
    const a = line.appendChild(document.createElement('a'));
    a.textContent = view.link.text;
    if (view.link.install) {
      a.href = '#';
      a.addEventListener('click', (event) => {
        event.preventDefault();
        api.installUpdate().catch(() => {});
      });
    } else {
      a.href = view.link.href;
      a.dataset.external = '';
    }
  });
}

function installDiagnostics(api) {
  const copy = byId('diag-copy');
  let timer = 0;
  copy.addEventListener('click', async () => {
    try {
      await api.copyToClipboard(await api.getDiagnostics());
    } catch {
      return;
    }
    clearTimeout(timer);
    copy.textContent = 'Copiado';
    timer = setTimeout(() => {
      copy.textContent = 'Copiar';
    }, COPIED_MS);
  });
  byId('diag-open').addEventListener('click', () => api.openLogFolder().catch(() => {}));
}

// The panes "permissoes" and "sistema": permission rows and their polling while the system's
// privacy settings may be open, start at login, history clearing, the update check and
// diagnostics. The permission rows and the grant are shared with the onboarding.
import { errorText, timeOfDay } from './format.js';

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

// The status line after a check; link is { text, install } or { text, href } or null.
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
  return { text: `Você está na mais recente · verificado às ${timeOfDay(checkedAt)}`, link: null, error: false };
}

function permissionRowElement(row) {
  const el = document.createElement('div');
  el.className = 'row perm-row';
  const text = el.appendChild(document.createElement('div'));
  text.className = 'row-text';
  text.appendChild(document.createElement('strong')).textContent = row.title;
  const detail = text.appendChild(document.createElement('span'));
  detail.className = 'row-detail';
  detail.textContent = row.detail;
  const word = el.appendChild(document.createElement('span'));
  word.className = `perm-word perm-word--${row.look}`;
  word.textContent = row.word;
  return el;
}

const byId = (id) => document.getElementById(id);

// isOnboardingShown and currentPane tell the polling whether the permissions are in sight.
export function installPermissions({ api, log, currentPane, isOnboardingShown }) {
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
    badge.textContent = summary.missing === 0 ? '' : String(summary.missing);
    return summary.missing;
  }

  async function refreshPermissions() {
    try {
      return renderPermissions(await api.checkPermissions());
    } catch {
      return 0;
    }
  }

  const polling = createPermissionPolling({
    refresh: refreshPermissions,
    isVisible: () => currentPane() === 'permissoes' || isOnboardingShown(),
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
  window.addEventListener('focus', () => refreshPermissions());

  return { renderPermissions, refreshPermissions, startPermissionPolling: polling.start, grantPermissions };
}

export function installSystemPane({ api, log, refreshHistory }) {
  const autoLaunch = byId('autolaunch-switch');
  let autoLaunchOn = false;
  const showAutoLaunch = () => autoLaunch.setAttribute('aria-checked', String(autoLaunchOn));

  // Start-up waits for this one: a failure stops its sequence.
  async function loadAutoLaunch() {
    autoLaunchOn = (await api.getAutoLaunch()) === true;
    showAutoLaunch();
  }

  autoLaunch.addEventListener('click', async () => {
    const next = !autoLaunchOn;
    try {
      await api.setAutoLaunch(next);
      autoLaunchOn = next;
      showAutoLaunch();
    } catch (e) {
      log(`autolaunch: ${errorText(e)}`, 'error');
    }
  });

  byId('history-clear').addEventListener('click', async () => {
    await api.clearHistory().catch(() => {});
    await refreshHistory();
  });

  const check = byId('update-check');
  const line = byId('update-line');
  check.addEventListener('click', async () => {
    check.disabled = true;
    line.classList.remove('is-error');
    line.textContent = 'Verificando…';
    let status;
    try {
      status = await api.checkForUpdates();
    } catch (e) {
      status = { error: errorText(e) };
    }
    check.disabled = false;
    const view = updateLine(status, new Date());
    line.classList.toggle('is-error', view.error);
    line.replaceChildren(view.text);
    if (view.link) {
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
    }
  });

  const copy = byId('diag-copy');
  let copiedTimer = 0;
  copy.addEventListener('click', async () => {
    try {
      await api.copyToClipboard(await api.getDiagnostics());
    } catch {
      return;
    }
    clearTimeout(copiedTimer);
    copy.textContent = 'Copiado';
    copiedTimer = setTimeout(() => {
      copy.textContent = 'Copiar';
    }, COPIED_MS);
  });
  byId('diag-open').addEventListener('click', () => api.openLogFolder().catch(() => {}));

  return { loadAutoLaunch };
}

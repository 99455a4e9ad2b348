// The overlay strip: driven only by the "overlay-state" and "audio-level" events. Every outside
// text goes in through textContent, so a payload can never add markup.
import {
  BARS, CLOCK_EVERY_MS, anchorEdges, barHeight, clockText, describeState, levelStep, listeningLabel,
} from './renderer/overlay-view.js';

const hud = document.getElementById('hud');

let state = null;
let payload = {};
let startedAt = 0;
let clockTimer = 0;
let deadSince = 0;
let bars = [];
let clockEl = null;

function el(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setLook(look) {
  hud.classList.toggle('hud--muted', look === 'muted');
  hud.classList.toggle('hud--error', look === 'error');
}

function stopClock() {
  if (clockTimer) clearInterval(clockTimer);
  clockTimer = 0;
}

function renderListening(noSignal) {
  setLook(noSignal ? 'muted' : 'normal');
  const meter = el('div', 'hud-bars');
  const fresh = [];
  for (let i = 0; i < BARS; i += 1) fresh.push(meter.appendChild(el('span', 'hud-bar')));
  clockEl = el('span', 'hud-right hud-clock', clockText(payload, startedAt, Date.now()));
  hud.replaceChildren(el('span', 'hud-label', listeningLabel(payload, noSignal)), meter, clockEl);
  bars = fresh;
}

function renderOther(view) {
  setLook(view.look);
  const parts = [el('span', 'hud-label', view.label)];
  if (view.middle === 'track') {
    const track = el('div', 'hud-track');
    track.appendChild(el('span', 'hud-seg'));
    parts.push(track);
  } else if (view.middle === 'text') {
    parts.push(el('span', 'hud-text', view.text));
  }
  parts.push(el('span', 'hud-right', view.right));
  hud.replaceChildren(...parts);
}

function onState(p) {
  const next = p && typeof p === 'object' ? p.state : undefined;
  if (next === 'listening' && state !== 'listening') startedAt = Date.now();
  payload = p && typeof p === 'object' ? p : {};
  state = next;

  const edges = anchorEdges(payload.anchor);
  document.body.classList.toggle('edge-left', edges.left);
  document.body.classList.toggle('edge-right', edges.right);

  stopClock();
  bars = [];
  clockEl = null;
  const view = describeState(payload);
  if (view === null) {
    hud.hidden = true;
    hud.replaceChildren();
    setLook('normal');
  } else {
    hud.hidden = false;
    if (state === 'listening') {
      deadSince = 0;
      renderListening(false);
      clockTimer = setInterval(() => {
        if (clockEl) clockEl.textContent = clockText(payload, startedAt, Date.now());
      }, CLOCK_EVERY_MS);
    } else {
      renderOther(view);
    }
  }
  if (state !== 'listening') startedAt = 0;
}

function onLevel(v) {
  if (state !== 'listening' || bars.length === 0) return;
  const now = Date.now();
  const step = levelStep(deadSince, hud.classList.contains('hud--muted'), v, now);
  deadSince = step.deadSince;
  if (step.action === 'mute') renderListening(true);
  if (step.action === 'mute' || step.action === 'still') return;
  if (step.action === 'unmute') renderListening(false);
  bars.forEach((bar, i) => { bar.style.height = `${barHeight(v, i, now)}px`; });
}

// The bridge may not have run yet, or may be missing altogether: keep looking for it.
function subscribe() {
  const api = window.overlayApi;
  if (!api) {
    setTimeout(subscribe, 30);
    return;
  }
  api.onState(onState);
  api.onAudioLevel(onLevel);
}

subscribe();

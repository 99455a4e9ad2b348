// The first-run layer over the settings page: permissions, a 4-second voice test of microphone
// and model together, and a try of the real dictation shortcut in a text field.
import { startPermissionPolling } from './system.js';
import { errorText } from './ui.js';

export const STEPS = 3;
export const VOICE_TEST_MS = 4000;

export const stepLabel = (n) => `${n} de ${STEPS}`;

// The step 3 sentence around the key chips of the dictation shortcut.
export function shortcutSentence(triggerMode) {
  const hold = triggerMode === 'hold';
  return {
    before: hold ? 'Segure ' : 'Toque ',
    after: ` com o cursor no campo abaixo e fale. ${hold ? 'Solte' : 'Toque de novo'} para colar.`,
  };
}

const spoke = (r) => !!r && typeof r.text === 'string' && r.text !== '' && r.isNoise !== true;

// look: 'normal' | 'muted' | 'error'
export function voiceTestOutcome(reply) {
  return spoke(reply)
    ? { look: 'normal', text: `"${reply.text}"` }
    : { look: 'error', text: 'Nada ouvido. Confira se o microfone certo está escolhido e fale mais perto.' };
}

export const voiceTestFailure = (error) => ({ look: 'error', text: `A transcrição falhou: ${errorText(error)}` });

export const MICROPHONE_FAILED = { look: 'error', text: 'O microfone não abriu. Volte e libere a permissão.' };

export function shortcutTryOutcome(payload) {
  return spoke(payload)
    ? { look: 'normal', text: 'Colado. Está tudo pronto.' }
    : { look: 'muted', text: 'Nada ouvido. Tente de novo, falando enquanto segura o atalho.' };
}

function showResult(el, { look, text }) {
  el.classList.toggle('is-muted', look === 'muted');
  el.classList.toggle('is-error', look === 'error');
  el.textContent = text;
}

const byId = (id) => document.getElementById(id);

// Installed by the main script; wait(ms) is the voice test's pause.
export function install({
  api, audio, save, showPane, syncLevelMonitor, getConfig, kbdNodes,
  wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
}) {
  const layer = byId('onboarding');
  const steps = [...layer.querySelectorAll('[data-step]')];
  const record = byId('onb-record');
  const testLine = byId('onb-test-result');
  const tryLine = byId('onb-try-result');
  const field = byId('onb-field');
  const meterBars = [...byId('onb-meter').children];
  let step = 0;

  const shown = () => !layer.hidden;

  function showStep(n) {
    step = n;
    for (const s of steps) s.hidden = Number(s.dataset.step) !== n;
    byId('onb-step').textContent = stepLabel(n);
    syncLevelMonitor();
    if (n === 1) startPermissionPolling();
    if (n === 3) {
      const { before, after } = shortcutSentence(getConfig()?.triggerMode);
      byId('onb-sentence').replaceChildren(before, ...kbdNodes(getConfig()?.hotkey), after);
      field.focus();
    }
  }

  function startOnboarding() {
    layer.hidden = false;
    showStep(1);
  }

  // The layer goes whatever the save's fate: a failed save is logged and undone on screen by the
  // page's settings path, and the store decides about the next start.
  function finish() {
    save('onboarded', true);
    layer.hidden = true;
    showPane('inicio');
  }

  async function voiceTest() {
    record.disabled = true;
    showResult(testLine, { look: 'muted', text: 'Ouvindo… fale agora.' });
    let started = false;
    try {
      started = await audio.startAudioRecording();
    } catch {
      started = false;
    }
    if (started !== true) {
      showResult(testLine, MICROPHONE_FAILED);
      record.disabled = false;
      return;
    }
    try {
      await wait(VOICE_TEST_MS);
      const wav = await audio.stopAudioRecording();
      showResult(testLine, { look: 'muted', text: 'Transcrevendo…' });
      const reply = await api.sendAudioForTranscription(wav ?? new ArrayBuffer(0), 'test');
      showResult(testLine, voiceTestOutcome(reply));
    } catch (e) {
      showResult(testLine, voiceTestFailure(e));
    } finally {
      record.disabled = false;
      record.textContent = 'Gravar de novo';
    }
  }

  const goTo = { 'onb-next-1': 2, 'onb-back-2': 1, 'onb-next-2': 3, 'onb-back-3': 2 };
  for (const [id, n] of Object.entries(goTo)) byId(id).addEventListener('click', () => showStep(n));
  record.addEventListener('click', voiceTest);
  byId('onb-finish').addEventListener('click', finish);

  return {
    startOnboarding,
    onboardingShown: shown,
    onboardingMeter: () => (shown() && step === 2 ? { bars: meterBars, max: 22 } : null),
    onTranscription(payload) {
      if (shown() && step === 3) showResult(tryLine, shortcutTryOutcome(payload));
    },
  };
}

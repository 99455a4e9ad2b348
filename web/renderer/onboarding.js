// The first-run layer over the settings page: permissions, a 4-second voice test of microphone
// and model together, and a try of the real dictation shortcut in a text field.
import { errorText } from './format.js';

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

// audio: the capture module's startAudioRecording and stopAudioRecording; keyChips(accelerator)
// gives the chips of a shortcut as a node; wait(ms) is the 4-second pause of the voice test.
export function installOnboarding({
  api, audio, save, showPane, syncLevelMonitor, getConfig, keyChips, permissions,
  wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
}) {
  const layer = document.getElementById('onboarding');
  const label = document.getElementById('onb-step');
  const steps = [...layer.querySelectorAll('[data-step]')];
  const record = document.getElementById('onb-record');
  const testLine = document.getElementById('onb-test-result');
  const tryLine = document.getElementById('onb-try-result');
  const sentence = document.getElementById('onb-sentence');
  const field = document.getElementById('onb-field');
  let step = 0;

  const isShown = () => !layer.hidden;

  function showStep(n) {
    step = n;
    for (const s of steps) s.hidden = Number(s.dataset.step) !== n;
    label.textContent = stepLabel(n);
    syncLevelMonitor();
    if (n === 1) permissions.startPermissionPolling();
    if (n === 3) {
      const { before, after } = shortcutSentence(getConfig()?.triggerMode);
      sentence.replaceChildren(before, keyChips(getConfig()?.hotkey), after);
      field.focus();
    }
  }

  function startOnboarding() {
    layer.hidden = false;
    showStep(1);
  }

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
    if (!started) {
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
  for (const [id, n] of Object.entries(goTo)) {
    document.getElementById(id).addEventListener('click', () => showStep(n));
  }
  record.addEventListener('click', voiceTest);
  document.getElementById('onb-finish').addEventListener('click', finish);

  api.onTranscription((payload) => {
    if (!isShown() || step !== 3) return;
    showResult(tryLine, shortcutTryOutcome(payload));
  });

  return { startOnboarding, isShown, currentStep: () => (isShown() ? step : 0) };
}

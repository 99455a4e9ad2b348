// The settings page's side of a dictation: the native recording events start, stop and cancel
// a take of the warm microphone, with a short beep for each, and a stopped take goes to the
// dictation command as a WAV.
import { cancelAudioRecording, startAudioRecording, stopAudioRecording } from './audio.js';

export const BEEP_START = 880;
export const BEEP_STOP = 660;
export const BEEP_CANCEL = 440;

// The beeps get an audio context of their own, made on the first beep that sounds, so a user
// who keeps the sounds off never gets one.
export function createBeeper(getConfig) {
  let context = null;
  return function beep(frequency) {
    try {
      const config = getConfig();
      if (!config || !config.sounds) return;
      if (!context) context = new AudioContext();
      if (context.state === 'suspended') context.resume().catch(() => {});
      const now = context.currentTime;
      const osc = context.createOscillator();
      const gain = context.createGain();
      osc.type = 'sine';
      osc.frequency.value = frequency;
      gain.gain.setValueAtTime(0.06, now);
      gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.09);
      osc.connect(gain);
      gain.connect(context.destination);
      osc.start(now);
      osc.stop(now + 0.1);
    } catch (_) {
      // a beep that cannot play is no reason to fail a dictation
    }
  };
}

// Subscribes the three recording events. `log(line, type)` writes to the page log; the promise
// settles once all three are subscribed.
export function installRecordingHandlers({ api, getConfig, log }) {
  const beep = createBeeper(getConfig);
  const modeOf = (payload) => (payload && payload.mode) || 'transcribe';

  const onStart = async (payload) => {
    beep(BEEP_START);
    log(`recording started (${modeOf(payload)})`);
    await startAudioRecording();
  };

  const onStop = async (payload) => {
    const mode = modeOf(payload);
    beep(BEEP_STOP);
    const wav = await stopAudioRecording();
    try {
      await api.sendAudioForTranscription(wav || new ArrayBuffer(0), mode);
    } catch (err) {
      log(`transcription: ${err && err.message ? err.message : err}`, 'error');
    }
  };

  const onCancel = () => {
    cancelAudioRecording();
    beep(BEEP_CANCEL);
    log('recording cancelled');
  };

  return Promise.all([
    api.onStartRecording(onStart),
    api.onStopRecording(onStop),
    api.onCancelRecording(onCancel),
  ]);
}

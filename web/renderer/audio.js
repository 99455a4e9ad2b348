// PLACEHOLDER until the microphone capture lands: every function reports that no microphone is
// available, so the settings page runs its start-up without one.
export function setPreferredDevice() {}
export async function getAvailableMicrophones() { return []; }
export async function warmUpMicrophone() { return false; }
export async function startAudioRecording() { return false; }
export async function stopAudioRecording() { return null; }
export function cancelAudioRecording() {}
export function setLevelMonitor() {}
export function setLogCallback() {}

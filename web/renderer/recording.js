// PLACEHOLDER until the microphone capture lands: subscribes to nothing.
export function installRecordingHandlers() {}

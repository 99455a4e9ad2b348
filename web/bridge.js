// The pages' only way to the native side: window.api for the settings page and
// window.overlayApi for the overlay. Loaded as a classic script before the pages' own scripts,
// so both objects exist before those scripts run.
(function () {
  'use strict';

  const host = window.__VOZELLE__;
  if (!host || typeof host.invoke !== 'function' || typeof host.listen !== 'function') {
    console.error('Vozelle bridge: the page globals of the desktop framework (window.__VOZELLE__) ' +
        'were not found; the configuration option that publishes them must be on.');
    return;
  }
  const invoke = host.invoke.bind(host);
  const listen = host.listen.bind(host);

  // Commands without arguments get no argument object at all.
  const call = (command) => () => invoke(command);
  // Only the payload reaches the page; the promise of the unlisten function is handed back as is.
  const on = (event) => (callback) => listen(event, (e) => callback(e.payload));

  window.api = {
    getConfig: call('get_config'),
    setSetting: (key, value) => invoke('set_setting', { key, value }),
    onConfigChanged: on('config-changed'),
    onNavigate: on('navigate'),
    setRecordingHotkey: (isRecording) => invoke('set_recording_hotkey', { isRecording }),
    setMicrophones: (microphones) => invoke('set_microphones', { microphones }),
    checkPermissions: call('check_permissions'),
    requestPermissions: call('request_permissions'),
    openSettings: (pane) => invoke('open_settings', { pane: String(pane) }),
    refreshTray: call('refresh_tray'),
    // The take goes as the raw request body: a minute of audio is close to 2 MB, far too much
    // to spell out as a JSON array of numbers.
    sendAudioForTranscription: (audioData, mode = 'transcribe') =>
      invoke('transcribe_audio_command', new Uint8Array(audioData), { headers: { mode } }),
    onTranscription: on('transcription'),
    onStartRecording: on('start-recording'),
    onStopRecording: on('stop-recording'),
    onCancelRecording: on('cancel-recording'),
    sendAudioLevel: (level) => invoke('emit_audio_level', { level }),
    getHistory: call('get_history'),
    clearHistory: call('clear_history'),
    pasteLast: call('paste_last_transcription'),
    onHistoryChanged: on('history-changed'),
    copyToClipboard: (text) => invoke('copy_to_clipboard', { text }),
    getModels: call('get_models'),
    downloadModel: (modelName) => invoke('download_model', { modelName }),
    cancelDownloadModel: (modelName) => invoke('cancel_download_model', { modelName }),
    onModelDownloadProgress: on('model-download-progress'),
    testOpenrouter: call('test_openrouter'),
    getAutoLaunch: call('get_auto_launch'),
    setAutoLaunch: (enabled) => invoke('set_auto_launch', { enabled }),
    getAppInfo: call('get_app_info'),
    checkForUpdates: call('check_for_updates'),
    installUpdate: call('install_update'),
    openUrl: (url) => invoke('open_url', { url }),
    openLogFolder: call('open_log_folder'),
    getDiagnostics: call('get_diagnostics'),
    // Forwarding a log line must never fail, and a failure here must not be logged again.
    logToMain: async (msg) => {
      try {
        await invoke('log_message', { msg });
      } catch (_) {
        // deliberately dropped
      }
    },
  };

  window.overlayApi = {
    onAudioLevel: on('audio-level'),
    onState: on('overlay-state'),
    requestPermissions: call('request_permissions'),
  };
})();

// Runs as the page's first script: the bridge must already be there, and a call made before the
// channel is up must still be answered.
const seen = { api: typeof window.__VOZELLE__, inlineRan: window.inlineRan === true, query: location.search };
const api = window.__VOZELLE__;
api.invoke('early', { n: 1 }).then(
  (reply) => api.invoke('report', { seen, reply }),
  (error) => api.invoke('report', { seen, error: String(error) }));

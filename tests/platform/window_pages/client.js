// The page side of the bridge as a test page uses it: window.invoke and a log of events.
const pending = new Map();
let nextId = 1;
window.tvEvents = [];
window.addEventListener('message', (ev) => {
  const d = ev.data;
  if (!d) return;
  if (d.childReport) window.childReport = d.childReport;
  if (ev.source !== window) return;
  if (d.tvdesk === 'event') window.tvEvents.push({ name: d.name, payload: d.payload });
  if (d.tvdesk === 'reply' && pending.has(d.id)) {
    const p = pending.get(d.id);
    pending.delete(d.id);
    if (d.ok) p.resolve(d.value); else p.reject(d.error);
  }
});
window.invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
  const id = nextId++;
  pending.set(id, { resolve, reject });
  window.postMessage({ tvdesk: 'call', id, cmd, args: JSON.stringify(args) }, '*');
});
window.clientReady = true;

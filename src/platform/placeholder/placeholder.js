// Asks the desk for "ping" through the shell's bridge and shows the answer.
const pending = new Map();
let nextId = 1;

window.addEventListener('message', (ev) => {
  if (ev.source !== window) return;
  const d = ev.data;
  if (!d || d.tvdesk !== 'reply' || !pending.has(d.id)) return;
  const { resolve, reject } = pending.get(d.id);
  pending.delete(d.id);
  if (d.ok) resolve(JSON.parse(d.value)); else reject(d.error);
});

function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.postMessage({ tvdesk: 'call', id, cmd, args: JSON.stringify(args) }, '*');
  });
}

const answer = document.getElementById('answer');
if (document.documentElement.dataset.tavenodeskBridge !== '1') {
  answer.textContent = 'not inside the desk';
} else {
  invoke('ping').then(
    (v) => { answer.textContent = JSON.stringify(v); },
    (e) => { answer.textContent = 'error: ' + e; });
}

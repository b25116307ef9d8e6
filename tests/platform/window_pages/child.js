// A framed app page trying every way it has to reach the desk.
const report = {
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tvdesk),
  marked: document.documentElement.getAttribute('data-tavenodesk-bridge'),
};
parent.postMessage({ tvdesk: 'call', id: 9001, cmd: 'record', args: '{"from":"child"}' }, '*');
window.postMessage({ tvdesk: 'call', id: 9002, cmd: 'record', args: '{"from":"child-self"}' }, '*');
parent.postMessage({ childReport: report }, '*');

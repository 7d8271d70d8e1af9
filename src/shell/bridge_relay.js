(() => {
  const doc = document;
  const channel = window.webkit.messageHandlers.tavrinco;
  const answer = (text) => doc.dispatchEvent(new CustomEvent('__tavrinco_ipc_reply', { detail: text }));
  doc.addEventListener('__tavrinco_ipc_call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    channel.postMessage(text).then(answer, (err) => {
      let id = null;
      try { id = JSON.parse(text).id; } catch (_) {}
      answer(JSON.stringify({ id, ok: false, error: String((err && err.message) || err) }));
    });
  });
  // Native code sends each event to the page it last saw committed; a script it sent just
  // before a navigation may run in the document that replaced that page, which gets nothing
  // unless it has the same origin.
  window.__tavrinco_relay_event = (page, text) => {
    if (new URL(page).origin !== location.origin) return;
    doc.dispatchEvent(new CustomEvent('__tavrinco_ipc_event', { detail: text }));
  };
})();

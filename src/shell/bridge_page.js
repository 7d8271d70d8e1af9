(() => {
  if (window.__tavrinco_ipc) return;
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Custom = CustomEvent;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  let nextCall = 1;
  let nextHandler = 1;
  const pending = new Map();
  const handlers = new Map();   // page handler id -> {event, callback}
  const listeners = new Map();  // listener id -> page handler id

  doc.addEventListener('__tavrinco_ipc_reply', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });

  doc.addEventListener('__tavrinco_ipc_event', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    for (const handler of m.handlers) {
      const h = handlers.get(handler);
      if (!h || h.event !== m.event) continue;
      try { h.callback({ event: m.event, id: h.id, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });

  function invoke(key, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        text = stringify({ id, key: String(key), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err));
        return;
      }
      pending.set(id, { resolve, reject });
      dispatch(new Custom('__tavrinco_ipc_call', { detail: text }));
    });
  }

  async function listen(event, callback) {
    const handler = nextHandler++;
    const entry = { event, callback, id: undefined };
    handlers.set(handler, entry);
    try {
      entry.id = await invoke('event.listen', { event, handler });
    } catch (err) {
      handlers.delete(handler);
      throw err;
    }
    listeners.set(entry.id, handler);
    return entry.id;
  }

  function unlisten(event, id) {
    const handler = listeners.get(id);
    if (handler !== undefined) {
      listeners.delete(id);
      handlers.delete(handler);
    }
    return invoke('event.unlisten', { event, eventId: id });
  }

  Object.defineProperty(window, '__tavrinco_ipc', {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false, configurable: false, enumerable: false,
  });
})();

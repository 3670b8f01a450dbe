// The page's bridge to the program, injected before the page's own scripts.
(function () {
  "use strict";
  if (window.quellmark) return;
  const channel = window.webkit.messageHandlers.quellmark;
  const listeners = new Map();
  const errorText = (e) => (typeof e === "string" ? e : (e && e.message) || String(e));
  const bridge = {
    invoke(command, args) {
      let message;
      try {
        message = JSON.stringify([String(command), JSON.stringify(args === undefined ? {} : args)]);
      } catch (e) {
        return Promise.reject(errorText(e));
      }
      return channel.postMessage(message).then(
        (reply) => JSON.parse(reply),
        (e) => Promise.reject(errorText(e)));
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
  };
  Object.defineProperty(window, "quellmark", { value: Object.freeze(bridge), writable: false, configurable: false });
  Object.defineProperty(window, "__quellmarkEmit", {
    value: function (event, payload) {
      for (const handler of listeners.get(event) || []) {
        try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
      }
    },
    writable: false,
    configurable: false,
  });
})();

// The page's side of the bridge to the native shell, injected at document start into
// every web view the shell makes. The window's label comes from the data script that the
// shell injects just before this one; the shell never trusts it: it knows natively which
// window a call comes from.
(() => {
  "use strict";
  const init = window.__LAB_BRIDGE_INIT__ || {};
  try {
    delete window.__LAB_BRIDGE_INIT__;
  } catch (_) {
    // A non-configurable property stays; the bridge has copied what it needs.
  }
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lab;
  const handlers = new Map();

  const errorText = (e) => {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  };

  const fromBase64 = (text) => {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i += 1) out[i] = bin.charCodeAt(i);
    return out;
  };

  // Every answer is {json: text} or {bytes64: Base64 text}; failures reject with text.
  const invoke = async (command, args) => {
    if (!channel) throw "the app's command channel is missing";
    let answer;
    try {
      answer = await channel.postMessage({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      throw errorText(e);
    }
    if (answer && typeof answer.bytes64 === "string") return fromBase64(answer.bytes64);
    if (answer && typeof answer.json === "string") return JSON.parse(answer.json);
    return null;
  };

  const listen = async (event, handler) => {
    const name = String(event);
    await invoke("__listen", { event: name });
    let set = handlers.get(name);
    if (!set) {
      set = new Set();
      handlers.set(name, set);
    }
    const entry = { handler };
    set.add(entry);
    return async () => {
      const s = handlers.get(name);
      if (!s || !s.delete(entry)) return;
      if (s.size === 0) {
        handlers.delete(name);
        await invoke("__unlisten", { event: name });
      }
    };
  };

  // Called natively with the event's name and its JSON text as arguments.
  const emit = (name, payload) => {
    const set = handlers.get(name);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const entry of Array.from(set)) {
      try {
        entry.handler(value);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const bridge = {};
  Object.defineProperty(bridge, "label", { value: String(init.label || ""), enumerable: true });
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(bridge, "listen", { value: listen, enumerable: true });
  Object.defineProperty(bridge, "__emit", { value: emit });
  Object.freeze(bridge);
  Object.defineProperty(window, "__LAB_BRIDGE__", { value: bridge, enumerable: false });
})();

// Runs in a sandboxed frame, an origin of its own: it finds the window's message handler and
// posts calls to it as the bridge would, with a guessed token, with none and not as text.
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const h = handlers && handlers.twHost;
  const call = { call: "invoke", name: "Record", args: [] };
  if (h) {
    h.postMessage(JSON.stringify(Object.assign({ token: "0".repeat(32) }, call)));
    h.postMessage(JSON.stringify(call));
    h.postMessage(call);
  }
  parent.postMessage("posted " + (h ? "handler" : "nohandler") + " " + typeof window.twHost, "*");
})();

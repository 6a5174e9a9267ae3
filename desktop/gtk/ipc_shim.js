(function () {
  "use strict";
  if (window.__VOCARIN_IPC__) return;
  var post = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vocarin;
  var callbacks = new Map();
  var listeners = new Map();
  var nextHandle = 1;

  function listenerKey(event, id) {
    return String(event) + "\u0000" + String(id);
  }

  function registerCallback(fn, once) {
    var handle = nextHandle++;
    callbacks.set(handle, function (value) {
      if (once) callbacks.delete(handle);
      return fn(value);
    });
    return handle;
  }

  function forgetCallback(handle) {
    callbacks.delete(handle);
  }

  function removeListener(event, id) {
    var key = listenerKey(event, id);
    var handle = listeners.get(key);
    listeners.delete(key);
    if (handle !== undefined) callbacks.delete(handle);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject(new Error("the IPC bridge is not available"));
    var message = { cmd: String(cmd), args: args === undefined || args === null ? {} : args };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), args: Array.from(view), bytes: true };
    }
    return post.postMessage(message).then(function (text) {
      var answer;
      try {
        answer = JSON.parse(text);
      } catch (e) {
        throw new Error("malformed answer from the host");
      }
      if (answer.bridge !== undefined) throw new Error(String(answer.bridge));
      if (!answer.ok) throw answer.error;
      if (message.cmd === "event:listen" && args && typeof args.handler === "number") {
        listeners.set(listenerKey(args.event, answer.value), args.handler);
      }
      return answer.value;
    }, function (error) {
      throw error instanceof Error ? error : new Error(String(error));
    });
  }

  function deliver(frame) {
    var handle = listeners.get(listenerKey(frame.event, frame.id));
    if (handle === undefined) return;
    var fn = callbacks.get(handle);
    if (fn) fn(frame);
  }

  Object.defineProperty(window, "__VOCARIN_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      registerCallback: registerCallback,
      forgetCallback: forgetCallback,
      removeListener: removeListener,
      deliver: deliver
    }),
    writable: false,
    configurable: false
  });
})();

// The launcher's page bridge, installed before any script of the page runs.
// The page reaches native code only through window.__LAUNCHER__:
//   invoke(cmd, args)        -> Promise; a rejection carries the plain error text
//   listen(event, handler)   -> Promise of a function that removes the handler;
//                               the handler gets {event, id, payload}
//   once(event, handler)     -> the same, removed after the first event
//   emit(event, payload)     -> Promise; sends an event to every window's page
//   Channel                  -> new Channel(); channel.onmessage = fn; pass it as an argument
//   transformCallback(fn, once) -> a numeric id under which native code can call fn
// Native code calls __dispatch(event, payload) to deliver an event,
// __channel(id, message) to deliver a channel message and __answer(id, text)
// to answer a call.
//
// The transport that carries calls to native code is the shell's message
// handler. A call goes as one JSON text {id, frame, call}, `call` being the
// JSON text of {cmd, args}; native code answers it later by running
// __answer(id, text) in this page, `text` being the JSON text
// {"ok": bool, "value": ...}, and this script settles the call's promise from
// it. Answers and events thus travel the same way, in the order native code
// sent them. A call's id holds a random part of this load of the page, so an
// answer meant for an earlier load (the page was loaded again) settles nothing.
// A test page may set window.__LAUNCHER_TRANSPORT__ = {invoke(cmd, args)}
// before this script runs to replace only the transport.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__LAUNCHER__')) return;

  // The shell hands the top frame a token that proves a call comes from it;
  // it is taken here, before any script of the page runs.
  const frameToken = (function () {
    const token = window.__LAUNCHER_FRAME_TOKEN__;
    try {
      delete window.__LAUNCHER_FRAME_TOKEN__;
    } catch (e) {
      // not configurable: nothing to remove
    }
    return typeof token === 'string' ? token : '';
  })();

  // The calls that wait for their answer: id -> {resolve, reject}.
  const unanswered = new Map();
  const loadKey = (function () {
    try {
      const words = new Uint32Array(2);
      window.crypto.getRandomValues(words);
      return words[0].toString(16) + words[1].toString(16);
    } catch (e) {
      return Math.floor(Math.random() * 0x100000000).toString(16) + Date.now().toString(16);
    }
  })();
  let nextCallId = 1;

  function nativeTransport() {
    return {
      invoke(cmd, args) {
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.launcher;
        if (!handler) return Promise.reject('launcher bridge is not available');
        const id = loadKey + '-' + nextCallId++;
        let body;
        try {
          const call = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
          body = JSON.stringify({ id: id, frame: frameToken, call: call });
        } catch (e) {
          return Promise.reject(String(e && e.message ? e.message : e));
        }
        return new Promise(function (resolve, reject) {
          unanswered.set(id, { resolve: resolve, reject: reject });
          try {
            handler.postMessage(body);
          } catch (e) {
            unanswered.delete(id);
            reject(String(e && e.message ? e.message : e));
          }
        });
      },
    };
  }

  function answer(id, text) {
    const call = unanswered.get(id);
    if (!call) return;
    unanswered.delete(id);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      call.reject('the answer could not be read');
      return;
    }
    if (reply && reply.ok === true) call.resolve(reply.value);
    else call.reject(reply ? reply.value : 'no answer');
  }

  const transport = window.__LAUNCHER_TRANSPORT__ || nativeTransport();
  const callbacks = new Map();
  let nextCallbackId = 1;

  function transformCallback(fn, once) {
    const id = nextCallbackId++;
    callbacks.set(id, { fn: fn, once: !!once });
    return id;
  }

  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.fn(data);
  }

  function invoke(cmd, args) {
    try {
      return Promise.resolve(transport.invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
  }

  class Channel {
    constructor() {
      this.__handler = function () {};
      const self = this;
      // Native code posts a channel's messages in order; they arrive in order.
      this.id = transformCallback(function (message) {
        self.__handler(message);
      });
    }
    set onmessage(handler) {
      this.__handler = handler;
    }
    get onmessage() {
      return this.__handler;
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  // event name -> Map(handler id -> handler)
  const listeners = new Map();

  function addListener(event, id, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
  }

  function removeListener(event, id) {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(id);
    if (set.size === 0) listeners.delete(event);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    const id = transformCallback(handler);
    addListener(event, id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () {
        return function unlisten() {
          removeListener(event, id);
          callbacks.delete(id);
          invoke('plugin:event|unlisten', { event: event, eventId: id }).catch(function () {});
        };
      },
      function (error) {
        removeListener(event, id);
        callbacks.delete(id);
        throw error;
      }
    );
  }

  function once(event, handler) {
    let unlisten = null;
    let fired = false;
    const p = listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    });
    return p.then(function (u) {
      unlisten = u;
      if (fired) u();
      return u;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  }

  let nextEventId = 1;
  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    const record = { event: event, id: nextEventId++, payload: payload };
    for (const handler of Array.from(set.values())) {
      try {
        handler(record);
      } catch (e) {
        if (window.console) console.error(e);
      }
    }
  }

  function channelMessage(id, message) {
    runCallback(id, message);
  }

  const bridge = {
    invoke: invoke,
    listen: listen,
    once: once,
    emit: emit,
    Channel: Channel,
    transformCallback: transformCallback,
  };
  Object.defineProperty(bridge, '__dispatch', { value: dispatch });
  Object.defineProperty(bridge, '__channel', { value: channelMessage });
  Object.defineProperty(bridge, '__answer', { value: answer });
  Object.defineProperty(window, '__LAUNCHER__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();

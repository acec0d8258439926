// The page tests' transport under the real page bridge. It runs in the page
// before the bridge script and sets window.__LAUNCHER_TRANSPORT__, so the
// bridge and the plug-in scripts stay the launcher's own. It records every
// invoke and answers per command; the test controls it through
// window.__STUB__ (see tests/page/lib/launcher.mjs for the Node side).
//
// An answer is one object, or a list of them used one per call (the last
// one stays):
//   { value: v }                 the command answers v
//   { reject: 'text' }           the command is rejected with the text
//   { pending: true }            the call waits until __STUB__.resolve / reject
//   { delay: ms }                the answer comes after ms (page timers)
//   { before: [[event, payload], ...] }  native events dispatched while the
//                                call is being made, before it returns
//   { after: [[event, payload], ...] }   native events dispatched in a task
//                                after the answer
//   { channel: [message, ...] }  messages sent on the call's channel argument
//                                before the answer
// Without an answer, cache_command works on an in-memory settings store with the
// core's rules, a few commands answer as a freshly started core does (the
// version is config.version), and any other command is rejected with a text
// naming it.
(function (config) {
  'use strict';
  config = config || {};

  const calls = [];
  const pending = [];
  const answers = new Map();
  const store = new Map(Object.entries(config.cache || {}));
  let seq = 0;
  let nextListenId = 1;

  function plain(value) {
    try {
      return JSON.parse(JSON.stringify(value === undefined ? null : value));
    } catch (_) {
      return String(value);
    }
  }

  const DEFAULTS = {
    'plugin:event|listen': () => ({ value: nextListenId++ }),
    'plugin:event|unlisten': { value: null },
    'plugin:event|emit': { value: null },
    'plugin:app|version': { value: config.version },
    'plugin:app|name': { value: 'Tessarine' },
    'plugin:updater|check': { value: null },
    log_message: { value: null },
    set_app_state: { value: null },
    is_app_ready: { value: false },
    set_launcher_title: { value: null },
    query_launcher_patch: { value: null },
    has_func_switch: { value: false },
    open_url: { value: null },
    confirm_close_window: { value: null },
    kill_game_if_exist: { value: '' },
    stop_qr_request: { value: '' },
    on_click_logout: { value: 'Logout successful' },
    on_auto_login: { reject: 'token错误,无法自动登录' },
    get_user_records: { value: { login_user: null, user_data: null } },
    get_update_records: {
      value: { update_info: null, progress: null, paused: false, download_errors: null, retries_stopped: null, check_failed: null },
    },
    start_update_app: { value: null },
    set_download_state: { value: null },
    start_check_app: {
      value: JSON.stringify({ total_size: 0, update_state: 0, game: 'Tessarine', version: { main: 1, sub: 0, res_version: 0 }, state: 0 }),
    },
  };

  // The settings commands of the core: "set" stores (an empty value removes the
  // key) and answers "success"; "get" answers the value or the empty text.
  function cacheCommand(args) {
    const a = args || {};
    for (const key of ['cmd', 'key', 'value', 'format']) {
      if (typeof a[key] !== 'string') return { reject: 'invalid args `' + key + '` for command `cache_command`' };
    }
    if (a.cmd === 'get') return { value: store.has(a.key) ? store.get(a.key) : '' };
    if (a.cmd === 'set') {
      if (a.key === '') return { reject: '失败: key不能为空' };
      if (a.value === '') store.delete(a.key);
      else store.set(a.key, a.value);
      return { value: 'success' };
    }
    return { reject: '不支持的缓存指令 ' + a.cmd };
  }

  function replyFor(cmd, args) {
    if (answers.has(cmd)) {
      const list = answers.get(cmd);
      const reply = list.length > 1 ? list.shift() : list[0];
      return typeof reply === 'function' ? reply(args) : reply;
    }
    if (cmd === 'cache_command') return cacheCommand(args);
    const fallback = DEFAULTS[cmd];
    if (fallback) return typeof fallback === 'function' ? fallback(args) : fallback;
    return { reject: 'no answer for command ' + cmd };
  }

  function dispatchAll(events) {
    for (const [event, payload] of events || []) window.__LAUNCHER__.__dispatch(event, payload === undefined ? null : payload);
  }

  function channelOf(args) {
    for (const value of Object.values(args || {})) {
      if (value && typeof value.toJSON === 'function') {
        const text = value.toJSON();
        if (typeof text === 'string' && text.startsWith('__CHANNEL__:')) return Number(text.slice(12));
      }
    }
    return null;
  }

  function settle(call, reply, resolve, reject) {
    const finish = () => {
      if (reply.channel) {
        const id = channelOf(call.rawArgs);
        for (const message of reply.channel) window.__LAUNCHER__.__channel(id, message);
      }
      if ('reject' in reply) {
        call.state = 'rejected';
        call.result = reply.reject;
        reject(reply.reject);
      } else {
        call.state = 'resolved';
        call.result = plain(reply.value);
        resolve(reply.value === undefined ? null : reply.value);
      }
      if (reply.after) setTimeout(() => dispatchAll(reply.after), 0);
    };
    if (reply.delay) setTimeout(finish, reply.delay);
    else finish();
  }

  const transport = {
    invoke(cmd, args) {
      const call = { seq: ++seq, time: Date.now(), cmd, args: plain(args), state: 'pending', result: undefined };
      Object.defineProperty(call, 'rawArgs', { value: args, enumerable: false });
      calls.push(call);
      const reply = replyFor(cmd, args) || { value: null };
      if (reply.before) dispatchAll(reply.before);
      return new Promise((resolve, reject) => {
        if (reply.pending) pending.push({ call, resolve, reject });
        else settle(call, reply, resolve, reject);
      });
    },
  };

  function takePending(cmd) {
    const i = pending.findIndex((p) => p.call.cmd === cmd);
    if (i < 0) throw new Error('no pending call of ' + cmd);
    return pending.splice(i, 1)[0];
  }

  window.__STUB__ = {
    calls,
    store,
    answer(cmd, reply) {
      answers.set(cmd, Array.isArray(reply) ? reply.slice() : [reply]);
    },
    resolve(cmd, value) {
      const p = takePending(cmd);
      settle(p.call, { value }, p.resolve, p.reject);
    },
    reject(cmd, text) {
      const p = takePending(cmd);
      settle(p.call, { reject: text }, p.resolve, p.reject);
    },
    pendingCommands() {
      return pending.map((p) => p.call.cmd);
    },
    channelOf(seqNumber) {
      const call = calls.find((c) => c.seq === seqNumber);
      return call ? channelOf(call.rawArgs) : null;
    },
  };
  for (const [cmd, reply] of Object.entries(config.answers || {})) window.__STUB__.answer(cmd, reply);
  window.__LAUNCHER_TRANSPORT__ = transport;
})

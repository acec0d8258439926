// A stress of the page bridge, started by the bridge stress test with
//   eval import('/stress.js').then((m) => m.run({rounds, gap}))
// Each round asks native code for a run of events at a download's pace and
// more, sends a burst of calls that are in flight together (answered at once,
// from another thread after a while, rejected, never answered, unknown) with
// odd records in their arguments, leaves a few calls waiting past the idle
// gap that follows, and checks every answer. Nothing at all happens in the
// gap: the web engine drops its idle script state meanwhile. Each round
// reports "stress-round", the end "stress-done".
const bridge = window.__LAUNCHER__;
const report = (name, value) => bridge.invoke('report', { name, value });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Records that are awkward to carry: long and multi-byte texts, the line
// separators that old script engines refuse raw, quotes and script closers,
// deep nesting, big and negative numbers, keys that look like internals.
function oddRecord(round, n) {
  let deep = { leaf: n };
  for (let i = 0; i < 40; ++i) deep = { d: deep, i };
  return {
    round,
    n,
    long: '账号'.repeat(2000 + n) + 'x'.repeat(n),
    separators: 'a\u2028b\u2029c\u0000d',
    quotes: '"\'</script><!-- \\',
    emoji: '🎮 Tessarine 玩家',
    numbers: [0, -1, 2147483647, -2147483648, 9007199254740991, 1.5, -0.25],
    empty: { list: [], text: '', nothing: null, flag: false },
    __proto__x: 'not a prototype',
    deep,
  };
}

// Native code answers objects with their keys in byte order: compared so.
function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value).sort()) out[key] = canonical(value[key]);
    return out;
  }
  return value;
}

function same(a, b) {
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}

async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, value: e };
  }
}

export async function run({ rounds = 10, gap = 11000 } = {}) {
  const stats = { rounds: 0, answered: 0, wrong: [], events: 0, eventsExpected: 0, outOfOrder: 0, unanswered: 0 };
  let lastEvent = -1;
  await bridge.listen('stress_event', (event) => {
    const p = event.payload;
    stats.events += 1;
    if (!p || typeof p.n !== 'number' || p.n <= lastEvent) stats.outOfOrder += 1;
    lastEvent = p && typeof p.n === 'number' ? p.n : lastEvent;
  });
  const wrong = (what, got) => {
    if (stats.wrong.length < 20) stats.wrong.push({ what, got: JSON.stringify(got).slice(0, 300) });
  };

  // Calls that wait through the next gap: answered 12 to 16 s after they were made.
  let waiting = [];
  for (let round = 1; round <= rounds; ++round) {
    // Events at once, as a fast download would send its progress.
    const count = 60;
    stats.eventsExpected += count;
    await bridge.invoke('events', { name: 'stress_event', count, every_ms: 25, first: round * 1000 });

    const calls = [];
    for (let n = 0; n < 40; ++n) {
      const record = oddRecord(round, n);
      switch (n % 8) {
        case 0:
        case 1:
          calls.push(settle(bridge.invoke('echo', record)).then((r) => (r.ok && same(r.value, record) ? 1 : wrong('echo', r))));
          break;
        case 2:
        case 3: {
          const ms = (n * 37) % 1500;
          calls.push(settle(bridge.invoke('after', { ms, value: record })).then((r) =>
            r.ok && same(r.value, { value: record }) ? 1 : wrong('after', r)));
          break;
        }
        case 4:
          calls.push(settle(bridge.invoke('after', { ms: n * 10, reject: '拒绝了 ' + n })).then((r) =>
            !r.ok && r.value === '拒绝了 ' + n ? 1 : wrong('after-reject', r)));
          break;
        case 5:
          calls.push(settle(bridge.invoke('fail', {})).then((r) =>
            !r.ok && r.value === '出错了：demo failure' ? 1 : wrong('fail', r)));
          break;
        case 6:
          calls.push(settle(bridge.invoke('no_such_command', record)).then((r) =>
            !r.ok && typeof r.value === 'string' ? 1 : wrong('unknown', r)));
          break;
        default:
          // Never answered: the promise stays pending for the page's life.
          bridge.invoke('never', { n }).then((v) => wrong('never answered', v), (e) => wrong('never rejected', e));
          calls.push(Promise.resolve(1));
      }
    }
    for (let k = 0; k < 3; ++k) {
      const ms = 12000 + ((round * 1700 + k * 1300) % 4000);
      const value = { round, k, text: '迟到的回答 '.repeat(50) };
      waiting.push(settle(bridge.invoke('after', { ms, value })).then((r) =>
        r.ok && same(r.value, { value }) ? 1 : wrong('after-gap', r)));
    }
    const results = await Promise.all(calls);
    stats.answered += results.filter((r) => r === 1).length;
    // The calls that waited through the last gap must have been answered by now.
    if (round > 1) {
      const done = await Promise.race([Promise.all(waiting.splice(0, 3)), sleep(8000).then(() => null)]);
      if (done === null) stats.unanswered += 3;
      else stats.answered += done.filter((r) => r === 1).length;
    }
    stats.rounds = round;
    await report('stress-round', { round, answered: stats.answered, events: stats.events, wrong: stats.wrong.length });
    // The gap: no call and no event at all.
    await sleep(gap);
  }
  const last = await Promise.race([Promise.all(waiting), sleep(20000).then(() => null)]);
  if (last === null) stats.unanswered += waiting.length;
  else stats.answered += last.filter((r) => r === 1).length;
  await sleep(500);
  await report('stress-done', stats);
}

// What a page hears from a connected helper: display identity across updates,
// what the capture status confirms, the clock estimate over a long stream, the
// listeners' own hygiene and video sizes. A fake clock and one fake socket that
// greets at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as all from '../../web/client/vorn-helper.js';
import { connectHelper, OffsetEstimate, pointInVideo, unionOf } from '../../web/client/vorn-helper.js';
import { FakeClock } from './fake_clock.mjs';

const display = (id, x, y, width, height) =>
  ({ id, x, y, width, height, pixelWidth: width, pixelHeight: height, scale: 1, main: x === 0 && y === 0 });
const MAIN = display(1, 0, 0, 1920, 1080);
const MAX_DISPLAYS = all.MAX_DISPLAYS ?? 64;
const LEFT = display(2, -1920, 0, 1920, 1080);

// A helper on every port that greets at once with `hello`.
function connect(hello = {}, options = {}) {
  const clock = new FakeClock();
  const sockets = [];
  class Socket {
    constructor() {
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
      clock.setTimeout(() => {
        this.readyState = 1;
        this.onopen?.({});
        this.deliver({ type: 'hello', app: 'vorn-helper', version: '1.0', protocol: 1, displays: [MAIN, LEFT],
          ...hello });
      }, 1);
    }

    send(text) { this.sent.push(JSON.parse(text)); }
    close() { this.readyState = 3; }
    deliver(message) { this.onmessage?.({ data: JSON.stringify(message) }); }
    drop() { this.readyState = 3; this.onclose?.({ code: 1006 }); }
  }
  const helper = connectHelper({ ports: [1], WebSocket: Socket, fetch: null, permissions: null, page: null,
    locks: null, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, ...options });
  const socket = () => sockets.filter((s) => s.readyState === 1).at(-1);
  return { clock, helper, socket, sockets };
}

test('the docs’ example keeps its clicks after a display update', async () => {
  const { clock, helper, socket } = connect();
  helper.track(true);
  await clock.advance(10);
  const recordedDisplay = helper.displays[1]; // the person shares the left display
  const kept = [];
  // As docs/protocol.md's example compares them.
  helper.on('pointer', (e) => { if (e.type === 'down' && e.display?.id === recordedDisplay.id) kept.push(e); });
  const cases = [
    // name, the displays message, whether the left display's entry is the same object afterwards
    ['the same list again', [MAIN, LEFT], true],
    ['another display moved', [{ ...MAIN, width: 2560, pixelWidth: 2560 }, LEFT], true],
    ['a display added', [MAIN, LEFT, display(3, 1920, 0, 800, 600)], true],
    ['the left display changed size', [MAIN, { ...LEFT, height: 1200, pixelHeight: 1200 }], false],
  ];
  for (const [name, list, same] of cases) {
    const before = helper.displays.find((d) => d.id === LEFT.id);
    socket().deliver({ type: 'displays', displays: list });
    const after = helper.displays.find((d) => d.id === LEFT.id);
    assert.equal(after === before, same, `${name}: the entry ${same ? 'kept' : 'replaced'}`);
    assert.ok(Object.isFrozen(after) && Object.isFrozen(helper.displays), `${name}: frozen`);
    socket().deliver({ type: 'down', t: 5, x: -100, y: 5, button: 0 });
    assert.equal(kept.length, cases.indexOf(cases.find((c) => c[0] === name)) + 1, `${name}: the click is kept`);
    if (same) assert.equal(kept.at(-1).display, before, `${name}: the event's display is the kept entry`);
  }
  // A reconnect greets with the same list: the same objects again.
  socket().deliver({ type: 'displays', displays: [MAIN, LEFT] });
  const left = helper.displays[1];
  socket().drop();
  await clock.advance(1000); // a connection that did not last is looked for after the first wait
  assert.equal(helper.state, 'tracking');
  assert.equal(helper.displays[1], left, 'kept across a reconnect');
});

test('positions and clicks are confirmed each on its own', async () => {
  const capture = (positions, clicks, pending = false, problem = '') =>
    ({ type: 'capture', positions, clicks, pending, problem });
  const { clock, helper, socket } = connect({ capture: capture(true, true, true) });
  const states = [];
  helper.on('state', (s) => states.push(s));
  helper.track(true);
  await clock.advance(10);
  const cases = [
    // name, capture message, confirmed, {positions, clicks}
    ['pending', capture(true, true, true), false, { positions: false, clicks: false }],
    ['everything seen', capture(true, true), true, { positions: true, clicks: true }],
    ['clicks are off (Wayland before the udev rule applies)', capture(true, false, false, 'Clicks are off'), false,
      { positions: true, clicks: false }],
    ['sharing declined', capture(false, false), false, { positions: false, clicks: false }],
  ];
  for (const [name, message, confirmed, each] of cases) {
    if (name !== 'pending') socket().deliver(message);
    assert.equal(helper.confirmed, confirmed, name);
    assert.deepEqual(helper.confirmation, each, name);
    const state = states.at(-1);
    assert.deepEqual([state.kind, state.confirmed, state.confirmation], ['tracking', confirmed, each], `${name}: state`);
  }
  helper.track(false);
  assert.deepEqual(helper.confirmation, { positions: false, clicks: false }, 'not tracking');
  const old = connect();
  old.helper.track(true);
  await old.clock.advance(10);
  assert.deepEqual(old.helper.confirmation, { positions: null, clicks: null }, 'an older helper does not say');
});

test('the clock offset keeps its best sample for good, and starts again on a jump', () => {
  const trueOffset = 5000;
  const cases = [
    // name, samples [t, delay] or ['hello', t, delay], expected offset − true offset
    { name: 'the fastest delivery stays after 5000 slower messages',
      samples: [[0, 0.2], ...Array.from({ length: 5000 }, (_, i) => [33 * (i + 1), 3])], error: 0.2 },
    { name: 'a burst of 1,500 messages each 5 s late',
      samples: [[0, 0.5], ...Array.from({ length: 1500 }, (_, i) => [1 + i, 5000])], error: 0.5 },
    { name: 'a later hello with a normal delivery changes nothing',
      samples: [[0, 0.2], ['hello', 1000, 40]], error: 0.2 },
    { name: 'a later hello 800 ms late is a late message, not a jump',
      samples: [[0, 0.2], ['hello', 1000, 800]], error: 0.2 },
    { name: 'a hello handled 3 s late, before any message after it: a click then is placed as before',
      samples: [[0, 0], ['hello', 1000, 3000]], error: 0 },
    { name: 'a hello handled 3 s late (a busy page at reconnect) keeps a perfect estimate',
      samples: [[0, 0], ['hello', 1000, 3000], [1010, 0], [1020, 0.3]], error: 0 },
    { name: 'a late hello and one late message are not enough to start again',
      samples: [[0, 0], ['hello', 1000, 3000], [1010, 2900], [1020, 0.3]], error: 0 },
  ];
  for (const { name, samples, error } of cases) {
    const clock = new OffsetEstimate();
    for (const s of samples) {
      if (s[0] === 'hello') clock.addHello(s[1], s[1] + trueOffset + s[2]);
      else clock.add(s[0], s[0] + trueOffset + s[1]);
    }
    assert.ok(Math.abs(clock.offset - trueOffset - error) < 1e-9, `${name}: ${clock.offset - trueOffset}`);
  }

  // The page's clock ran on through a suspend that stopped the helper's: the
  // offset grew by the 90 s of sleep, and the next hello says so.
  const clock = new OffsetEstimate();
  clock.add(0, trueOffset + 0.3);
  clock.add(50, 50 + trueOffset + 2);
  const restarts = clock.restarts;
  clock.addHello(1000, 1000 + trueOffset + 90000 + 0.4);
  clock.add(1050, 1050 + trueOffset + 90000 + 0.7);
  assert.equal(clock.offset, trueOffset + 0.3, 'a hello and one message do not move it yet');
  clock.add(1060, 1060 + trueOffset + 90000 + 0.5);
  assert.equal(clock.offset, trueOffset + 90000.4, 'three agree: started again from the best of them');
  assert.equal(clock.restarts, restarts + 1);
  clock.add(1100, 1100 + trueOffset + 90000 + 0.1);
  assert.equal(clock.offset, trueOffset + 90000.1, 'and refined by the next fast message');
  clock.addHello(2000, 2000 + trueOffset + 89990);
  assert.equal(clock.offset, trueOffset + 89990, 'a smaller offset within the jump is taken at once');
  // A helper on a clock 90 s ahead (its page time goes on, its offset drops).
  clock.addHello(100000, 100000 + trueOffset - 30);
  assert.equal(clock.offset, trueOffset + 89990, 'one far smaller waits for the messages after it');
  clock.add(100010, 100010 + trueOffset - 29);
  clock.add(100020, 100020 + trueOffset - 28);
  assert.equal(clock.offset, trueOffset - 30, 'and is taken once they agree');
  assert.deepEqual([clock.offsetAt(0), clock.offsetAt(1000 + trueOffset + 90000.4),
    clock.offsetAt(100000 + trueOffset)],
    [trueOffset + 0.3, trueOffset + 89990, trueOffset - 30], 'each period keeps its own estimate');
});

test('a time that cannot be true moves no estimate alone', () => {
  const trueOffset = 5000;
  const cases = [
    // name, samples [t, delay] or ['hello', t, delay] after three prompt ones, expected offset − true offset,
    // what add() said of the last
    ['a t far in the future', [[1e15, 0]], 0, 'impossible'],
    ['a hello whose now is far in the future', [['hello', 1e15, 0], [2000, 1]], 0, 'taken'],
    ['a negative t: a message that seems an age late', [[-5, 0]], 0, 'taken'],
    ['a t a second ahead is a better sample', [[3000, -1000]], -1000.5, 'taken'],
    ['a future t again and again, without a hello', [[1e15, 0], [1e15 + 10, 0], [1e15 + 20, 0]], 0, 'impossible'],
  ];
  for (const [name, samples, error, said] of cases) {
    const clock = new OffsetEstimate();
    for (const t of [0, 33, 66]) clock.add(t, t + trueOffset + 0.5);
    let last;
    for (const s of samples) {
      const [t, delay] = s[0] === 'hello' ? s.slice(1) : s;
      const at = (s[0] === 'hello' ? 1000 : Math.min(Math.max(t, 100), 100000)) + trueOffset + delay;
      last = s[0] === 'hello' ? clock.addHello(t, at) : clock.add(t, at);
    }
    assert.equal(clock.offset - trueOffset, error + 0.5, name);
    assert.equal(last, said, name);
  }
  // Before any estimate holds, a first sample that none agrees with gives way.
  const clock = new OffsetEstimate();
  clock.addHello(1e15, trueOffset);
  for (const t of [10, 20, 30]) clock.add(t, t + trueOffset + 0.5);
  assert.equal(clock.offset, trueOffset + 0.5, 'a bogus first hello');
  assert.equal(clock.offsetAt(0), trueOffset + 0.5, 'and no period is left of it');
});

test('listeners: removal during a dispatch, errors reported, and nothing left behind', async () => {
  const { clock, helper, socket } = connect();
  await clock.advance(10);
  const calls = [];
  let second;
  helper.on('displays', () => { calls.push('first'); second(); });
  second = helper.on('displays', () => calls.push('second'));
  socket().deliver({ type: 'displays', displays: [MAIN] });
  assert.deepEqual(calls, ['first'], 'a listener removed by an earlier one is not called');

  const reported = [];
  const saved = globalThis.reportError;
  globalThis.reportError = (error) => reported.push(error);
  try {
    const broken = new Error('listener broke');
    helper.on('displays', () => { throw broken; });
    helper.on('displays', () => calls.push('after'));
    socket().deliver({ type: 'displays', displays: [MAIN] });
    assert.deepEqual(reported, [broken], 'reported through reportError');
    assert.equal(calls.at(-1), 'after', 'the next listener still runs');
  } finally {
    if (saved) globalThis.reportError = saved;
    else delete globalThis.reportError;
  }
});

test('calls of connected() raced against a timeout leave no listeners behind', async () => {
  const { clock, helper, socket } = connect();
  await clock.advance(10);
  const count = () => [...helper.listeners.values()].reduce((n, set) => n + set.size, 0);
  socket().drop();
  const before = count();
  const waiting = Array.from({ length: 1000 }, () => helper.connected());
  await Promise.all(waiting.map((p) => Promise.race([p, Promise.resolve('timed out')])));
  assert.ok(count() - before <= 2, `${count() - before} listeners for 1,000 pending calls`);
  await clock.advance(1000);
  assert.equal((await Promise.all(waiting)).length, 1000, 'each resolves with the next hello');
  assert.equal(count(), before);
});

test('hello is null whenever no connection is in force', async () => {
  const cases = [
    // name, how the connection ends
    ['the helper quits', (helper, socket) => socket().drop()],
    ['suspend()', (helper) => helper.suspend()],
    ['close()', (helper) => helper.close()],
  ];
  for (const [name, end] of cases) {
    const { clock, helper, socket } = connect();
    await clock.advance(10);
    assert.ok(helper.hello, name);
    end(helper, socket);
    assert.equal(helper.hello, null, name);
    helper.close();
  }
});

test('close() leaves no listener on the signal, the permission or the page', async () => {
  class Counting extends EventTarget {
    constructor() { super(); this.count = 0; }
    addEventListener(type, listener, options) { this.count += 1; super.addEventListener(type, listener, options); }
    removeEventListener(type, listener, options) { this.count -= 1; super.removeEventListener(type, listener, options); }
  }
  const cases = [
    // name, when close() comes
    ['connected', 'connected'],
    ['while the permission is read', 'query'],
  ];
  for (const [name, when] of cases) {
    const controller = new AbortController();
    const signal = controller.signal;
    let added = 0;
    const add = signal.addEventListener.bind(signal);
    const remove = signal.removeEventListener.bind(signal);
    signal.addEventListener = (...args) => { added += 1; add(...args); };
    signal.removeEventListener = (...args) => { added -= 1; remove(...args); };
    const status = new Counting();
    status.state = 'granted';
    let answer;
    const permissions = { query: () => new Promise((resolve) => { answer = () => resolve(status); }) };
    const page = new Counting();
    page.location = { hostname: 'vorn.example' };
    const { clock, helper } = connect({}, { signal, permissions, page });
    await clock.advance(1);
    if (when === 'connected') {
      answer();
      await clock.advance(10);
      assert.equal(helper.state, 'connected', name);
      helper.close();
    } else {
      helper.close();
      answer();
      await clock.advance(10);
    }
    assert.equal(helper.state, 'closed', name);
    assert.equal(added, 0, `${name}: the signal's listener removed`);
    assert.equal(status.count, 0, `${name}: no change listener on the permission`);
    assert.equal(page.count, 0, `${name}: no pagehide or pageshow listener`);
  }
});

test('a point in a video element’s frames: its videoWidth, not its width attribute', () => {
  const video = { width: 0, height: 0, videoWidth: 960, videoHeight: 540 }; // as an HTMLVideoElement
  const cases = [
    // name, video, expected
    ['a <video> element', video, { x: 150, y: 350, inside: true }],
    ['a <video> with a width attribute', { ...video, width: 300, height: 150 }, { x: 150, y: 350, inside: true }],
    ['an explicit size', { width: 480, height: 270 }, { x: 75, y: 175, inside: true }],
    ['no video: the display’s pixels', undefined, { x: 300, y: 700, inside: true }],
  ];
  for (const [name, v, expected] of cases) assert.deepEqual(pointInVideo(LEFT, { x: -1620, y: 700 }, v), expected, name);
  assert.throws(() => pointInVideo(LEFT, { x: 0, y: 0 }, { width: 0, height: 0, videoWidth: 0, videoHeight: 0 }),
    { name: 'RangeError', message: /no frame yet/ }, 'a video before its first frame has no size');
});

test('display lists: one entry per id, a message without a list changes nothing, and a bound on their length', async () => {
  const { clock, helper, socket } = connect();
  await clock.advance(10);
  const cases = [
    // name, the displays message's own keys, the ids in force after it
    ['a display id twice: the first is kept', { displays: [MAIN, { ...MAIN, x: 1920 }, LEFT] }, [1, 2]],
    ['no list at all', {}, [1, 2]],
    ['a list that is no array', { displays: { 0: MAIN } }, [1, 2]],
    ['an empty list: no display now', { displays: [] }, []],
    ['one malformed entry of two is dropped', { displays: [MAIN, { ...LEFT, width: -1 }] }, [1]],
  ];
  for (const [name, keys, ids] of cases) {
    socket().deliver({ type: 'displays', ...keys });
    assert.deepEqual(helper.displays.map((d) => d.id), ids, name);
  }
  // A peer's 20,000 entries are read up to a bound, and the union of many
  // does not overflow the call stack.
  const many = Array.from({ length: 20000 }, (_, i) => display(i, i * 100, 0, 100, 100));
  socket().deliver({ type: 'displays', displays: many });
  assert.equal(helper.displays.length, MAX_DISPLAYS, 'bounded');
  assert.deepEqual(helper.displays.map((d) => d.id), many.slice(0, MAX_DISPLAYS).map((d) => d.id), 'the first');
  const huge = Array.from({ length: 200000 }, (_, i) => display(i, i, 0, 1, 1));
  assert.deepEqual(unionOf(huge).width, 200000, 'the union of 200,000');
});

test('a page that closes or suspends from a state listener hears nothing after it', async () => {
  const cases = [
    // name, what the listener calls on `connected`, the state it ends in
    ['close() for a too-old helper', 'close', 'closed'],
    ['suspend()', 'suspend', 'idle'],
  ];
  for (const [name, call, state] of cases) {
    const clock = new FakeClock();
    const heard = [];
    let open = true;
    class Socket {
      constructor() {
        this.readyState = 0;
        clock.setTimeout(() => {
          if (!open) return;
          this.readyState = 1;
          this.onopen?.({});
          this.onmessage?.({ data: JSON.stringify({ type: 'hello', app: 'vorn-helper', version: '0.1', protocol: 1,
            displays: [MAIN], capture: { positions: true, clicks: true } }) });
        }, 1);
      }

      send() {}
      close() { this.readyState = 3; }
    }
    const helper = connectHelper({ ports: [1], WebSocket: Socket, fetch: null, permissions: null, page: null,
      locks: null, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
    for (const type of ['hello', 'displays', 'capture', 'message']) helper.on(type, (v) => heard.push([type, v]));
    helper.on('state', (s) => {
      heard.push(['state', s.kind]);
      if (s.state === 'connected') {
        open = false;
        helper[call]();
      }
    });
    await clock.advance(10);
    const after = heard.slice(heard.findIndex(([type, v]) => type === 'state' && v === 'connected') + 1);
    assert.deepEqual(after.map(([type]) => type), ['state'], `${name}: ${JSON.stringify(after)}`);
    assert.equal(helper.state, state, name);
    helper.close();
  }
});

test('a signal aborted before connectHelper: the closed state is heard, and nothing is left open', async () => {
  const clock = new FakeClock();
  const channels = new Set();
  class Channel {
    constructor() { channels.add(this); }
    postMessage() {}
    close() { channels.delete(this); }
  }
  const signal = AbortSignal.abort();
  const helper = connectHelper({ ports: [1], WebSocket: class {}, fetch: null, permissions: null, page: null,
    locks: { request: async () => {} }, BroadcastChannel: Channel, signal, now: clock.now,
    setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  const states = [];
  helper.on('state', (s) => states.push(s.kind));
  await clock.advance(10);
  assert.deepEqual(states, ['closed'], 'announced once a listener is on');
  assert.equal(helper.state, 'closed');
  assert.equal(channels.size, 0, 'no BroadcastChannel left open');
});

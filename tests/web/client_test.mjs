// The web client's pure logic (retry schedule, clock offset, displays and
// mapping) and its search, permission, reconnect and tracking, on a fake clock
// with fake sockets and a fake browser permission.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as client from '../../web/client/vorn-helper.js';
import {
  connectHelper, retryDelay, OffsetEstimate, DEFAULT_PORTS, displayAt, pointInVideo, readDisplays, BLOCKED_REASON,
} from '../../web/client/vorn-helper.js';
import { FakeClock } from './fake_clock.mjs';

test('retry delays double from the first and stop at the maximum', () => {
  const cases = [
    // name, attempts, schedule, expected delays
    ['defaults', [0, 1, 2, 3, 4, 5, 6], undefined, [500, 1000, 2000, 4000, 8000, 10000, 10000]],
    ['custom', [0, 1, 2, 3], { first: 100, factor: 3, max: 1000 }, [100, 300, 900, 1000]],
    ['a negative attempt counts as the first', [-1], undefined, [500]],
    ['a huge attempt stays at the maximum', [5000], undefined, [10000]],
  ];
  for (const [name, attempts, schedule, expected] of cases)
    assert.deepEqual(attempts.map((a) => retryDelay(a, schedule)), expected, name);
});

test('the offset is the smallest arrival minus t', () => {
  const clock = new OffsetEstimate();
  assert.equal(clock.offset, null);
  assert.ok(Number.isNaN(clock.pageTime(5)));
  clock.add(100, 5100.0); // 5000 + 0.0 delay
  clock.add(200, 5205.0); // delay 5: larger, the minimum stays
  assert.equal(clock.offset, 5000);
  assert.equal(clock.pageTime(300), 5300);
  clock.add(300, 5299.5); // faster than anything before
  assert.equal(clock.offset, 4999.5);
  clock.add(NaN, 7000);
  assert.equal(clock.offset, 4999.5, 'a sample without a time changes nothing');
  clock.add(5000, 9000);
  assert.equal(clock.offset, 4000, 'a smaller offset (a suspended machine) is taken at once');
});

test('pageTime keeps its estimate across stillness and late messages', () => {
  const trueOffset = 1000;
  const cases = [
    // name, [t, delivery delay] per message, or 'wait' for ms of stillness, then the message checked
    { name: 'stillness of 31 s, then a click 40 ms late',
      messages: [[0, 0.5], [33, 0.6], [66, 0.5], ['wait', 31000], [31100, 40]], error: 0.5 },
    { name: 'stillness of 10 min, then a click 40 ms late',
      messages: [[0, 0.5], ['wait', 600000], [600100, 40]], error: 0.5 },
    { name: 'a late first message: pageTime is its arrival, no later',
      messages: [[0, 40]], error: 40 },
    { name: 'a late first message, then a prompt one corrects it',
      messages: [[0, 40], [33, 0.3]], error: 0.3 },
    { name: 'the hello’s clock gives the estimate before the first pointer message',
      messages: [['hello', 0, 0.4], [5000, 40]], error: 0.4 },
  ];
  for (const { name, messages, error } of cases) {
    const clock = new OffsetEstimate();
    let last;
    for (const m of messages) {
      if (m[0] === 'wait') continue; // nothing arrives: the window counts messages
      const [t, delay] = m[0] === 'hello' ? m.slice(1) : m;
      clock.add(t, t + trueOffset + delay);
      last = { t, at: t + trueOffset + delay };
    }
    assert.ok(clock.pageTime(last.t) <= last.at, `${name}: never after the arrival`);
    assert.ok(Math.abs(clock.pageTime(last.t) - (last.t + trueOffset) - error) < 1e-9,
      `${name}: ${clock.pageTime(last.t) - (last.t + trueOffset)} ms off`);
  }
});

test('pageTime of an added message is never after its arrival, and close to its true time', () => {
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const trueOffset = 123456.789;
  const clock = new OffsetEstimate();
  let worst = 0;
  for (let t = 1000; t < 60000; t += 33.3) {
    const delay = 0.2 + random() ** 4 * 40; // mostly fast, sometimes very late
    const at = t + trueOffset + delay;
    clock.add(t, at);
    assert.ok(clock.pageTime(t) <= at, `t=${t}`);
    if (t > 5000) worst = Math.max(worst, clock.pageTime(t) - (t + trueOffset));
  }
  assert.ok(worst >= 0.2 && worst < 1, `error ${worst} ms`);
});

// ---- Displays and mapping ---------------------------------------------------------

const display = (id, x, y, width, height, extra = {}) =>
  ({ id, x, y, width, height, pixelWidth: width, pixelHeight: height, scale: 1, main: x === 0 && y === 0, ...extra });

test('display lists keep only well-formed entries, as frozen copies', () => {
  const good = display(1, 0, 0, 800, 600);
  const cases = [
    // name, entry, kept
    ['a display', good, true],
    ['an extra key is dropped, the entry kept', { ...good, name: 'HDMI-1' }, true],
    ['null', null, false],
    ['a string', 'display', false],
    ['no id', { ...good, id: undefined }, false],
    ['a negative id', { ...good, id: -1 }, false],
    ['x as text', { ...good, x: '0' }, false],
    ['zero width', { ...good, width: 0 }, false],
    ['an infinite height', { ...good, height: Infinity }, false],
    ['fractional pixels', { ...good, pixelWidth: 800.5 }, false],
    ['a zero scale', { ...good, scale: 0 }, false],
    ['main as a number', { ...good, main: 1 }, false],
  ];
  for (const [name, entry, kept] of cases) {
    const list = readDisplays([entry]);
    assert.equal(list.length, kept ? 1 : 0, name);
    if (kept) {
      assert.deepEqual(Object.keys(list[0]).sort(), Object.keys(good).sort(), name);
      assert.notEqual(list[0], entry, `${name}: a copy`);
      assert.ok(Object.isFrozen(list[0]) && Object.isFrozen(list), `${name}: frozen`);
    }
  }
  assert.deepEqual(readDisplays({ 0: good }), [], 'not an array');
});

test('the display under a point: left of main, negative coordinates, right edges, gaps', () => {
  // A 1920 × 1080 main display, one to its left, one above the main one's
  // right half and a gap of 100 points between the main display and a fourth.
  const main = display(1, 0, 0, 1920, 1080);
  const left = display(2, -1920, 0, 1920, 1080);
  const above = display(3, 960, -1080, 1920, 1080);
  const apart = display(4, 2020, 0, 1280, 1024);
  const displays = [main, left, above, apart];
  const cases = [
    // name, point, display
    ['the main display’s origin', [0, 0], main],
    ['the left display’s top-left corner', [-1920, 0], left],
    ['the last point of the left display', [-0.5, 1079.5], left],
    ['the main display’s right edge belongs to the next', [1920, 500], null],
    ['the main display’s last column', [1919, 1079], main],
    ['negative y, above the main display', [1000, -1], above],
    ['above the left display: nothing there', [-100, -1], null],
    ['in the gap between main and the fourth', [1950, 100], null],
    ['the fourth display', [2020, 1023], apart],
    ['below the fourth display', [2020, 1024], null],
    ['a point without numbers', [NaN, 0], null],
  ];
  for (const [name, [x, y], expected] of cases) assert.equal(displayAt(displays, { x, y }), expected, name);
});

test('a global point in a recorded display’s video pixels', () => {
  const left = display(2, -1920, 0, 1920, 1080);
  const hidpi = display(5, 0, 0, 1440, 900, { pixelWidth: 2880, pixelHeight: 1800, scale: 2 });
  const cases = [
    // name, display, point, video size, expected {x, y, inside}
    ['the display’s own pixels', left, [-1620, 700], undefined, [300, 700, true]],
    ['a capture downscaled to half', left, [-1620, 700], { width: 960, height: 540 }, [150, 350, true]],
    ['a scaled display in device pixels', hidpi, [100.5, 50], undefined, [201, 100, true]],
    ['a scaled display captured at its size in points', hidpi, [100.5, 50], { width: 1440, height: 900 },
      [100.5, 50, true]],
    ['the right edge is off the video', left, [0, 10], { width: 960, height: 540 }, [960, 5, false]],
    ['left of the display', left, [-1921, 0], undefined, [-1, 0, false]],
  ];
  for (const [name, d, [x, y], video, [vx, vy, inside]] of cases)
    assert.deepEqual(pointInVideo(d, { x, y }, video), { x: vx, y: vy, inside }, name);
});

// ---- A fake clock, fake sockets and a fake browser permission --------------------

// A browser's loopback permission: 'prompt', 'granted' or 'denied'.
class FakePermission extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
    this.wasDenied = state === 'denied';
  }

  set(state) {
    if (state === 'denied') this.wasDenied = true;
    this.state = state;
    this.dispatchEvent(new Event('change'));
  }
}

const DISPLAY = display(1, 0, 0, 800, 600);
const helloText = (protocol = 1, extra = {}) => JSON.stringify({ type: 'hello', app: 'vorn-helper',
  version: '0.1.0', protocol, displays: [DISPLAY], ...extra });

// What listens on each port: 'helper', 'refuse' (answers 403), 'silent'
// (accepts and never answers), 'protocol2' (a helper of another protocol),
// 'greet-drop' (greets like the helper and hangs up at once), 'fail-<ms>'
// (nothing, but the browser takes that long to say so), or nothing. Sockets
// and fetches answer 1 ms later on the fake clock.
// `browser` says what the browser does with an attempt while its permission
// is 'prompt': 'deny' (headless Chromium: the permission turns denied and the
// attempt fails), 'ask' (headful Chromium: the attempt, socket or request, is
// held until the person answers and the permission changes), 'firefox'
// (Firefox ESR 153 with its blocking on: the permission says 'prompt' for
// ever; a request brings the question up and is held until world.answer(),
// the socket held beside it failing as the question comes up, and a second
// request while one is held failing the first; a socket alone asks nothing
// and hangs, and once given up the later ones fail at once), or nothing (no
// permission applies).
function fakeWorld(clock, { permission = null, browser = null, hello = {}, refusesAfterBlock = false,
  questionStays = false } = {}) {
  const world = { ports: {}, sockets: [], tried: [], fetched: [], attempts: [], permission, pending: 0,
    mostPending: 0, questions: 0, answered: null, heldSockets: [] };
  // The person closes the question without answering: the sockets it held
  // fail, the permission stays prompt, and a request it held stays held.
  world.dismiss = () => {
    for (const socket of world.heldSockets.splice(0)) if (socket.readyState === 0) socket.drop();
  };
  // The person clicks Allow, and the held socket fails before the page hears
  // of the change (Chromium 156).
  world.allowAfterFailing = (ms) => {
    world.dismiss();
    clock.setTimeout(() => world.permission.set('granted'), ms);
  };
  const waiting = new Set(); // what a Firefox question holds
  world.answer = (allow) => {
    world.answered = allow;
    for (const go of [...waiting]) go();
    waiting.clear();
  };
  // false: let through; 'denied': fail at once; 'ask': hold until the permission changes;
  // 'hold': hold until world.answer(); 'hang': hold for ever.
  const gate = (what) => {
    if (!world.permission || !browser) return false;
    if (browser === 'firefox') {
      if (world.answered !== null) return world.answered ? false : 'denied';
      if (what === 'socket') return world.gaveUpSocket ? 'denied' : 'hang';
      world.questions += 1;
      return 'hold';
    }
    if (world.permission.state === 'prompt' && browser === 'deny') world.permission.set('denied');
    if (world.permission.state === 'denied') return 'denied';
    if (world.permission.state !== 'prompt') return false;
    // Chromium 156: reset to "Ask" after a block, it refuses this page at once until a reload.
    if (refusesAfterBlock && world.permission.wasDenied) return 'denied';
    world.questions += 1;
    return 'ask';
  };
  const failAfter = (kind) => (/^fail-(\d+)$/.exec(kind ?? '') ? Number(RegExp.$1) : 1);
  world.WebSocket = class {
    constructor(url) {
      this.port = Number(new URL(url).port);
      this.readyState = 0;
      this.sent = [];
      world.sockets.push(this);
      world.tried.push({ port: this.port, at: clock.time });
      world.attempts.push({ what: 'socket', port: this.port, at: clock.time, tab: this.constructor.tab });
      world.pending += 1;
      world.mostPending = Math.max(world.mostPending, world.pending);
      const kind = world.ports[this.port];
      let blocked = gate('socket');
      const answer = () => clock.setTimeout(() => {
        if (this.readyState !== 0) return;
        if (!blocked && ['helper', 'protocol2', 'greet-drop'].includes(kind)) {
          this.readyState = 1;
          world.pending -= 1;
          this.onopen?.({});
          this.onmessage?.({ data: kind === 'protocol2' ? helloText(2) : helloText(1, hello) });
          if (kind === 'greet-drop') clock.setTimeout(() => this.drop(), 0);
        } else {
          this.drop();
        }
      }, blocked ? 1 : failAfter(kind));
      if (blocked === 'ask') { // held until the person answers
        world.heldSockets.push(this);
        world.permission.addEventListener('change', () => {
          // Allowed in the site's settings while the question is open: Chromium holds on.
          if (questionStays) return;
          blocked = world.permission.state === 'granted' ? false : 'denied';
          if (kind !== 'silent') answer();
        }, { once: true });
        return;
      }
      if (blocked === 'hang') {
        this.hung = true;
        return;
      }
      if (kind !== 'silent') answer();
    }

    send(text) { this.sent.push(JSON.parse(text)); }

    close() {
      if (this.readyState === 0) world.pending -= 1;
      if (this.hung && this.readyState === 0) world.gaveUpSocket = true;
      this.readyState = 3;
    }

    drop() { // the far end goes away
      if (this.readyState === 0) world.pending -= 1;
      this.readyState = 3;
      this.onclose?.({ code: 1006 });
    }

    deliver(message) { this.onmessage?.({ data: JSON.stringify(message) }); }
  };
  world.fetch = (url, { signal }) => new Promise((resolve, reject) => {
    const port = Number(new URL(url).port);
    const kind = world.ports[port];
    world.fetched.push(port);
    world.attempts.push({ what: 'fetch', port, at: clock.time, tab: world.fetch.tab });
    world.pending += 1;
    world.mostPending = Math.max(world.mostPending, world.pending);
    let done = false;
    const end = (ok) => {
      if (done) return;
      done = true;
      world.pending -= 1;
      if (ok) resolve({});
      else reject(new TypeError('Failed to fetch'));
    };
    signal.addEventListener('abort', () => end(false));
    const answer = (blocked) => {
      if (blocked === 'denied') clock.setTimeout(() => end(false), 1);
      else if (kind !== 'silent') clock.setTimeout(() => end(Boolean(kind) && !/^fail-/.test(kind)), failAfter(kind));
    };
    const blocked = gate('fetch');
    if (blocked === 'ask')
      world.permission.addEventListener('change', () => questionStays || answer(world.permission.state === 'granted'
        ? false : 'denied'), { once: true });
    else if (blocked === 'hold') {
      for (const socket of world.sockets) if (socket.hung && socket.readyState === 0) socket.drop();
      for (const earlier of [...waiting]) earlier.fail();
      const go = () => answer(world.answered ? false : 'denied');
      go.fail = () => { waiting.delete(go); end(false); };
      waiting.add(go);
    }
    else answer(blocked);
  });
  world.permissions = permission && {
    query: async ({ name }) => {
      if (name !== 'loopback-network') throw new TypeError(`'${name}' is not a valid permission name`);
      return world.permission;
    },
  };
  world.open = () => world.sockets.filter((s) => s.readyState === 1);
  return world;
}

class FakePage extends EventTarget {
  constructor(hostname) {
    super();
    this.location = { hostname };
    this.document = Object.assign(new EventTarget(), { visibilityState: 'visible' });
  }
}

// Web Locks as the browser grants them: one holder per name, the others in
// order, a signal to give up waiting, and `steal`.
class FakeLocks {
  constructor() {
    this.holder = null;
    this.queue = [];
  }

  request(name, options, callback) {
    return new Promise((resolve, reject) => {
      const entry = { callback, resolve, reject };
      if (options.signal?.aborted) return reject(new DOMException('aborted', 'AbortError'));
      options.signal?.addEventListener('abort', () => {
        const i = this.queue.indexOf(entry);
        if (i >= 0) {
          this.queue.splice(i, 1);
          reject(new DOMException('aborted', 'AbortError'));
        }
      });
      if (options.steal && this.holder) {
        this.holder.reject(new DOMException('stolen', 'AbortError'));
        this.holder = null;
      }
      this.queue.push(entry);
      this.grant();
    });
  }

  grant() {
    if (this.holder || !this.queue.length) return;
    const entry = this.queue.shift();
    this.holder = entry;
    Promise.resolve(entry.callback({ name: 'lock' })).then((value) => {
      if (this.holder === entry) {
        this.holder = null;
        entry.resolve(value);
        this.grant();
      }
    });
  }
}

// A BroadcastChannel between the tabs of one test, delivering on the fake clock.
function fakeChannels(clock) {
  const open = new Set();
  return class {
    constructor(name) {
      this.name = name;
      open.add(this);
    }

    postMessage(data) {
      const copy = structuredClone(data);
      for (const other of open)
        if (other !== this && other.name === this.name) clock.setTimeout(() => other.onmessage?.({ data: copy }), 0);
    }

    close() { open.delete(this); }
  };
}

function start(ports, extra = {}, worldOptions = {}) {
  const clock = new FakeClock();
  const world = fakeWorld(clock, worldOptions);
  Object.assign(world.ports, ports);
  const page = new FakePage(worldOptions.host ?? 'vorn.example');
  const helper = connectHelper({ ports: [1, 2, 3], WebSocket: world.WebSocket, fetch: world.fetch,
    permissions: world.permissions ?? null, page, now: clock.now, setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout, random: () => 0.5, locks: null, storage: worldOptions.storage ?? null, ...extra });
  const states = [];
  helper.on('state', (s) => states.push({ ...s, at: clock.time }));
  return { clock, world, helper, states, page };
}

const kinds = (states) => states.map((s) => s.kind);

test('the search passes a refusing and a silent port and takes the helper on the third', async () => {
  const { clock, world, helper, states } = start({ 1: 'refuse', 2: 'silent', 3: 'helper' });
  const hellos = [];
  const displays = [];
  helper.on('hello', (h) => hellos.push(h));
  helper.on('displays', (d) => displays.push(d));
  assert.deepEqual([helper.state, states.length], ['searching', 0], 'searching from the start, announced later');
  await clock.advance(10000);
  assert.deepEqual(world.tried.map((t) => t.port), [1, 2, 3]);
  assert.equal(world.tried[2].at, 1 + 3000, 'the silent port is given up after the open timeout');
  assert.deepEqual(states.map((s) => [s.state, s.kind, s.port]),
    [['searching', 'searching', null], ['connected', 'connected', 3]]);
  assert.equal(helper.version, '0.1.0');
  assert.equal(hellos[0].port, 3);
  assert.deepEqual(displays[0], [DISPLAY]);
  assert.equal(world.sockets[1].readyState, 3, 'the silent attempt is closed');
  assert.equal(world.mostPending, 1, 'one attempt at a time');
});

test('every state has a kind, and every failed search says when the next starts', async () => {
  const cases = [
    // name, ports, world, expected kinds of the first states, the last reason
    { name: 'nothing listens, no permission in this browser', ports: {},
      kinds: ['searching', 'absent', 'absent'], reason: /not running: nothing answered on ports 1, 2, 3/ },
    { name: 'nothing listens, permission granted', ports: {}, world: { permission: 'granted', browser: 'deny' },
      kinds: ['searching', 'absent', 'absent'], reason: /not running/ },
    { name: 'the helper refuses', ports: { 1: 'refuse' },
      kinds: ['searching', 'refused', 'refused'], reason: /refused this page \(on port 1\)/ },
    { name: 'another protocol only', ports: { 1: 'protocol2' },
      kinds: ['searching', 'wrong-protocol', 'wrong-protocol'], reason: /port 1 speaks protocol 2, but this page needs protocol 1/ },
    { name: 'a public page in headless Chromium: the permission turns denied', ports: { 1: 'helper' },
      world: { permission: 'prompt', browser: 'deny' }, kinds: ['searching', 'blocked'], reason: /^This browser blocks this site/ },
    { name: 'a public page, the permission denied before', ports: { 1: 'helper' },
      world: { permission: 'denied', browser: 'deny' }, kinds: ['searching', 'blocked'], reason: /site’s settings/ },
    { name: 'a public page while the browser asks nobody answers: each attempt held for a minute',
      ports: { 1: 'helper' }, world: { permission: 'prompt', browser: 'ask' },
      kinds: ['searching', 'asking', 'unconfirmed', 'asking', 'unconfirmed'],
      reason: /may be asking you to let this site reach apps on this computer/ },
    { name: 'Firefox asking, on a page on 127.0.0.1 counted public, and nobody answers', ports: { 1: 'helper' },
      world: { permission: 'prompt', browser: 'firefox', host: '127.0.0.1' }, options: { local: false },
      kinds: ['searching', 'asking', 'unconfirmed', 'asking', 'unconfirmed'], reason: /may be asking/ },
    { name: 'a local page where nothing listens: not asked, so not running', ports: {},
      world: { permission: 'prompt', host: '127.0.0.1' }, kinds: ['searching', 'absent', 'absent'], reason: /not running/ },
  ];
  for (const { name, ports, world: worldOptions = {}, options = {}, kinds: expected, reason } of cases) {
    const permission = worldOptions.permission && new FakePermission(worldOptions.permission);
    const { clock, world, helper, states } = start(ports, options, { ...worldOptions, permission });
    await clock.advance(400000);
    assert.deepEqual(kinds(states).slice(0, expected.length), expected, name);
    assert.match(helper.reason, reason, name);
    for (const s of states.filter((s) => s.state === 'unavailable')) {
      assert.equal(s.retryIn, s.kind === 'blocked' ? null : retryDelay(states.filter((o) => o.state === 'unavailable'
        && o.at < s.at).length), `${name}: retryIn`);
      assert.ok(Array.isArray(s.findings) && Object.isFrozen(s.findings), `${name}: findings, frozen`);
    }
    if (helper.kind === 'blocked') {
      assert.equal(states.length, expected.length, `${name}: no search while blocked`);
      assert.ok(world.attempts.length <= 1, `${name}: one attempt asked, no more`);
    }
    if (helper.kind !== 'absent')
      assert.ok(states.every((s) => !/not running/.test(s.reason)), `${name}: never “not running”`);
    helper.close();
    assert.equal(states.at(-1).kind, 'closed', `${name}: closed`);
  }
});

test('searches that find nothing back off, and the count starts over after a connection', async () => {
  const { clock, world, helper } = start({});
  await clock.advance(60000);
  const starts = world.tried.filter((t) => t.port === 1).map((t) => t.at);
  // Each search takes 3 × 1 ms for the sockets and 3 × 1 ms for the probes.
  const waits = starts.slice(1).map((at, i) => at - starts[i] - 6);
  assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000]);

  world.ports[2] = 'helper';
  helper.retry(); // "look again now" does not wait for the next search
  await clock.advance(10);
  assert.equal(helper.state, 'connected');
  await clock.advance(6000); // a connection that lasts

  const before = world.tried.length;
  const lostAt = clock.time;
  world.ports[2] = undefined;
  world.open()[0].drop();
  await clock.advance(0);
  assert.equal(world.tried[before].at, lostAt, 'a lost connection is looked for at once');
  await clock.advance(700);
  assert.equal(world.tried.filter((t, i) => i >= before && t.port === 1).length, 2,
    'the first wait after a connection is the shortest again');
});

test('a blocked site reconnects at once when the permission turns granted', async () => {
  const permission = new FakePermission('prompt');
  const { clock, world, helper, states } = start({ 1: 'helper' }, {}, { permission, browser: 'deny' });
  await clock.advance(60000);
  assert.equal(helper.kind, 'blocked');
  assert.equal(world.attempts.length, 1);
  helper.retry(); // still denied: looked at, reported again, no search
  await clock.advance(10);
  assert.equal(helper.kind, 'blocked');
  assert.equal(world.attempts.length, 1);
  const grantedAt = clock.time;
  permission.set('granted');
  await clock.advance(10);
  assert.equal(helper.state, 'connected');
  assert.equal(world.tried.at(-1).at, grantedAt, 'the search starts with the change');
  assert.deepEqual(kinds(states), ['searching', 'blocked', 'searching', 'blocked', 'searching', 'connected']);
  assert.equal(states.at(-1).permission, 'granted');
});

test('start: later waits for start(); if-allowed starts only where nobody is asked', async () => {
  const cases = [
    // name, start option, permission, page host, kinds before start(), whether it searched by itself
    ['later', 'later', 'granted', 'vorn.example', ['waiting'], false],
    ['if-allowed, granted', 'if-allowed', 'granted', 'vorn.example', ['searching', 'connected'], true],
    ['if-allowed, the browser would ask', 'if-allowed', 'prompt', 'vorn.example', ['waiting'], false],
    ['if-allowed, a local page is never asked', 'if-allowed', 'prompt', 'localhost', ['searching', 'connected'], true],
    ['if-allowed, no such permission', 'if-allowed', null, 'vorn.example', ['searching', 'connected'], true],
  ];
  for (const [name, startOption, state, host, expected, searched] of cases) {
    const permission = state && new FakePermission(state);
    const { clock, world, helper, states } = start({ 1: 'helper' }, { start: startOption },
      { permission, browser: host === 'localhost' ? null : 'ask', host });
    await clock.advance(100);
    assert.deepEqual(kinds(states), expected, name);
    assert.equal(world.attempts.length > 0, searched, name);
    if (!searched) {
      helper.start(); // the person clicked "Connect"
      await clock.advance(5000); // and takes a while to answer the browser
      helper.start(); // and clicked again
      assert.equal(world.tried.length, 1, `${name}: one socket, one question`);
      if (state === 'prompt') {
        assert.equal(helper.kind, 'asking', `${name}: the held attempt is said`);
        permission.set('granted');
        await clock.advance(10);
      }
      assert.equal(helper.state, 'connected', name);
    }
  }
});

test('after the helper restarts, the page is connected again and tracking again', async () => {
  const { clock, world, helper, states } = start({ 1: 'helper' });
  const pointer = [];
  helper.on('pointer', (p) => pointer.push({ ...p, pageTime: helper.pageTime(p.t) }));
  assert.equal(helper.track(true), false, 'nothing to send to yet');
  await clock.advance(10);
  assert.equal(helper.state, 'tracking');
  const first = world.open()[0];
  assert.deepEqual(first.sent, [{ type: 'track', on: true }]);

  clock.time += 50;
  first.deliver({ type: 'down', t: 1000, x: -5, y: 7.5, button: 1 });
  first.deliver({ type: 'move', t: 1010, x: 1, y: 2 });
  first.deliver({ type: 'up', t: 1010, x: 1, y: 2, button: 'x' }); // not a pointer event
  assert.deepEqual(pointer.map(({ type, x, y, button, display: d }) => [type, x, y, button, d]),
    [['down', -5, 7.5, 1, null], ['move', 1, 2, undefined, helper.displays[0]]]);
  assert.equal(pointer[0].pageTime, pointer[0].receivedAt, 'the first event defines the offset');
  assert.equal(helper.pageTime(1000), pointer[0].receivedAt - 10, 'a faster delivery lowers the offset');
  const offset = helper.offset;

  world.ports[1] = undefined;
  first.drop();
  assert.equal(helper.state, 'searching');
  assert.ok(states.at(-1).lost);
  assert.match(states.at(-1).reason, /port 1 ended/);
  await clock.advance(3000);
  assert.equal(helper.state, 'unavailable');

  world.ports[1] = 'helper';
  await clock.advance(3000);
  assert.equal(helper.state, 'tracking');
  const second = world.open()[0];
  assert.notEqual(second, first);
  assert.deepEqual(second.sent, [{ type: 'track', on: true }], 'tracking is asked for again');
  assert.equal(helper.offset, offset, 'the clock is kept');

  assert.equal(helper.track(false), true);
  assert.equal(helper.state, 'connected');
  assert.deepEqual(second.sent.at(-1), { type: 'track', on: false });

  helper.close();
  assert.deepEqual([helper.state, helper.kind], ['closed', 'closed']);
  assert.equal(second.readyState, 3);
  const tried = world.tried.length;
  await clock.advance(60000);
  assert.equal(world.tried.length, tried, 'a closed helper searches no more');
});

test('the capture status: from the hello, from capture messages, and what it confirms', async () => {
  const capture = { positions: true, clicks: true, pending: true, problem: '' };
  const { clock, world, helper, states } = start({ 1: 'helper' }, {}, { hello: { capture, now: 5000 } });
  const seen = [];
  helper.on('capture', (c) => seen.push(c));
  helper.track(true);
  await clock.advance(10);
  assert.deepEqual(helper.capture, capture);
  assert.equal(helper.confirmed, false, 'pending: not confirmed yet');
  assert.equal(helper.offset, 1 - 5000, 'the hello’s clock is a sample');
  const socket = world.open()[0];
  const cases = [
    // name, message, confirmed, problem
    ['screen sharing allowed', { type: 'capture', positions: true, clicks: true, pending: false, problem: '' }, true, ''],
    ['declined', { type: 'capture', positions: false, clicks: false, pending: false,
      problem: 'Screen sharing was declined, so the pointer can’t be seen — allow it when asked', extra: 1 },
    false, /declined/],
    ['clicks off', { type: 'capture', positions: true, clicks: false, pending: false, problem: 'Clicks are off' },
      false, 'Clicks are off'],
    ['malformed: ignored', { type: 'capture', positions: 'yes' }, false, 'Clicks are off'],
  ];
  for (const [name, message, confirmed, problem] of cases) {
    socket.deliver(message);
    assert.equal(helper.confirmed, confirmed, name);
    assert.equal(states.at(-1).confirmed, confirmed, `${name}: in the state`);
    assert.equal(states.at(-1).kind, 'tracking', name);
    assert.match(helper.capture.problem, problem instanceof RegExp ? problem : new RegExp(`^${problem}$`), name);
    assert.equal('extra' in helper.capture, false, `${name}: unknown keys are not kept`);
  }
  assert.equal(seen.length, 4, 'the hello’s and three messages');
  helper.track(false);
  assert.equal(helper.confirmed, false);

  const old = start({ 1: 'helper' });
  old.helper.track(true);
  await old.clock.advance(10);
  assert.equal(old.helper.capture, null);
  assert.equal(old.helper.confirmed, null, 'an older helper does not say');
});

test('the display list in force is frozen, and pointer events carry its display', async () => {
  const { clock, world, helper } = start({ 1: 'helper' });
  helper.track(true);
  await clock.advance(10);
  const socket = world.open()[0];
  const lists = [];
  helper.on('displays', (d) => lists.push(d));
  const left = display(2, -800, 0, 800, 600);
  socket.deliver({ type: 'displays', displays: [DISPLAY, left, { id: 3 }] });
  assert.deepEqual(helper.displays, [DISPLAY, left], 'the malformed entry is dropped');
  assert.throws(() => lists[0].sort(), TypeError, 'a listener cannot reorder it');
  const events = [];
  helper.on('pointer', (e) => events.push(e));
  socket.deliver({ type: 'move', t: 1, x: -10, y: 5 });
  socket.deliver({ type: 'down', t: 2, x: 900, y: 5, button: 0 });
  assert.deepEqual(events.map((e) => e.display?.id ?? null), [2, null]);
});

test('listeners: once, AbortSignal, and a promise for the next hello', async () => {
  const abort = new AbortController();
  const { clock, world, helper } = start({ 1: 'helper' }, { signal: abort.signal });
  const calls = { once: 0, signal: 0 };
  helper.once('hello', () => calls.once++);
  const listening = new AbortController();
  helper.on('hello', () => calls.signal++, { signal: listening.signal });
  const hello = helper.connected();
  await clock.advance(10);
  assert.equal((await hello).port, 1);
  assert.equal((await helper.connected()).port, 1, 'connected now: resolves at once');
  listening.abort();
  world.open()[0].drop();
  await clock.advance(1000);
  assert.deepEqual(calls, { once: 1, signal: 1 });

  world.ports[1] = undefined;
  world.open()[0].drop();
  const waiting = helper.connected();
  const stopped = new AbortController();
  const given = helper.connected({ signal: stopped.signal });
  stopped.abort();
  await assert.rejects(given, { name: 'AbortError' });
  abort.abort(); // the connection's own signal closes it
  await assert.rejects(waiting, /closed/);
  assert.equal(helper.state, 'closed');
  await assert.rejects(helper.connected(), /closed/);
});

test('suspend and resume keep the wish to track and the clock; pagehide and pageshow call them', async () => {
  const { clock, world, helper, states, page } = start({ 1: 'helper' });
  helper.track(true);
  await clock.advance(10);
  world.open()[0].deliver({ type: 'move', t: 1, x: 1, y: 1 });
  const offset = helper.offset;
  page.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }));
  assert.deepEqual([helper.state, helper.kind], ['idle', 'suspended']);
  assert.equal(world.open().length, 0, 'no open socket keeps the page out of the cache');
  await clock.advance(60000);
  assert.equal(world.tried.length, 1, 'no search while suspended');
  page.dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
  await clock.advance(10);
  assert.equal(helper.state, 'tracking');
  assert.deepEqual(world.open()[0].sent, [{ type: 'track', on: true }]);
  assert.equal(helper.offset, offset);
  assert.deepEqual(kinds(states), ['searching', 'tracking', 'suspended', 'searching', 'tracking']);
});

test('without a WebSocket, connectHelper says so at once', () => {
  assert.throws(() => connectHelper({ WebSocket: null, page: null, permissions: null }),
    { name: 'TypeError', message: /needs a WebSocket.*pass \{WebSocket\}/ });
});

test('the default ports are the helper\'s three, in order', () => {
  assert.deepEqual([...DEFAULT_PORTS], [47821, 47822, 47823]);
  assert.ok(Object.isFrozen(DEFAULT_PORTS));
  assert.match(BLOCKED_REASON, /site’s settings/);
});

test('the declarations declare exactly what the module exports', () => {
  const declarations = ['vorn-helper', 'capture', 'recording']
    .map((name) => readFileSync(new URL(`../../web/client/${name}.d.ts`, import.meta.url), 'utf8')).join('\n');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(client).sort());
});

// ---- One search at a time, and what ends it ------------------------------------

test('closing, suspending, a new search or a connection ends the attempt in flight', async () => {
  const hide = (page) => {
    page.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }));
    assert.equal(page.world.pending, 0, 'pagehide ends the attempt at once');
  };
  const show = (page) => page.dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
  const cases = [
    // name, what happens while the browser holds the first attempt (asking), the kinds from then on
    { name: 'close()', act: async ({ helper }) => helper.close(), after: ['closed'], closed: true },
    { name: 'pagehide, then pageshow 3 s later: searching again, one attempt',
      act: async ({ clock, page }) => { hide(page); await clock.advance(3000); show(page); },
      after: ['suspended', 'searching', 'asking'] },
    { name: 'pagehide, then pageshow at once: still one attempt, one question',
      act: async ({ page }) => { hide(page); show(page); }, after: ['suspended', 'searching', 'asking'] },
    { name: 'pagehide, the person allows meanwhile, pageshow: no stale “asking” over the connection',
      act: async ({ clock, page, permission }) => { hide(page); permission.state = 'granted'; show(page);
        await clock.advance(10); },
      after: ['suspended', 'searching', 'connected'] },
  ];
  for (const { name, act, after, closed } of cases) {
    const permission = new FakePermission('prompt');
    const run = start({ 1: 'helper' }, {}, { permission, browser: 'ask' });
    const { clock, world, helper, states } = run;
    run.page.world = world;
    await clock.advance(1000);
    assert.equal(helper.kind, 'asking', name);
    const mark = states.length;
    const settled = closed ? helper.connected().then(() => 'resolved', () => 'rejected') : null;
    await act({ ...run, permission });
    await clock.advance(120000);
    assert.deepEqual(kinds(states.slice(mark)).slice(0, after.length), after, name);
    if (after.at(-1) === 'connected') assert.equal(helper.kind, 'connected', `${name}: stays connected`);
    if (closed) {
      assert.equal(states.length, mark + 1, `${name}: nothing after closed`);
      assert.equal(await settled, 'rejected', `${name}: connected() settles`);
      assert.equal(world.pending, 0, `${name}: no socket left open`);
      assert.equal(clock.timers.size, 0, `${name}: no timer left`);
    }
    assert.ok(world.mostPending <= 2, `${name}: never more than a socket and the request beside it`);
    helper.close();
  }
});

test('every permission change is read again, also while if-allowed waits', async () => {
  const cases = [
    // name, start option, first permission, [change, kinds after it]…
    { name: 'blocked, reset to Ask: the question comes back, Allow connects', start: 'now', first: 'denied',
      steps: [[null, ['searching', 'blocked']], ['prompt', ['searching', 'asking']], ['granted', ['connected']]] },
    { name: 'blocked, reset to Ask, Chromium refuses at once: not “not running”', start: 'now',
      first: 'prompt', world: { refusesAfterBlock: true },
      steps: [[null, ['searching', 'asking']], ['denied', ['blocked']], ['prompt', ['searching', 'unconfirmed']]] },
    { name: 'asking, allowed in the settings while the question stays open: a new search', start: 'now',
      first: 'prompt', world: { questionStays: true },
      steps: [[null, ['searching', 'asking']], ['granted', ['searching', 'connected']]] },
    { name: 'asking, Block: blocked, no more attempts', start: 'now', first: 'prompt',
      steps: [[null, ['searching', 'asking']], ['denied', ['blocked']]] },
    { name: 'if-allowed waits, then allowed elsewhere: connects without start()', start: 'if-allowed', first: 'prompt',
      steps: [[null, ['waiting']], ['granted', ['searching', 'connected']]] },
    { name: 'if-allowed waits, blocked, reset to Ask: waits again', start: 'if-allowed', first: 'prompt',
      steps: [[null, ['waiting']], ['denied', ['blocked']], ['prompt', ['waiting']], ['granted', ['searching', 'connected']]] },
    { name: 'if-allowed, blocked from the start, reset to Ask: waits', start: 'if-allowed', first: 'denied',
      steps: [[null, ['searching', 'blocked']], ['prompt', ['waiting']]] },
  ];
  for (const { name, start: startOption, first, steps, world: more = {} } of cases) {
    const permission = new FakePermission(first);
    const { clock, world, helper, states } = start({ 1: 'helper' }, { start: startOption },
      { permission, browser: 'ask', ...more });
    for (const [change, expected] of steps) {
      const mark = states.length;
      const attempts = world.attempts.length;
      if (change) permission.set(change);
      await clock.advance(2000);
      assert.deepEqual(kinds(states.slice(mark)).slice(0, expected.length), expected,
        `${name}: after ${change ?? 'the start'}`);
      if (change === 'denied') {
        await clock.advance(120000);
        assert.equal(world.attempts.length, attempts, `${name}: no attempt while blocked`);
      }
    }
    assert.equal(states[0].permission, first, `${name}: the first state carries the permission`);
    assert.ok(states.every((s) => !/not running/.test(s.reason)), `${name}: never “not running”`);
    if (helper.kind === 'unconfirmed') assert.match(helper.reason, /blocked this site before/, name);
    assert.ok(world.mostPending <= 2, `${name}: one socket (and the request beside it) at a time`);
    helper.close();
  }
});

test('“not running” on a public page that says prompt: only a held attempt means the browser may ask', async () => {
  const cases = [
    // name, ports, browser, kind of the first two searches
    ['Firefox without its blocking, nothing listens: every attempt fails at once', {}, null, 'absent'],
    ['attempts that fail in 300 ms are not a question', { 1: 'fail-300', 2: 'fail-300', 3: 'fail-300' }, null,
      'absent'],
    ['an attempt that failed by itself after 700 ms was no question either', { 2: 'fail-700' }, null, 'absent'],
    ['an attempt held until given up may have been one', { 2: 'silent' }, null, 'unconfirmed'],
    ['Firefox without its blocking, the helper refuses the page', { 1: 'refuse' }, null, 'refused'],
  ];
  for (const [name, ports, browser, expected] of cases) {
    const permission = new FakePermission('prompt');
    const { clock, helper, states } = start(ports, {}, { permission, browser });
    await clock.advance(130000);
    const unavailable = states.filter((s) => s.state === 'unavailable').slice(0, 2);
    assert.deepEqual(kinds(unavailable), [expected, expected], name);
    if (expected === 'absent') assert.match(helper.reason, /not running/, name);
    helper.close();
  }
});

test('what the page itself forbids has a kind of its own, and stops the search', async () => {
  const violation = (blockedURI, effectiveDirective = 'connect-src') =>
    Object.assign(new Event('securitypolicyviolation'), { blockedURI, effectiveDirective });
  const cases = [
    // name, page setup, event during the first search, kind, reason, whether searches go on
    { name: 'a connect-src without the helper', event: violation('ws://127.0.0.1:1/'), kind: 'csp',
      reason: /connect-src: ws:\/\/127\.0\.0\.1:1 ws:\/\/127\.0\.0\.1:2 ws:\/\/127\.0\.0\.1:3 http:\/\/127\.0\.0\.1:1 http:\/\/127\.0\.0\.1:2 http:\/\/127\.0\.0\.1:3$/,
      stops: true },
    { name: 'a default-src without the helper, reported after the search', event: violation('ws://127.0.0.1:2', 'default-src'),
      late: true, kind: 'csp', reason: /Content-Security-Policy/, stops: true },
    { name: 'a connect-src with the sockets but not the requests: the search goes on',
      event: violation('http://127.0.0.1:2/'), late: true, kind: 'absent', reason: /not running/, stops: false },
    { name: 'a violation for another address', event: violation('ws://127.0.0.1:12/'), kind: 'absent',
      reason: /not running/, stops: false },
    { name: 'a frame not given the permission', setup: (page) => Object.assign(page, { top: {} , document: Object.assign(
      page.document, { featurePolicy: { features: () => ['loopback-network'], allowsFeature: () => false } }) }),
    kind: 'frame', reason: /allow="loopback-network"/, stops: true },
    { name: 'a frame given it', setup: (page) => Object.assign(page, { top: {}, document: Object.assign(
      page.document, { featurePolicy: { features: () => ['loopback-network'], allowsFeature: () => true } }) }),
    kind: 'absent', reason: /not running/, stops: false },
    { name: 'a page that is not a secure context', setup: (page) => { page.isSecureContext = false; },
      kind: 'insecure', reason: /over https/, stops: false },
    { name: 'an http page on this computer needs no secure context', host: 'localhost',
      setup: (page) => { page.isSecureContext = false; }, kind: 'absent', reason: /not running/, stops: false },
  ];
  for (const { name, setup, event, late, kind, reason, stops, host } of cases) {
    const permission = new FakePermission('granted');
    const clock = new FakeClock();
    const world = fakeWorld(clock, { permission, browser: 'ask' });
    const page = new FakePage(host ?? 'vorn.example');
    setup?.(page);
    const helper = connectHelper({ ports: [1, 2, 3], WebSocket: world.WebSocket, fetch: world.fetch,
      permissions: world.permissions, page, now: clock.now, setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout, random: () => 0.5, locks: null });
    const states = [];
    helper.on('state', (s) => states.push(s));
    await clock.advance(late ? 100 : 1);
    if (event) page.document.dispatchEvent(event);
    await clock.advance(100);
    assert.equal(helper.kind, kind, name);
    assert.match(helper.reason, reason, name);
    const attempts = world.attempts.length;
    await clock.advance(60000);
    assert.equal(world.attempts.length > attempts, !stops, `${name}: searches ${stops ? 'stop' : 'go on'}`);
    if (stops) assert.equal(states.at(-1).retryIn, null, name);
    helper.close();
  }
});

test('Firefox: a socket its policy forbids throws at once, and the page never reads “not running” first', async () => {
  // The constructor throws; the violation events that say why come a few ms
  // after the plain requests have failed (Firefox 153).
  for (const violated of [true, false]) {
    const clock = new FakeClock();
    const page = new FakePage('vorn.example');
    const report = (url) => clock.setTimeout(() => page.document.dispatchEvent(Object.assign(
      new Event('securitypolicyviolation'), { blockedURI: url, effectiveDirective: 'connect-src' })), 5);
    const WebSocket = class {
      constructor(url) {
        if (violated) report(url);
        throw new Error('NS_ERROR_CONTENT_BLOCKED');
      }
    };
    const fetch = (url) => new Promise((resolve, reject) => {
      if (violated) report(url);
      clock.setTimeout(() => reject(new TypeError('NetworkError when attempting to fetch resource.')), 0);
    });
    const helper = connectHelper({ ports: [1, 2, 3], WebSocket, fetch, permissions: null, page, now: clock.now,
      setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, random: () => 0.5, locks: null });
    const states = [];
    helper.on('state', (s) => states.push(s));
    await clock.advance(2000);
    // Without the event the socket's throw proves nothing: the search says what it found.
    assert.deepEqual(kinds(states).slice(0, 2), ['searching', violated ? 'csp' : 'absent'], `violated: ${violated}`);
    helper.close();
  }
});

test('a peer that greets and hangs up is not called again and again; waits spread', async () => {
  const { clock, world, helper } = start({ 1: 'greet-drop' });
  await clock.advance(1000);
  assert.ok(world.tried.length <= 3, `${world.tried.length} connections in a second`);
  await clock.advance(59000);
  assert.ok(world.tried.length <= 12, `${world.tried.length} connections in a minute`);
  helper.close();

  const cases = [
    // name, attempt, random, wait
    ['the shortest wait, exactly', 0, 0.5, 500],
    ['less', 0, 0, 400],
    ['more', 2, 0.75, 2200],
    ['the maximum spread up too', 9, 0.99, 11960],
    ['below the maximum', 9, 0, 8000],
  ];
  for (const [name, attempt, random, wait] of cases)
    assert.ok(Math.abs(retryDelay(attempt, { first: 500, factor: 2, max: 10000, jitter: 0.2 }, () => random) - wait)
      < 1e-9, name);
  const waits = [0.1, 0.9].map((r) => {
    const run = start({}, { random: () => r });
    return run.clock.advance(100).then(() => run.states.find((s) => s.retryIn !== undefined).retryIn);
  });
  const [low, high] = await Promise.all(waits);
  assert.ok(low < high, 'two pages wait differently');
});

test('one tab of an origin searches, the others follow it; a hidden page does not search', async () => {
  const clock = new FakeClock();
  const world = fakeWorld(clock);
  const locks = new FakeLocks();
  const BroadcastChannel = fakeChannels(clock);
  const tab = (name) => {
    const page = new FakePage('vorn.example');
    const WebSocket = class extends world.WebSocket {};
    WebSocket.tab = name;
    const fetch = (...args) => { world.fetch.tab = name; return world.fetch(...args); };
    const helper = connectHelper({ ports: [1, 2, 3], WebSocket, fetch, permissions: null, page, now: clock.now,
      setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, random: () => 0.5, locks, BroadcastChannel });
    const states = [];
    helper.on('state', (s) => states.push(s));
    return { page, helper, states, attempts: () => world.attempts.filter((a) => a.tab === name).length };
  };
  const a = tab('a');
  const b = tab('b');
  await clock.advance(60000);
  assert.ok(a.attempts() > 10, 'the first tab searches');
  assert.equal(b.attempts(), 0, 'the second does not');
  assert.deepEqual(kinds(b.states).slice(0, 2), ['searching', 'absent'], 'it shows what the first found');
  assert.equal(b.states.at(-1).retryIn, a.states.at(-1).retryIn);

  b.helper.retry(); // the person clicked "Look again" in the second tab: it searches now
  await clock.advance(10);
  const before = { a: a.attempts(), b: b.attempts() };
  assert.ok(before.b > 0, 'the second tab took the turn');
  await clock.advance(30000);
  assert.equal(a.attempts(), before.a, 'and the first follows it now');

  world.ports[2] = 'helper';
  await clock.advance(11000);
  assert.deepEqual([a.helper.state, b.helper.state], ['connected', 'connected'], 'both connect');

  // Hidden, a page that does not track stops searching; one that tracks goes on.
  b.helper.track(true);
  for (const t of [a, b]) t.page.document.visibilityState = 'hidden';
  for (const t of [a, b]) t.page.document.dispatchEvent(new Event('visibilitychange'));
  world.ports[2] = undefined;
  for (const s of world.open()) s.drop();
  const mark = { a: a.attempts(), b: b.attempts() };
  await clock.advance(60000);
  assert.equal(a.attempts(), mark.a, 'a hidden page does not search');
  assert.ok(b.attempts() > mark.b, 'a hidden page that tracks does');
  world.ports[2] = 'helper';
  await clock.advance(11000);
  assert.equal(b.helper.state, 'tracking');
  assert.notEqual(a.helper.state, 'connected');
  a.page.document.visibilityState = 'visible';
  a.page.document.dispatchEvent(new Event('visibilitychange'));
  await clock.advance(10);
  assert.equal(a.helper.state, 'connected', 'shown again, it searches at once');
  a.helper.close();
  b.helper.close();
});

test('Firefox asks about a request, not a socket: the search brings its question up', async () => {
  // Where the helper listens: on the first port, whose held socket fails
  // as the question comes up, or behind a port where nothing does.
  for (const ports of [{ 1: 'helper' }, { 2: 'helper' }]) {
    const permission = new FakePermission('prompt');
    const { clock, world, helper, states } = start(ports, {}, { permission, browser: 'firefox' });
    await clock.advance(5000);
    assert.equal(world.questions, 1, 'the question is up, once');
    assert.equal(helper.kind, 'asking');
    world.answer(true); // the person clicks Allow
    const allowedAt = clock.time;
    await clock.advance(100);
    assert.equal(helper.state, 'connected', JSON.stringify(ports));
    assert.ok(states.at(-1).at - allowedAt < 10, 'connected at once');
    assert.equal(helper.port, Number(Object.keys(ports)[0]));
    assert.equal(world.permission.state, 'prompt', 'and its permission still says prompt');
    helper.close();
  }

  const none = start({}, {}, { permission: new FakePermission('prompt'), browser: 'firefox' });
  await none.clock.advance(5000);
  none.world.answer(true);
  await none.clock.advance(1000);
  assert.equal(none.helper.kind, 'absent', 'allowed, and nothing listens: not running');
  none.helper.close();
});

test('a page whose locks refuse it searches on its own', async () => {
  const locks = { request: async () => { throw new DOMException('opaque origin', 'SecurityError'); } };
  const { clock, world, helper } = start({ 1: 'helper' }, { locks, BroadcastChannel: fakeChannels(new FakeClock()) });
  await clock.advance(10);
  assert.equal(helper.state, 'connected');
  assert.equal(world.tried.length, 1);
  helper.close();
});

test('a block is remembered across reloads until the helper is reached', async () => {
  const saved = new Map();
  const storage = { getItem: (k) => saved.get(k) ?? null, setItem: (k, v) => saved.set(k, v),
    removeItem: (k) => saved.delete(k) };
  const permission = new FakePermission('denied');
  const first = start({ 1: 'helper' }, {}, { permission, browser: 'ask', refusesAfterBlock: true, storage });
  await first.clock.advance(100);
  assert.equal(first.helper.kind, 'blocked');
  first.helper.close();
  permission.state = 'prompt'; // reset to "Ask" while no page was open, then the page loaded again
  const again = start({ 1: 'helper' }, {}, { permission, browser: 'ask', refusesAfterBlock: true, storage });
  await again.clock.advance(100);
  assert.equal(again.helper.kind, 'unconfirmed', 'not “not running”');
  permission.wasDenied = false;
  permission.set('granted');
  await again.clock.advance(100);
  assert.equal(again.helper.state, 'connected');
  assert.equal(saved.size, 0, 'forgotten once reached');
  again.helper.close();
  const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
  const quiet = start({}, { storage: broken });
  await quiet.clock.advance(100);
  assert.equal(quiet.helper.kind, 'absent', 'storage that throws is no error');
  quiet.helper.close();
});

test('the browser’s question closed without an answer, or answered after its socket failed', async () => {
  const cases = [
    // name, what the person does at 5 s, kinds of the states after it, kinds never seen
    { name: 'dismissed: its request held for a minute still says the browser may ask', act: (w) => w.dismiss(),
      kinds: ['unconfirmed'], never: ['absent'] },
    { name: 'Allow, the socket failing just before the change: connected, never “refused”',
      act: (w) => w.allowAfterFailing(50), kinds: ['connected'], never: ['refused', 'absent'] },
  ];
  for (const { name, act, kinds: expected, never } of cases) {
    const permission = new FakePermission('prompt');
    const { clock, world, helper, states } = start({ 1: 'helper' }, { ports: [1] },
      { permission, browser: 'ask' });
    await clock.advance(5000);
    assert.equal(helper.kind, 'asking', name);
    const mark = states.length;
    act(world);
    await clock.advance(61000);
    const after = kinds(states.slice(mark));
    assert.deepEqual(after.filter((k) => k !== 'searching' && k !== 'asking').slice(0, expected.length), expected,
      `${name}: ${after}`);
    for (const kind of never) assert.ok(!after.includes(kind), `${name}: never ${kind} (${after})`);
    helper.close();
  }
});

// Tabs of one origin, sharing fake locks and a channel.
function tabs(clock, world, { permission = null } = {}) {
  const locks = new FakeLocks();
  const BroadcastChannel = fakeChannels(clock);
  return (name, setup, extra = {}) => {
    const page = new FakePage('vorn.example');
    setup?.(page);
    const WebSocket = class extends world.WebSocket {};
    WebSocket.tab = name;
    const fetch = (...args) => { world.fetch.tab = name; return world.fetch(...args); };
    const helper = connectHelper({ ports: [1, 2, 3], WebSocket, fetch, permissions: permission && world.permissions,
      page, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, random: () => 0.5,
      locks, BroadcastChannel, ...extra });
    const states = [];
    helper.on('state', (s) => states.push(s));
    return { page, helper, states, attempts: () => world.attempts.filter((a) => a.tab === name).length };
  };
}

test('a tab stopped by its own page lets the origin’s other tabs search for themselves', async () => {
  const framed = (page) => Object.assign(page, { top: {}, document: Object.assign(page.document,
    { featurePolicy: { features: () => ['loopback-network'], allowsFeature: () => false } }) });
  const cases = [
    // name, setup of the stopped tab, event it gets, its kind
    ['a frame not given the permission', framed, null, 'frame'],
    ['a Content-Security-Policy without the helper', null, Object.assign(new Event('securitypolicyviolation'),
      { blockedURI: 'ws://127.0.0.1:1/', effectiveDirective: 'connect-src' }), 'csp'],
  ];
  for (const [name, setup, event, kind] of cases) {
    const clock = new FakeClock();
    const world = fakeWorld(clock);
    const tab = tabs(clock, world);
    const stopped = tab('stopped', setup);
    await clock.advance(0);
    if (event) stopped.page.document.dispatchEvent(event);
    const other = tab('other');
    await clock.advance(100);
    assert.equal(stopped.helper.kind, kind, name);
    world.ports[2] = 'helper';
    await clock.advance(20000);
    assert.equal(other.helper.state, 'connected', `${name}: the other tab reaches the helper`);
    assert.ok(!kinds(other.states).includes(kind), `${name}: and never shows the stopped tab’s reason`);
    assert.equal(stopped.helper.kind, kind, `${name}: the stopped tab stays stopped`);
    stopped.helper.close();
    other.helper.close();
  }
});

test('start: if-allowed guards every search, not only the first', async () => {
  const cases = [
    // name, browser, first permission, how the page first connects
    { name: 'granted, connected, reset to Ask, then the helper restarts: waits, no question', browser: 'ask',
      first: 'granted', reset: 'prompt', kinds: ['waiting'], questions: 0 },
    { name: 'Firefox allowed from a click goes on saying prompt: the restart reconnects, no question',
      browser: 'firefox', first: 'prompt', click: true, kinds: ['connected'], questions: 1 },
    { name: 'the same with Web Locks: the click’s search takes the turn and searches', browser: 'firefox',
      first: 'prompt', click: true, kinds: ['connected'], questions: 1, locks: true },
  ];
  for (const { name, browser, first, reset, click, kinds: expected, questions, locks } of cases) {
    const permission = new FakePermission(first);
    const shared = locks ? { locks: new FakeLocks(), BroadcastChannel: fakeChannels(new FakeClock()) } : {};
    const { clock, world, helper, states } = start({ 1: 'helper' }, { start: 'if-allowed', ...shared },
      { permission, browser });
    await clock.advance(100);
    if (click) {
      helper.start();
      await clock.advance(1000);
      world.answer(true);
    }
    await clock.advance(100);
    assert.equal(helper.state, 'connected', name);
    if (reset) permission.set(reset);
    await clock.advance(100);
    world.open()[0].drop(); // the helper restarts
    const mark = states.length;
    await clock.advance(30000);
    assert.deepEqual(kinds(states.slice(mark)).filter((k) => k !== 'searching'), expected, name);
    assert.equal(world.questions, questions, `${name}: questions asked`);
    helper.close();
  }
});

test('a hidden page that starts tracking searches again at once', async () => {
  const { clock, world, helper, page } = start({});
  await clock.advance(100);
  page.document.visibilityState = 'hidden';
  page.document.dispatchEvent(new Event('visibilitychange'));
  await clock.advance(30000);
  const tried = world.tried.length;
  world.ports[1] = 'helper'; // the helper starts while the page is hidden
  helper.track(true); // and the app starts a recording
  await clock.advance(10);
  assert.equal(helper.state, 'tracking');
  assert.equal(world.tried.length, tried + 1);
  helper.close();
});

test('a tab shown from the cache leaves the question of the visible tab alone', async () => {
  const clock = new FakeClock();
  const permission = new FakePermission('prompt');
  const world = fakeWorld(clock, { permission, browser: 'ask' });
  world.ports[1] = 'helper';
  const tab = tabs(clock, world, { permission });
  const asking = tab('asking');
  const back = tab('back');
  await clock.advance(2000);
  assert.equal(asking.helper.kind, 'asking');
  back.page.dispatchEvent(Object.assign(new Event('pagehide'), { persisted: true }));
  back.page.dispatchEvent(Object.assign(new Event('pageshow'), { persisted: true }));
  await clock.advance(2000);
  assert.equal(world.sockets[0].readyState, 0, 'the held socket is not closed');
  assert.equal(asking.helper.kind, 'asking', 'and the question is still said');
  permission.set('granted');
  await clock.advance(100);
  assert.deepEqual([asking.helper.state, back.helper.state], ['connected', 'connected']);
  asking.helper.close();
  back.helper.close();
});

test('a hidden page that does not search says so, and searches again when shown', async () => {
  const { clock, world, helper, page, states } = start({ 1: 'helper' });
  await clock.advance(100);
  assert.equal(helper.state, 'connected');
  page.document.visibilityState = 'hidden';
  page.document.dispatchEvent(new Event('visibilitychange'));
  world.ports[1] = 'absent';
  world.open()[0].drop(); // the helper quits while the page is hidden
  await clock.advance(120000);
  assert.deepEqual([helper.state, helper.kind], ['idle', 'hidden'], `not “searching”: ${kinds(states).join(' ')}`);
  const tried = world.tried.length;
  world.ports[1] = 'helper';
  page.document.visibilityState = 'visible';
  page.document.dispatchEvent(new Event('visibilitychange'));
  await clock.advance(100);
  assert.equal(helper.state, 'connected');
  assert.equal(world.tried.length, tried + 1, 'looked for at once when shown');
  helper.close();
});

test('the waits at the cap spread both ways, and a question left unanswered ends the search within a minute', async () => {
  const cap = { first: 500, factor: 2, max: 10000, jitter: 0.2 };
  assert.deepEqual([0, 0.5, 0.9999].map((r) => retryDelay(20, cap, () => r)), [8000, 10000, 12000], '±20 % at the cap');
  // Three ports the browser holds while it asks the person, who never answers.
  const permission = new FakePermission('prompt');
  const { clock, helper, states } = start({ 1: 'helper', 2: 'helper', 3: 'helper' }, {},
    { permission, browser: 'ask' });
  await clock.advance(5000);
  assert.equal(helper.kind, 'asking');
  await clock.advance(60000);
  const ended = states.find((s) => s.state === 'unavailable');
  assert.ok(ended && ended.at <= 62000, `unavailable within about a minute: ${ended?.at} (${kinds(states)})`);
  assert.equal(ended.kind, 'unconfirmed');
  helper.close();
});

test('connected() rejects where no search runs, and after its time-out; holdTracking() lets go on its signal', async () => {
  const cases = [
    // name, the permission, ports, the rejection
    ['blocked', 'denied', {}, /blocked/],
    ['a time-out with nothing running', null, {}, /TimeoutError|did not connect/],
  ];
  for (const [name, state, ports, error] of cases) {
    const { clock, helper } = start(ports, {}, { permission: state && new FakePermission(state) });
    const waited = helper.connected({ timeout: 5000 });
    let settled = null;
    waited.then(() => { settled = 'resolved'; }, (e) => { settled = e; });
    await clock.advance(6000);
    assert.ok(settled instanceof Error, `${name}: ${settled}`);
    assert.match(`${settled.name} ${settled.message}`, error, name);
    helper.close();
  }
  const { clock, helper } = start({ 1: 'helper' });
  await clock.advance(100);
  const stop = new AbortController();
  helper.holdTracking({ signal: stop.signal });
  await clock.advance(10);
  assert.equal(helper.state, 'tracking');
  stop.abort();
  await clock.advance(10);
  assert.equal(helper.state, 'connected', 'the hold let go with its signal');
  const late = AbortSignal.abort();
  helper.holdTracking({ signal: late });
  assert.equal(helper.tracking, false, 'a signal aborted already holds nothing');
  helper.close();
});

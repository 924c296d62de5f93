// The web client's pure logic (retry schedule, clock offset) and its search,
// reconnect and tracking, on a fake clock with fake sockets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as client from '../../web/client/vorn-helper.js';
import { connectHelper, retryDelay, OffsetEstimate, DEFAULT_PORTS } from '../../web/client/vorn-helper.js';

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

test('the offset is the smallest arrival minus t within the window', () => {
  const clock = new OffsetEstimate(1000);
  assert.equal(clock.offset, null);
  assert.ok(Number.isNaN(clock.pageTime(5)));
  clock.add(100, 5100.0); // 5000 + 0.0 delay
  clock.add(200, 5205.0); // delay 5: larger, the minimum stays
  assert.equal(clock.offset, 5000);
  assert.equal(clock.pageTime(300), 5300);
  clock.add(300, 5299.5); // faster than anything before
  assert.equal(clock.offset, 4999.5);
  clock.add(1350, 6352); // 1052 ms after the fast one: it leaves the window
  assert.equal(clock.offset, 5002);
  clock.add(1400, 6401); // the window keeps the later, smaller one
  assert.equal(clock.offset, 5001);
  clock.add(NaN, 7000);
  assert.equal(clock.offset, 5001, 'a sample without a time changes nothing');
  clock.add(5000, 9000); // long silence: only the newest sample is left
  assert.equal(clock.offset, 4000, 'an offset that moves (a suspended machine) is followed');
});

test('pageTime of an added message is never after its arrival, and close to its true time', () => {
  let seed = 7;
  const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
  const trueOffset = 123456.789;
  const clock = new OffsetEstimate(30000);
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

// ---- A fake clock and fake sockets -----------------------------------------------

class FakeClock {
  constructor() {
    this.time = 0;
    this.timers = new Map();
    this.next = 1;
  }

  setTimeout = (callback, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), callback, id });
    return id;
  };

  clearTimeout = (id) => this.timers.delete(id);

  now = () => this.time;

  // Runs every timer due within `ms`, in time order, letting promises settle between them.
  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      await new Promise((resolve) => setImmediate(resolve));
      const due = [...this.timers.values()].filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id);
      if (!due.length) break;
      this.timers.delete(due[0].id);
      this.time = due[0].at;
      due[0].callback();
    }
    this.time = end;
  }
}

const hello = (protocol = 1) => JSON.stringify({ type: 'hello', app: 'vorn-helper', version: '0.1.0', protocol,
  displays: [{ id: 1, x: 0, y: 0, width: 800, height: 600, pixelWidth: 800, pixelHeight: 600, scale: 1, main: true }] });

// What listens on each port: 'helper', 'refuse' (answers 403), 'silent'
// (accepts and never answers), 'protocol2' (a helper of another protocol), or
// nothing. Sockets and fetches answer 1 ms later on the fake clock.
function fakeWorld(clock) {
  const world = { ports: {}, sockets: [], tried: [] };
  world.WebSocket = class {
    constructor(url) {
      this.port = Number(new URL(url).port);
      this.readyState = 0;
      this.sent = [];
      world.sockets.push(this);
      world.tried.push({ port: this.port, at: clock.time });
      const kind = world.ports[this.port];
      if (kind === 'silent') return;
      clock.setTimeout(() => {
        if (kind === 'helper' || kind === 'protocol2') {
          this.readyState = 1;
          this.onopen?.({});
          this.onmessage?.({ data: hello(kind === 'helper' ? 1 : 2) });
        } else {
          this.drop();
        }
      }, 1);
    }

    send(text) { this.sent.push(JSON.parse(text)); }

    close() { this.readyState = 3; }

    drop() { // the far end goes away
      this.readyState = 3;
      this.onclose?.({ code: 1006 });
    }

    deliver(message) { this.onmessage?.({ data: JSON.stringify(message) }); }
  };
  world.fetch = (url, { signal }) => new Promise((resolve, reject) => {
    const kind = world.ports[Number(new URL(url).port)];
    signal.addEventListener('abort', () => reject(new Error('aborted')));
    if (kind !== 'silent') clock.setTimeout(() => (kind ? resolve({}) : reject(new Error('refused'))), 1);
  });
  world.open = () => world.sockets.filter((s) => s.readyState === 1);
  return world;
}

function start(ports, extra = {}) {
  const clock = new FakeClock();
  const world = fakeWorld(clock);
  Object.assign(world.ports, ports);
  const helper = connectHelper({ ports: [1, 2, 3], WebSocket: world.WebSocket, fetch: world.fetch,
    now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, ...extra });
  const states = [];
  helper.on('state', (s) => states.push({ ...s, at: clock.time }));
  return { clock, world, helper, states };
}

test('the search passes a refusing and a silent port and takes the helper on the third', async () => {
  const { clock, world, helper, states } = start({ 1: 'refuse', 2: 'silent', 3: 'helper' });
  const hellos = [];
  const displays = [];
  helper.on('hello', (h) => hellos.push(h));
  helper.on('displays', (d) => displays.push(d));
  assert.equal(helper.state, 'searching');
  await clock.advance(10000);
  assert.deepEqual(world.tried.map((t) => t.port), [1, 2, 3]);
  assert.equal(world.tried[2].at, 1 + 3000, 'the silent port is given up after the open timeout');
  assert.deepEqual(states.map((s) => [s.state, s.port]), [['connected', 3]]);
  assert.equal(helper.version, '0.1.0');
  assert.equal(hellos[0].port, 3);
  assert.equal(displays[0][0].width, 800);
  assert.equal(world.sockets[1].readyState, 3, 'the silent attempt is closed');
});

test('a helper of another protocol is passed over, and named when no other answers', async () => {
  const { clock, helper, states } = start({ 1: 'protocol2', 2: 'helper' });
  await clock.advance(100);
  assert.equal(helper.state, 'connected');
  assert.equal(helper.port, 2);

  const alone = start({ 1: 'protocol2' });
  await alone.clock.advance(100);
  assert.equal(alone.helper.state, 'unavailable');
  assert.match(alone.helper.reason, /port 1 speaks protocol 2, but this page needs protocol 1/);
  assert.equal(states.length, 1);
});

test('searches that find nothing back off, say why, and the count starts over after a connection', async () => {
  const { clock, world, helper, states } = start({});
  await clock.advance(60000);
  const starts = world.tried.filter((t) => t.port === 1).map((t) => t.at);
  // Each search takes 3 × 1 ms for the sockets and 3 × 1 ms for the probes.
  const waits = starts.slice(1).map((at, i) => at - starts[i] - 6);
  assert.deepEqual(waits, [500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000]);
  assert.equal(states.length, 1, 'an unchanged reason is not announced again');
  assert.equal(states[0].state, 'unavailable');
  assert.deepEqual(states[0].findings.map((f) => f.outcome), ['absent', 'absent', 'absent']);
  assert.equal(states[0].retryIn, 500);
  assert.match(states[0].reason, /not running: nothing answered on ports 1, 2, 3/);

  world.ports[1] = 'refuse';
  await clock.advance(10000);
  assert.match(helper.reason, /refused this page \(on port 1\)/);

  world.ports[2] = 'helper';
  helper.retry(); // "look again now" does not wait for the next search
  await clock.advance(10);
  assert.equal(helper.state, 'connected');

  const before = world.tried.length;
  const lostAt = clock.time;
  world.ports[2] = undefined;
  world.open()[0].drop();
  assert.equal(world.tried[before].at, lostAt, 'a lost connection is looked for at once');
  await clock.advance(700);
  assert.equal(world.tried.filter((t, i) => i >= before && t.port === 1).length, 2,
    'the first wait after a connection is the shortest again');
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
  assert.deepEqual(pointer.map(({ type, x, y, button }) => [type, x, y, button]),
    [['down', -5, 7.5, 1], ['move', 1, 2, undefined]]);
  assert.equal(pointer[0].pageTime, pointer[0].receivedAt, 'the first event defines the offset');
  assert.equal(helper.pageTime(1000), pointer[0].receivedAt - 10, 'a faster delivery lowers the offset');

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

  assert.equal(helper.track(false), true);
  assert.equal(helper.state, 'connected');
  assert.deepEqual(second.sent.at(-1), { type: 'track', on: false });

  helper.close();
  assert.equal(helper.state, 'unavailable');
  assert.equal(second.readyState, 3);
  const tried = world.tried.length;
  await clock.advance(60000);
  assert.equal(world.tried.length, tried, 'a closed helper searches no more');
});

test('the default ports are the helper\'s three, in order', () => {
  assert.deepEqual([...DEFAULT_PORTS], [47821, 47822, 47823]);
});

test('the declarations declare exactly what the module exports', () => {
  const declarations = readFileSync(new URL('../../web/client/vorn-helper.d.ts', import.meta.url), 'utf8');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(client).sort());
});

// A stand-in for Vorn Helper and the browser around it, for a web app's own
// tests: it answers the real client module through fake sockets, so an app can
// play every state, display list, capture status and pointer event through its
// own code with no helper running and no browser permission to grant.
//
//   import { fakeHelper } from 'vorn-helper-client/testing';
//   const fake = fakeHelper({ displays: [...] });
//   const helper = fake.connect(); // connectHelper() with the fakes in place
//   await helper.connected();
//   await fake.click(0, 100, 200); // a press and a release, if the page tracks
import { connectHelper, PROTOCOL } from './vorn-helper.js';

export const FAKE_DISPLAYS = Object.freeze([Object.freeze({ id: 1, x: 0, y: 0, width: 1920, height: 1080,
  pixelWidth: 1920, pixelHeight: 1080, scale: 1, main: true })]);

export const SEEN = Object.freeze({ positions: true, clicks: true, pending: false, problem: '' });

// Options:
//   running      whether the helper runs (default true)
//   displays     its display list (default one 1920 × 1080 display)
//   capture      its capture status (default everything seen), or null for a
//                helper that does not report one
//   answer       'hello' (default), 'refuse' (the helper refuses this page's
//                origin), 'other' (a program that is not the helper holds the
//                port) or a protocol number other than 1
//   permission   the browser's loopback permission: null (default: none, or a
//                page on this computer), 'granted', 'prompt' or 'denied'. At
//                prompt, as Chromium 156, an attempt is held (the browser asks)
//                until respond() only where something listens, and not after
//                a block set back to prompt: otherwise it fails at once
//   version      the helper's version string
//   uptime       the helper's clock at the page's time 0 (default 1,000,000 ms)
//   ping         whether it answers pings (default true; false for an older helper)
//   now, setTimeout, clearTimeout   the page's clock (default the real ones)
export function fakeHelper(options = {}) {
  return new FakeHelper(options);
}

class FakeHelper {
  constructor({ running = true, displays = FAKE_DISPLAYS, capture = SEEN, answer = 'hello', permission = null,
    version = '1.0.0-fake', uptime = 1000000, ping = true, now, setTimeout, clearTimeout } = {}) {
    this.ping = ping;
    this.frozen = false; // a helper whose socket stays open and that sends nothing, pongs included
    this.running = running;
    this.displays = displays;
    this.capture = capture;
    this.answer = answer;
    this.version = version;
    this.uptime = uptime;
    this.now = now ?? (() => performance.now());
    this.setTimeout = setTimeout ?? globalThis.setTimeout.bind(globalThis);
    this.clearTimeout = clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
    this.sockets = []; // every socket the page opened, in order
    this.held = []; // attempts held while the browser asks the person
    this.position = { x: 0, y: 0 };
    const remembered = new Map();
    this.storage = { getItem: (key) => remembered.get(key) ?? null, setItem: (key, value) => remembered.set(key, String(value)),
      removeItem: (key) => remembered.delete(key) };
    this.permissionStatus = permission === null ? null : Object.assign(new EventTarget(), { state: permission });
    this.wasDenied = permission === 'denied';
    const fake = this;
    this.WebSocket = class FakeWebSocket {
      constructor(url) {
        this.url = url;
        this.readyState = 0;
        this.sent = [];
        this.tracking = false;
        fake.sockets.push(this);
        if (fake.asks()) fake.held.push(this);
        else fake.later(() => fake.open(this));
      }

      send(text) {
        if (this.readyState !== 1) throw new Error('InvalidStateError: the socket is not open');
        this.sent.push(text);
        const message = JSON.parse(text);
        // A helper that answers pings does so at once, unless it froze.
        if (message?.type === 'ping' && fake.ping) {
          fake.later(() => fake.deliver(this, { type: 'pong', ...(typeof message.id === 'number' ? { id: message.id } : {}) }));
          return;
        }
        if (message?.type !== 'track') return;
        // The helper starts watching the pointer for the first page that
        // tracks, and tells where it is at once.
        const starts = message.on === true && !fake.connections.some((s) => s.tracking);
        this.tracking = message.on === true;
        if (starts) fake.pointer({ type: 'move', t: fake.t, ...fake.position }, 'positions', [this]);
      }

      close() {
        this.readyState = 3;
      }
    };
  }

  // The helper's clock now, in ms of uptime.
  get t() {
    return this.uptime + this.now();
  }

  get permission() {
    return this.permissionStatus?.state ?? null;
  }

  // Whether the browser fails every attempt at once: blocked, or set back to
  // prompt after a block.
  refuses() {
    return this.permission === 'denied' || (this.permission === 'prompt' && this.wasDenied);
  }

  // Whether the browser holds an attempt while it asks the person: it asks
  // only where something listens, and never again after a block.
  asks() {
    return this.permission === 'prompt' && this.running && !this.wasDenied;
  }

  // connectHelper() with the fakes in place; `options` go on top.
  connect(options = {}) {
    return connectHelper({ ...this.options(), ...options });
  }

  // The options that put the fakes in place, for an app that calls connectHelper() itself.
  options() {
    const status = this.permissionStatus;
    return {
      WebSocket: this.WebSocket,
      fetch: (url) => new Promise((resolve, reject) => {
        // A page the browser blocks reaches nothing; otherwise whatever listens answers.
        const answer = () => {
          if (this.refuses() || !this.running) reject(new TypeError('Failed to fetch'));
          else resolve({ ok: false, status: 400, type: 'opaque', url });
        };
        if (this.asks()) this.held.push(answer);
        else this.later(answer);
      }),
      permissions: status && { query: async ({ name }) => {
        if (name !== 'loopback-network') throw new TypeError(`'${name}' is not a valid permission name`);
        return status;
      } },
      // A page the permission applies to: not on this computer.
      page: { location: { hostname: status ? 'app.example' : 'localhost' }, addEventListener() {},
        removeEventListener() {} },
      // The fake is one page's own helper: no other tab takes its turn to
      // search, and nothing outlives the page (a real BroadcastChannel
      // would keep Node's test process alive).
      locks: null,
      BroadcastChannel: null,
      // What the page remembers across reloads (a block), kept by this fake:
      // one app test's block never reaches the next, nor the real storage.
      storage: this.storage,
      now: this.now,
      setTimeout: this.setTimeout,
      clearTimeout: this.clearTimeout,
    };
  }

  // What the fake does happens after the caller's own code, as a socket's
  // events do, yet without waiting for a timer: a test on a fake clock can
  // await it without moving the clock.
  later(callback) {
    return Promise.resolve().then(callback);
  }

  open(socket) {
    if (socket.readyState !== 0) return;
    if (this.refuses() || !this.running || this.answer === 'refuse') {
      socket.readyState = 3;
      socket.onclose?.({ code: 1006, wasClean: false });
      return;
    }
    socket.readyState = 1;
    socket.onopen?.({});
    if (this.answer === 'other') {
      this.deliver(socket, { type: 'greeting', from: 'another program' });
      return;
    }
    this.deliver(socket, { type: 'hello', app: 'vorn-helper', version: this.version,
      protocol: this.answer === 'hello' ? PROTOCOL : this.answer, displays: this.displays, now: this.t,
      ...(this.ping ? { ping: true } : {}),
      ...(this.capture ? { capture: this.capture } : {}) });
  }

  deliver(socket, message) {
    if (socket.readyState === 1 && !this.frozen) socket.onmessage?.({ data: JSON.stringify(message) });
  }

  // The sockets the helper holds open.
  get connections() {
    return this.sockets.filter((s) => s.readyState === 1);
  }

  // Sends to every open connection on the page's next turn; resolves once delivered.
  broadcast(message) {
    return this.later(() => {
      for (const socket of this.connections) this.deliver(socket, message);
    });
  }

  // A pointer message goes, as from the helper, only to the connections that
  // track, and only when the capture status says it is seen (`what`:
  // 'positions' or 'clicks').
  pointer(message, what, to = null) {
    const capture = this.capture ?? SEEN;
    const seen = capture.positions && capture[what] && !capture.pending;
    return this.later(() => {
      if (!seen) return;
      for (const socket of to ?? this.connections) if (socket.tracking) this.deliver(socket, message);
    });
  }

  // ---- What the test plays

  // The person answers the browser's question: 'granted' or 'denied'.
  async respond(state) {
    if (!this.permissionStatus)
      throw new TypeError('This fake helper was made without a browser permission (a page on this computer): ' +
        'make it with fakeHelper({permission}) to play the person’s answer.');
    if (state !== 'prompt') this.wasDenied = state === 'denied';
    this.permissionStatus.state = state;
    this.permissionStatus.dispatchEvent(new Event('change'));
    // What the browser held while it asked goes on now: sockets and requests.
    const held = this.held.splice(0);
    await Promise.all(held.map((attempt) => this.later(() =>
      (typeof attempt === 'function' ? attempt() : this.open(attempt)))));
  }

  // The browser's permission changes by itself (its site settings).
  async setPermission(state) {
    await this.respond(state);
  }

  // The helper quits: every connection ends, and nothing answers.
  async quit() {
    this.running = false;
    await this.later(() => {
      for (const socket of this.connections) {
        socket.readyState = 3;
        socket.onclose?.({ code: 1006, wasClean: false });
      }
    });
  }

  // The helper starts (again).
  start() {
    this.running = true;
  }

  async setDisplays(displays) {
    this.displays = displays;
    await this.broadcast({ type: 'displays', displays });
  }

  async setCapture(capture) {
    this.capture = { ...SEEN, ...capture };
    await this.broadcast({ type: 'capture', ...this.capture });
  }

  async move(x, y) {
    this.position = { x, y };
    await this.pointer({ type: 'move', t: this.t, x, y }, 'positions');
  }

  async down(button = 0, x = this.position.x, y = this.position.y) {
    this.position = { x, y };
    await this.pointer({ type: 'down', t: this.t, x, y, button }, 'clicks');
  }

  async up(button = 0, x = this.position.x, y = this.position.y) {
    this.position = { x, y };
    await this.pointer({ type: 'up', t: this.t, x, y, button }, 'clicks');
  }

  async click(button = 0, x = this.position.x, y = this.position.y) {
    await this.down(button, x, y);
    await this.up(button, x, y);
  }
}

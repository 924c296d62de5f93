// Talks to Vorn Helper, the desktop helper that reports the pointer across the
// whole desktop: finds it on its loopback ports, keeps the connection (and the
// page's wish to track) across helper restarts, and puts the helper's times on
// the page's clock. No dependencies, no build step; see docs/protocol.md.

export const DEFAULT_PORTS = Object.freeze([47821, 47822, 47823]);
export const PROTOCOL = 1;

const DEFAULTS = {
  host: '127.0.0.1', // not "localhost": that may resolve to ::1, where the helper does not listen
  openTimeout: 3000, // a port that neither opens nor fails
  helloTimeout: 2000, // an open socket that does not greet like the helper
  probeTimeout: 2000,
  retry: { first: 500, factor: 2, max: 10000 },
  offsetWindow: 30000,
};

// ---- Pure pieces: no sockets, no timers of their own ------------------------

// Milliseconds to wait before search number `attempt` (0 for the first retry
// after a failure): first, first × factor, … never more than max.
export function retryDelay(attempt, { first, factor, max } = DEFAULTS.retry) {
  const delay = first * factor ** Math.max(0, attempt);
  return Math.min(Number.isFinite(delay) ? delay : max, max);
}

// The offset between the helper's clock and the page's. A message can only
// arrive after it was stamped, so arrival − t is the offset plus the delivery
// delay, and the smallest of them over a window is the best estimate: it is
// high by the fastest delivery seen. Kept as a monotonic queue, so the window's
// minimum costs nothing to keep.
export class OffsetEstimate {
  constructor(windowMs = DEFAULTS.offsetWindow) {
    this.windowMs = windowMs;
    this.samples = []; // {at, offset}: offsets increasing, arrivals increasing
  }

  // One message stamped `t` by the helper arrived at page time `at`.
  add(t, at) {
    const offset = at - t;
    if (!Number.isFinite(offset)) return;
    const samples = this.samples;
    while (samples.length && samples[samples.length - 1].offset >= offset) samples.pop();
    samples.push({ at, offset });
    // The newest sample is never older than the window, so one always stays.
    while (at - samples[0].at > this.windowMs) samples.shift();
  }

  // Page time minus helper time, or null before the first sample.
  get offset() {
    return this.samples.length ? this.samples[0].offset : null;
  }

  // The helper time `t` on the page's clock: never later than the arrival of a
  // message stamped `t` that was added, and NaN without any sample.
  pageTime(t) {
    const offset = this.offset;
    return offset === null ? NaN : t + offset;
  }
}

function parse(text) {
  if (typeof text !== 'string') return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (e) {
    return null;
  }
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// A pointer message as the page sees it, or null when it is not one.
function pointerEvent(message) {
  const { type, t, x, y, button } = message;
  if ((type !== 'move' && type !== 'down' && type !== 'up') || !isNumber(t) || !isNumber(x) || !isNumber(y))
    return null;
  if (type === 'move') return { type, t, x, y };
  return Number.isInteger(button) && button >= 0 ? { type, t, x, y, button } : null;
}

const displayList = (value) => (Array.isArray(value) ? value.filter((d) => d && typeof d === 'object') : []);

function portList(ports) {
  return ports.length === 1 ? `port ${ports[0]}` : `ports ${ports.join(', ')}`;
}

// Why no port answered as the helper, in words for a person.
export function unavailableReason(findings, ports) {
  const of = (outcome) => findings.filter((f) => f.outcome === outcome);
  const refused = of('refused').map((f) => f.port);
  const protocol = of('protocol');
  if (protocol.length) {
    const f = protocol[0];
    return `Vorn Helper on port ${f.port} speaks protocol ${f.protocol}, but this page needs protocol ` +
      `${PROTOCOL}. Update Vorn Helper, or reload the page if Vorn was updated.`;
  }
  if (refused.length)
    return `Vorn Helper refused this page (on ${portList(refused)}). It accepts only the Vorn web app ` +
      'and pages served over http or https from localhost or 127.0.0.1.';
  const other = of('other').map((f) => f.port);
  const note = other.length ? ` A program that is not Vorn Helper holds ${portList(other)}.` : '';
  return `Vorn Helper is not running: nothing answered on ${portList(ports)}. Start Vorn Helper.${note}`;
}

// ---- The connection -------------------------------------------------------------

// Finds the helper and keeps talking to it. Options (all optional):
//   ports      the ports to try, in order (default 47821, 47822, 47823)
//   host       default 127.0.0.1
//   openTimeout, helloTimeout, probeTimeout   milliseconds
//   retry      {first, factor, max}: the wait between searches, in ms
//   offsetWindow  ms of messages the clock offset is estimated from
//   WebSocket, fetch, now, setTimeout, clearTimeout   stand-ins for tests
export function connectHelper(options = {}) {
  return new Helper(options);
}

class Helper {
  constructor(options) {
    const o = { ...DEFAULTS, ...options, retry: { ...DEFAULTS.retry, ...options.retry } };
    this.ports = [...(o.ports ?? DEFAULT_PORTS)];
    this.options = o;
    this.WebSocket = o.WebSocket ?? globalThis.WebSocket;
    this.fetch = o.fetch ?? globalThis.fetch?.bind(globalThis);
    this.now = o.now ?? (() => performance.now());
    this.setTimeout = o.setTimeout ?? globalThis.setTimeout.bind(globalThis);
    this.clearTimeout = o.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);

    this.state = 'searching';
    this.reason = '';
    this.port = null;
    this.version = null;
    this.displays = [];
    this.tracking = false; // what the page asked for; sent again after a reconnect
    this.clock = new OffsetEstimate(o.offsetWindow);
    this.listeners = new Map();
    this.socket = null;
    this.closed = false;
    this.attempt = 0; // failed searches since the last connection
    this.search = 0; // increases on every search, so a stale one stops
    this.retryTimer = null;
    this.setTimeout(() => this.find(), 0); // after the caller has added its listeners
  }

  // ---- Public API

  on(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(listener);
    return () => this.off(type, listener);
  }

  off(type, listener) {
    this.listeners.get(type)?.delete(listener);
  }

  track(on) {
    this.tracking = on === true;
    const sent = this.send({ type: 'track', on: this.tracking });
    if (this.socket) this.setState(this.tracking ? 'tracking' : 'connected');
    return sent;
  }

  get offset() {
    return this.clock.offset;
  }

  pageTime(t) {
    return this.clock.pageTime(t);
  }

  // Looks for the helper now instead of waiting for the next search.
  retry() {
    if (this.closed || this.socket) return;
    this.attempt = 0;
    this.find();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.search += 1;
    this.clearTimeout(this.retryTimer);
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
    this.setState('unavailable', 'The connection to Vorn Helper was closed by this page.');
  }

  // ---- Events

  emit(type, value) {
    for (const listener of [...(this.listeners.get(type) ?? [])]) {
      try {
        listener(value);
      } catch (error) {
        // One faulty listener must not stop the others or the connection.
        this.setTimeout(() => { throw error; }, 0);
      }
    }
  }

  setState(state, reason = '', details = {}) {
    if (state === this.state && reason === this.reason && !details.force) return;
    this.state = state;
    this.reason = reason;
    const { force, ...rest } = details;
    this.emit('state', { state, reason, port: this.port, ...rest });
  }

  send(message) {
    const socket = this.socket;
    if (!socket || socket.readyState !== 1) return false;
    socket.send(JSON.stringify(message));
    return true;
  }

  // ---- Finding the helper

  async find() {
    if (this.closed || this.socket) return;
    const search = ++this.search;
    this.clearTimeout(this.retryTimer);
    if (this.state !== 'unavailable') this.setState('searching', this.reason);
    const findings = [];
    for (const port of this.ports) {
      const result = await this.tryPort(port);
      if (search !== this.search) {
        result.socket?.close();
        return;
      }
      if (result.outcome === 'hello') {
        this.attach(result);
        return;
      }
      // A refusal settles nothing: another user's helper on an earlier port
      // refuses every page of ours, and our own helper sits on a later one.
      findings.push(result);
    }
    // A browser does not say why a WebSocket failed before it opened: a plain
    // request tells a refusing listener (it answers) from no listener at all.
    for (const finding of findings) {
      if (finding.outcome === 'failed') finding.outcome = (await this.answers(finding.port)) ? 'refused' : 'absent';
      if (search !== this.search) return;
    }
    const delay = retryDelay(this.attempt, this.options.retry);
    this.attempt += 1;
    this.port = null;
    this.setState('unavailable', unavailableReason(findings, this.ports), { findings, retryIn: delay });
    this.retryTimer = this.setTimeout(() => this.find(), delay);
  }

  // Resolves with {port, outcome}: 'hello' (with the socket and the hello),
  // 'failed' (closed before it opened), 'other' (not the helper) or 'protocol'
  // (the helper, speaking another protocol).
  tryPort(port) {
    return new Promise((resolve) => {
      let socket;
      try {
        socket = new this.WebSocket(`ws://${this.options.host}:${port}/`);
      } catch (e) {
        resolve({ port, outcome: 'failed' });
        return;
      }
      let opened = false;
      let settled = false;
      let timer = null;
      const settle = (result) => {
        if (settled) return;
        settled = true;
        this.clearTimeout(timer);
        socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
        if (result.outcome !== 'hello') socket.close();
        resolve(result);
      };
      const giveUp = () => settle({ port, outcome: opened ? 'other' : 'failed' });
      timer = this.setTimeout(giveUp, this.options.openTimeout);
      socket.onopen = () => {
        opened = true;
        this.clearTimeout(timer);
        timer = this.setTimeout(giveUp, this.options.helloTimeout);
      };
      socket.onmessage = (event) => {
        const at = this.now();
        const hello = parse(event.data);
        if (!hello || hello.type !== 'hello' || hello.app !== 'vorn-helper')
          settle({ port, outcome: 'other' });
        else if (hello.protocol !== PROTOCOL)
          settle({ port, outcome: 'protocol', protocol: hello.protocol });
        else
          settle({ port, outcome: 'hello', socket, hello, text: event.data, at });
      };
      socket.onclose = giveUp;
      socket.onerror = () => {};
    });
  }

  async answers(port) {
    if (!this.fetch) return false;
    const abort = typeof AbortController === 'function' ? new AbortController() : null;
    const timer = this.setTimeout(() => abort?.abort(), this.options.probeTimeout);
    try {
      await this.fetch(`http://${this.options.host}:${port}/`,
        { mode: 'no-cors', cache: 'no-store', signal: abort?.signal });
      return true;
    } catch (e) {
      return false;
    } finally {
      this.clearTimeout(timer);
    }
  }

  // ---- The connection

  attach({ port, socket, hello, text, at }) {
    this.socket = socket;
    this.port = port;
    this.attempt = 0;
    // Handlers go on before anything else runs, so no message is missed.
    socket.onmessage = (event) => this.receive(event.data, this.now());
    socket.onerror = () => {};
    socket.onclose = () => this.lost(socket);
    this.version = typeof hello.version === 'string' ? hello.version : String(hello.version);
    this.displays = displayList(hello.displays);
    if (this.tracking) this.send({ type: 'track', on: true });
    this.setState(this.tracking ? 'tracking' : 'connected', '', { force: true });
    this.emit('hello',
      { app: hello.app, version: this.version, protocol: hello.protocol, displays: this.displays, port });
    this.emit('displays', this.displays);
    this.emit('message', { message: hello, text, at });
  }

  lost(socket) {
    if (socket !== this.socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    this.socket = null;
    const port = this.port;
    this.setState('searching', `The connection to Vorn Helper on port ${port} ended; looking for it again.`,
      { lost: true });
    this.port = null;
    this.find();
  }

  receive(text, at) {
    const message = parse(text);
    this.emit('message', { message, text, at });
    if (!message) return;
    if (message.type === 'displays') {
      this.displays = displayList(message.displays);
      this.emit('displays', this.displays);
      return;
    }
    const event = pointerEvent(message);
    if (!event) return;
    // Before the listeners run, so pageTime() of this very event is never
    // later than its arrival.
    this.clock.add(event.t, at);
    this.emit('pointer', { ...event, receivedAt: at });
  }
}

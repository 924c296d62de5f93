// Talks to Vorn Helper, the desktop helper that reports the pointer across the
// whole desktop: finds it on its loopback ports, knows when the browser blocks
// this site from reaching it, keeps the connection (and the page's wish to
// track) across helper restarts, says what the helper can see, puts the
// helper's times on the page's clock and maps global points to displays and
// recorded video. No dependencies, no build step; see docs/protocol.md.

export { record } from './recording.js';
export { matchCapture, matchTrack, pointInCapture, unionOf } from './capture.js';

export const DEFAULT_PORTS = Object.freeze([47821, 47822, 47823]);
export const PROTOCOL = 1;

// The browsers' permission for reaching this computer's loopback address from
// a public page, by its current name first (Chromium 147+, Firefox), then the
// name older Chromium builds used.
export const LOOPBACK_PERMISSIONS = Object.freeze(['loopback-network', 'local-network-access']);

const DEFAULTS = {
  host: '127.0.0.1', // not "localhost": that may resolve to ::1, where the helper does not listen
  openTimeout: 3000, // a port that neither opens nor fails
  helloTimeout: 2000, // an open socket that does not greet like the helper
  probeTimeout: 2000, // the plain request that tells a refusal from silence
  askTimeout: 60000, // an attempt the browser holds while it may be asking the person
  retry: { first: 500, factor: 2, max: 10000 },
  clockJump: 2000, // a hello this much later than the clock estimate says the clocks moved apart
  start: 'now',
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
// delay, and the smallest of them is the best estimate: it is high by the
// fastest delivery seen. Both clocks are monotonic, so the true offset stays
// the same and the best sample is kept for good; only a hello can say that it
// changed (a page clock that ran on through a suspend that stopped the
// helper's, or a helper on another clock), and then the estimate starts again.
export class OffsetEstimate {
  // `jump`: how much farther above the estimate a hello must arrive to be
  // taken for a changed clock rather than for a late message.
  constructor({ jump = DEFAULTS.clockJump } = {}) {
    this.jump = jump;
    this.best = null;
    this.restarts = 0;
  }

  // One message stamped `t` by the helper arrived at page time `at`.
  add(t, at) {
    const offset = at - t;
    if (!Number.isFinite(offset)) return;
    if (this.best === null || offset < this.best) this.best = offset;
  }

  // A hello's `now`, which arrived at page time `at`.
  addHello(t, at) {
    const offset = at - t;
    if (this.best !== null && offset - this.best > this.jump) {
      this.best = null;
      this.restarts += 1;
    }
    this.add(t, at);
  }

  // Page time minus helper time, or null before the first sample.
  get offset() {
    return this.best;
  }

  // The helper time `t` on the page's clock: never later than the arrival of a
  // message stamped `t` that was added, and NaN without any sample.
  pageTime(t) {
    const offset = this.offset;
    return offset === null ? NaN : t + offset;
  }
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isCount = (value) => Number.isInteger(value) && value > 0;

// A display entry as the helper describes it, as a frozen copy of its nine
// keys, or null when it is not one (a page must never draw or map by a
// malformed frame).
export function readDisplay(value) {
  if (!value || typeof value !== 'object') return null;
  const { id, x, y, width, height, pixelWidth, pixelHeight, scale, main } = value;
  if (!Number.isInteger(id) || id < 0 || ![x, y, width, height, scale].every(isNumber) ||
      width <= 0 || height <= 0 || scale <= 0 || !isCount(pixelWidth) || !isCount(pixelHeight) ||
      typeof main !== 'boolean')
    return null;
  return Object.freeze({ id, x, y, width, height, pixelWidth, pixelHeight, scale, main });
}

// The valid entries of a display list, as a frozen array of frozen copies. An
// entry equal to one of `previous` is that same object, so a page that holds
// on to a display (the one it records) still finds it after an update.
export function readDisplays(value, previous = []) {
  const read = Array.isArray(value) ? value.map(readDisplay).filter(Boolean) : [];
  return Object.freeze(read.map((d) => previous.find((p) => sameDisplay(p, d)) ?? d));
}

const DISPLAY_KEYS = ['id', 'x', 'y', 'width', 'height', 'pixelWidth', 'pixelHeight', 'scale', 'main'];
const sameDisplay = (a, b) => DISPLAY_KEYS.every((key) => a[key] === b[key]);

// The display whose frame [x, x + width) × [y, y + height) holds the point, or
// null in a gap between displays or outside them all.
export function displayAt(displays, point) {
  const { x, y } = point ?? {};
  if (!isNumber(x) || !isNumber(y)) return null;
  for (const d of displays ?? [])
    if (d && x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height) return d;
  return null;
}

// Where a global point lies in a recording of one display: in the display's
// own pixels, or, given the recorded video's size, in the video's pixels (a
// capture downscaled to 960 × 540 of a 1920 × 1080 display halves both). The
// point may lie outside the video: `inside` says whether it is on it.
export function pointInVideo(display, point, video) {
  const { width, height } = videoSize(video) ?? { width: display.pixelWidth, height: display.pixelHeight };
  const x = ((point.x - display.x) * width) / display.width;
  const y = ((point.y - display.y) * height) / display.height;
  return { x, y, inside: x >= 0 && y >= 0 && x < width && y < height };
}

// A video's size in pixels: a <video> element's frames (its `width` and
// `height` are the element's attributes, not the video's), or {width, height}.
function videoSize(video) {
  if (video === undefined || video === null) return null;
  const element = 'videoWidth' in video;
  const width = element ? video.videoWidth : video.width;
  const height = element ? video.videoHeight : video.height;
  if (!(width > 0 && height > 0))
    throw new RangeError(`The video has no frame yet (${width} × ${height}): map points once it has ` +
      'loaded its metadata, or give its size.');
  return { width, height };
}

// What the helper can see of the pointer, from a hello's "capture" or a
// "capture" message; null when it says nothing readable.
export function readCapture(value) {
  if (!value || typeof value !== 'object') return null;
  const { positions, clicks, pending, problem } = value;
  if (typeof positions !== 'boolean' || typeof clicks !== 'boolean') return null;
  return Object.freeze({ positions, clicks, pending: pending === true,
    problem: typeof problem === 'string' ? problem : '' });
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

// A pointer message as the page sees it, or null when it is not one.
function pointerEvent(message) {
  const { type, t, x, y, button } = message;
  if ((type !== 'move' && type !== 'down' && type !== 'up') || !isNumber(t) || !isNumber(x) || !isNumber(y))
    return null;
  if (type === 'move') return { type, t, x, y };
  return Number.isInteger(button) && button >= 0 ? { type, t, x, y, button } : null;
}

function portList(ports) {
  return ports.length === 1 ? `port ${ports[0]}` : `ports ${ports.join(', ')}`;
}

export const BLOCKED_REASON = 'This browser blocks this site from reaching apps on this computer, so it ' +
  'cannot reach Vorn Helper. Allow it in the site’s settings (the icon left of the address): let the site ' +
  'reach apps and services on this device.';

export const ASKING_REASON = 'This browser may be asking you to let this site reach apps on this computer: ' +
  'answer its question to connect to Vorn Helper.';

// Why no port answered as the helper: a machine-readable kind and words for a
// person. `permission` is the browser's loopback permission ('granted',
// 'prompt', 'denied', or null where the browser has none), `pageLocal`
// whether the page itself comes from this computer (no permission applies).
export function unavailableReason(findings, ports, { permission = null, pageLocal = false, asked = false } = {}) {
  if (permission === 'denied') return { kind: 'blocked', reason: BLOCKED_REASON };
  const of = (outcome) => findings.filter((f) => f.outcome === outcome);
  const protocol = of('protocol');
  if (protocol.length) {
    const f = protocol[0];
    return { kind: 'wrong-protocol', reason: `Vorn Helper on port ${f.port} speaks protocol ${f.protocol}, ` +
      `but this page needs protocol ${PROTOCOL}. Update Vorn Helper, or reload the page if Vorn was updated.` };
  }
  const refused = of('refused').map((f) => f.port);
  if (refused.length)
    return { kind: 'refused', reason: `Vorn Helper refused this page (on ${portList(refused)}). It accepts ` +
      'only the Vorn web app and pages served over http or https from localhost or 127.0.0.1.' };
  const other = of('other').map((f) => f.port);
  const note = other.length ? ` A program that is not Vorn Helper holds ${portList(other)}.` : '';
  // Nothing answered. That means "not running" only where the browser let the
  // attempts through: the permission is granted, the browser has none, or the
  // page is local and never asked (unless a port hung, as while the browser
  // asks, now or in an earlier search: `asked`).
  const hung = asked || findings.some((f) => f.silent);
  if (permission === 'prompt' && (!pageLocal || hung))
    return { kind: 'unconfirmed', reason: `Nothing answered on ${portList(ports)}. This browser may be ` +
      'asking you to let this site reach apps on this computer, or may have blocked it: answer its ' +
      `question, or allow it in the site’s settings. If you did, start Vorn Helper.${note}` };
  return { kind: 'absent',
    reason: `Vorn Helper is not running: nothing answered on ${portList(ports)}. Start Vorn Helper.${note}` };
}

// Whether a page on `hostname` is on this computer, where the browsers'
// loopback permission does not apply.
export function isLocalHost(hostname) {
  return /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(hostname ?? '');
}

// ---- The connection -------------------------------------------------------------

// Finds the helper and keeps talking to it. Options (all optional):
//   ports      the ports to try, in order (default 47821, 47822, 47823)
//   host       default 127.0.0.1
//   openTimeout, helloTimeout, probeTimeout, askTimeout   milliseconds
//   retry      {first, factor, max}: the wait between searches, in ms
//   clockJump  ms a hello may arrive later than the clock estimate before
//              the estimate starts again (default 2000)
//   start      'now', 'later' (wait for start()) or 'if-allowed' (now unless
//              the browser would have to ask the person first)
//   signal     an AbortSignal that closes the connection
//   lifecycle  whether pagehide/pageshow suspend and resume it (default true)
//   WebSocket, fetch, permissions, page, now, setTimeout, clearTimeout   stand-ins for tests
export function connectHelper(options = {}) {
  return new Helper(options);
}

const IDLE = 'idle';

class Helper {
  constructor(options) {
    // An option given as undefined is an option not given.
    const given = Object.fromEntries(Object.entries(options).filter(([, value]) => value !== undefined));
    const o = { ...DEFAULTS, ...given, retry: { ...DEFAULTS.retry, ...given.retry } };
    this.WebSocket = 'WebSocket' in given ? o.WebSocket : globalThis.WebSocket;
    if (typeof this.WebSocket !== 'function')
      throw new TypeError('connectHelper() needs a WebSocket, and this environment has none (a server ' +
        'rendering the page, or Node before 22): call it in the browser, or pass {WebSocket}.');
    this.ports = Object.freeze([...(o.ports ?? DEFAULT_PORTS)]);
    this.options = o;
    this.fetch = o.fetch ?? globalThis.fetch?.bind(globalThis);
    this.permissions = 'permissions' in given ? o.permissions : globalThis.navigator?.permissions;
    this.page = 'page' in given ? o.page : globalThis.window;
    this.now = o.now ?? (() => performance.now());
    this.setTimeout = o.setTimeout ?? globalThis.setTimeout.bind(globalThis);
    this.clearTimeout = o.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
    this.pageLocal = isLocalHost(this.page?.location?.hostname);

    // Searching from the start, unless told to wait; announced once the caller listens.
    this.state = o.start === 'now' ? 'searching' : IDLE;
    this.kind = o.start === 'now' ? 'searching' : 'waiting';
    this.reason = '';
    this.port = null;
    this.version = null;
    this.displays = Object.freeze([]);
    this.capture = null;
    this.hello = null;
    this.tracking = false; // what the page asked for; sent again after a reconnect
    this.clock = new OffsetEstimate({ jump: o.clockJump });
    this.listeners = new Map();
    this.socket = null;
    this.attempt = 0; // failed searches since the last connection
    this.search = 0; // increases on every search, so a stale one stops
    this.retryTimer = null;
    this.permissionStatus = null; // once asked
    this.asked = false; // whether the browser seemed to ask the person (see find())
    this.permissionQuery = null;
    this.running = 0; // the search under way, if any

    this.signal = o.signal;
    if (this.signal?.aborted) {
      this.setState('closed', 'closed', 'This page stopped the connection to Vorn Helper.');
      return;
    }
    this.onAbort = () => this.close();
    this.signal?.addEventListener('abort', this.onAbort, { once: true });
    if (o.lifecycle !== false && typeof this.page?.addEventListener === 'function') {
      this.onPageHide = () => this.suspend();
      this.onPageShow = (event) => { if (event.persisted) this.resume(); };
      this.page.addEventListener('pagehide', this.onPageHide);
      this.page.addEventListener('pageshow', this.onPageShow);
    }
    // After the caller has added its listeners, so the first state is heard.
    this.setTimeout(() => this.begin(o.start), 0);
  }

  // ---- Public API

  on(type, listener, { signal, once = false } = {}) {
    if (signal?.aborted) return () => {};
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    const entry = { listener, once };
    this.listeners.get(type).add(entry);
    const off = () => {
      this.listeners.get(type)?.delete(entry);
      signal?.removeEventListener('abort', off);
    };
    entry.off = off;
    signal?.addEventListener('abort', off, { once: true });
    return off;
  }

  once(type, listener, options = {}) {
    return this.on(type, listener, { ...options, once: true });
  }

  off(type, listener) {
    for (const entry of this.listeners.get(type) ?? []) if (entry.listener === listener) entry.off();
  }

  // The hello of the connection in force, or of the next one.
  connected({ signal } = {}) {
    if (this.hello && this.socket) return Promise.resolve(this.hello);
    return new Promise((resolve, reject) => {
      if (this.state === 'closed') {
        reject(new Error('The connection to Vorn Helper was closed.'));
        return;
      }
      if (signal?.aborted) {
        reject(signal.reason);
        return;
      }
      const stop = new AbortController();
      const done = () => stop.abort();
      signal?.addEventListener('abort', () => { done(); reject(signal.reason); }, { signal: stop.signal });
      this.on('hello', (hello) => { done(); resolve(hello); }, { signal: stop.signal });
      this.on('state', (change) => {
        if (change.state !== 'closed') return;
        done();
        reject(new Error('The connection to Vorn Helper was closed.'));
      }, { signal: stop.signal });
    });
  }

  track(on) {
    const was = this.tracking;
    this.tracking = on === true;
    const sent = this.send({ type: 'track', on: this.tracking });
    if (this.socket && was !== this.tracking) this.announceConnection();
    return sent;
  }

  // Whether moves (positions) and presses and releases (clicks) will arrive,
  // each on its own: the page tracks and the helper says it sees them. Null
  // when the helper does not say (an older helper).
  get confirmation() {
    const tracking = this.state === 'tracking';
    const seen = (what) => (!tracking ? false : !this.capture ? null : this.capture[what] && !this.capture.pending);
    return Object.freeze({ positions: seen('positions'), clicks: seen('clicks') });
  }

  // Whether everything a recording needs will arrive: positions and clicks.
  get confirmed() {
    const { positions, clicks } = this.confirmation;
    return positions === null ? null : positions && clicks;
  }

  get offset() {
    return this.clock.offset;
  }

  pageTime(t) {
    return this.clock.pageTime(t);
  }

  // Starts the search of a helper made with start: 'later' (call it from a
  // click, so that a browser that asks the person shows its question then).
  start() {
    if (this.state === 'closed' || this.socket) return;
    this.attempt = 0;
    // A search under way goes on: abandoning its attempt could take back the
    // browser's question to the person, and ask again.
    if (this.running && this.running === this.search) return;
    this.find(true);
  }

  // Looks for the helper now instead of waiting for the next search.
  retry() {
    if (this.state === IDLE) return;
    this.start();
  }

  // Lets go of the connection, for a page going into the back/forward cache;
  // the wish to track and the clock stay for resume().
  suspend() {
    if (this.state === 'closed' || this.state === IDLE) return;
    this.drop();
    this.port = null;
    this.setState(IDLE, 'suspended', 'This page put its connection to Vorn Helper aside.');
  }

  resume() {
    if (this.state !== IDLE || this.kind !== 'suspended') return;
    this.start();
  }

  close() {
    if (this.state === 'closed') return;
    this.drop();
    this.port = null;
    this.permissionStatus?.removeEventListener?.('change', this.onPermission);
    this.page?.removeEventListener?.('pagehide', this.onPageHide);
    this.page?.removeEventListener?.('pageshow', this.onPageShow);
    this.signal?.removeEventListener('abort', this.onAbort);
    this.setState('closed', 'closed', 'This page closed its connection to Vorn Helper.');
  }

  // ---- Events

  emit(type, value) {
    const listeners = this.listeners.get(type);
    for (const entry of [...(listeners ?? [])]) {
      // One removed by an earlier listener of this same dispatch is not called.
      if (!listeners.has(entry)) continue;
      if (entry.once) entry.off();
      try {
        entry.listener(value);
      } catch (error) {
        // One faulty listener must not stop the others or the connection.
        if (typeof globalThis.reportError === 'function') globalThis.reportError(error);
        else this.setTimeout(() => { throw error; }, 0);
      }
    }
  }

  setState(state, kind, reason = '', details = {}) {
    this.state = state;
    this.kind = kind;
    this.reason = reason;
    const change = { state, kind, reason, port: this.port, permission: this.permission, ...details };
    if (state === 'connected' || state === 'tracking') change.capture = this.capture;
    if (state === 'tracking') Object.assign(change, { confirmed: this.confirmed, confirmation: this.confirmation });
    this.emit('state', Object.freeze(change));
  }

  announceConnection() {
    this.setState(this.tracking ? 'tracking' : 'connected', this.tracking ? 'tracking' : 'connected');
  }

  send(message) {
    const socket = this.socket;
    if (!socket || socket.readyState !== 1) return false;
    socket.send(JSON.stringify(message));
    return true;
  }

  drop() {
    this.search += 1;
    this.clearTimeout(this.retryTimer);
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      socket.close();
    }
  }

  // ---- The browser's permission

  // The browser's loopback permission: 'granted', 'prompt', 'denied', or null
  // where the browser has none (or before it was read).
  get permission() {
    return this.permissionStatus?.state ?? null;
  }

  // The loopback PermissionStatus, or null where the browser has no such
  // permission: a browser that does not know a name throws, and that is no error.
  async readPermission() {
    if (!this.permissionQuery) {
      this.permissionQuery = (async () => {
        if (typeof this.permissions?.query !== 'function') return null;
        for (const name of LOOPBACK_PERMISSIONS) {
          try {
            const status = await this.permissions.query({ name });
            if (status && typeof status.state === 'string') return status;
          } catch (e) {
            // not this browser's name for it
          }
        }
        return null;
      })();
      this.permissionStatus = await this.permissionQuery;
      this.onPermission = () => this.permissionChanged();
      // close() may have come while the browser answered: nothing to listen for then.
      if (this.state !== 'closed') this.permissionStatus?.addEventListener?.('change', this.onPermission);
    }
    return this.permissionQuery;
  }

  permissionChanged() {
    const state = this.permission;
    this.asked = false;
    if (this.state === 'closed' || this.state === IDLE || this.socket) return;
    if (state === 'granted') {
      // The person allowed it: look at once, not at the next scheduled search.
      this.start();
    } else if (state === 'denied' && this.state === 'unavailable') {
      this.drop();
      this.setState('unavailable', 'blocked', BLOCKED_REASON, { findings: Object.freeze([]), retryIn: null });
    }
  }

  // ---- Finding the helper

  async begin(start) {
    // Not if start(), suspend() or close() came first: each starts or ends a search.
    const untouched = () => this.search === 0 && this.state !== 'closed';
    if (!untouched()) return;
    if (start === 'now') {
      this.setState('searching', 'searching', '');
      this.find();
      return;
    }
    if (start === 'later') {
      await this.readPermission();
      if (untouched()) this.setState(IDLE, 'waiting', '');
      return;
    }
    if (start === 'if-allowed') {
      await this.readPermission();
      if (!untouched()) return;
      if (this.permission === 'prompt' && !this.pageLocal) {
        this.setState(IDLE, 'waiting', 'Vorn Helper is not looked for yet: this browser would first ask ' +
          'you to let this site reach apps on this computer.');
        return;
      }
    }
    if (untouched()) this.find(true);
  }

  async find(announce = false) {
    if (this.state === 'closed' || this.socket) return;
    const search = ++this.search;
    this.running = search;
    try {
      await this.look(search, announce);
    } finally {
      if (this.running === search) this.running = 0;
    }
  }

  async look(search, announce) {
    this.clearTimeout(this.retryTimer);
    if ((this.state !== 'searching' || this.kind === 'asking') && (announce || this.state !== 'unavailable'))
      this.setState('searching', 'searching', '');
    await this.readPermission();
    if (search !== this.search) return;
    const findings = [];
    // One port at a time: while the browser asks the person, one question shows.
    if (this.permission !== 'denied') {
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
        if (this.permission === 'denied') break;
      }
    }
    // A browser does not say why a WebSocket failed before it opened: a plain
    // request tells a refusing listener (it answers) from no listener at all.
    // A blocked site's requests fail the same way, so none are made then.
    for (const finding of findings) {
      if (this.permission === 'denied') break;
      // A port that hung is not asked again: it would hang as long.
      if (finding.outcome === 'failed')
        finding.outcome = !finding.silent && (await this.answers(finding.port)) ? 'refused' : 'absent';
      if (search !== this.search) return;
    }
    // A port that hung while the browser had not decided: it was asking, and
    // a question left unanswered can fail the next attempts at once
    // (Firefox), so later searches remember it.
    if (this.permission === 'prompt' && findings.some((f) => f.silent)) this.asked = true;
    const { kind, reason } = unavailableReason(findings, this.ports,
      { permission: this.permission, pageLocal: this.pageLocal, asked: this.asked });
    this.port = null;
    // While the site is blocked no search runs: the permission's change event
    // (or retry()) starts the next.
    let retryIn = null;
    if (kind !== 'blocked') {
      retryIn = retryDelay(this.attempt, this.options.retry);
      this.attempt += 1;
      this.retryTimer = this.setTimeout(() => this.find(), retryIn);
    }
    const shown = Object.freeze(findings.map((f) => Object.freeze({ ...f })));
    this.setState('unavailable', kind, reason, { findings: shown, retryIn });
  }

  // Resolves with {port, outcome}: 'hello' (with the socket and the hello),
  // 'failed' (closed before it opened; `silent` when it timed out), 'other'
  // (not the helper) or 'protocol' (the helper, speaking another protocol).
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
      const giveUp = (silent) => settle(opened ? { port, outcome: 'other' }
        : silent ? { port, outcome: 'failed', silent: true } : { port, outcome: 'failed' });
      // A browser that asks the person holds the attempt until they answer:
      // past the open time-out that is said, and the attempt kept for them.
      timer = this.setTimeout(() => {
        if (!this.mayAsk() || this.options.askTimeout <= this.options.openTimeout) {
          giveUp(true);
          return;
        }
        this.asked = true;
        if (this.kind !== 'asking') this.setState('searching', 'asking', ASKING_REASON);
        timer = this.setTimeout(() => giveUp(true), this.options.askTimeout - this.options.openTimeout);
      }, this.options.openTimeout);
      socket.onopen = () => {
        opened = true;
        this.clearTimeout(timer);
        timer = this.setTimeout(() => giveUp(true), this.options.helloTimeout);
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
      socket.onclose = () => giveUp(false);
      socket.onerror = () => {};
    });
  }

  // Whether the browser may be asking the person about this page's attempts.
  mayAsk() {
    return this.permission === 'prompt' && !this.pageLocal;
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
    this.displays = readDisplays(hello.displays, this.displays);
    this.capture = readCapture(hello.capture);
    // The helper's clock when it wrote the hello: the estimate has a sample
    // before the first pointer message.
    if (isNumber(hello.now)) this.clock.addHello(hello.now, at);
    this.hello = Object.freeze({ app: hello.app, version: this.version, protocol: hello.protocol,
      displays: this.displays, capture: this.capture, port });
    if (this.tracking) this.send({ type: 'track', on: true });
    this.announceConnection();
    this.emit('hello', this.hello);
    this.emit('displays', this.displays);
    if (this.capture) this.emit('capture', this.capture);
    this.emit('message', { message: hello, text, at });
  }

  lost(socket) {
    if (socket !== this.socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    this.socket = null;
    this.hello = null;
    const port = this.port;
    this.port = null;
    this.setState('searching', 'searching', `The connection to Vorn Helper on port ${port} ended; looking ` +
      'for it again.', { lost: true });
    this.find();
  }

  receive(text, at) {
    const message = parse(text);
    this.emit('message', { message, text, at });
    if (!message) return;
    if (message.type === 'displays') {
      this.displays = readDisplays(message.displays, this.displays);
      this.emit('displays', this.displays);
      return;
    }
    if (message.type === 'capture') {
      const capture = readCapture(message);
      if (!capture) return;
      this.capture = capture;
      this.emit('capture', capture);
      // What arrives changed, so the state says so again.
      this.announceConnection();
      return;
    }
    const event = pointerEvent(message);
    if (!event) return;
    // Before the listeners run, so pageTime() of this very event is never
    // later than its arrival.
    this.clock.add(event.t, at);
    this.emit('pointer', Object.freeze({ ...event, receivedAt: at, display: displayAt(this.displays, event) }));
  }
}

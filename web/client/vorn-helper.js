// Talks to Vorn Helper, the desktop helper that reports the pointer across the
// whole desktop: finds it on its loopback ports, knows when the browser blocks
// this site from reaching it, keeps the connection (and the page's wish to
// track) across helper restarts, says what the helper can see, puts the
// helper's times on the page's clock and maps global points to displays and
// recorded video. No dependencies, no build step; see docs/protocol.md.

export { record } from './recording.js';
export { matchByPointer, matchCapture, matchIn, matchTrack, pointInCapture, pointInLayout, unionOf } from './capture.js';

import { OffsetEstimate } from './clock.js';
import { MAX_DISPLAYS, displayAt, pointInVideo, readDisplay, readDisplays } from './displays.js';
import { ASKING_REASON, BLOCKED_REASON, DEFAULT_HOST, DEFAULT_PORTS, DEFAULT_RETRY, FRAME_REASON, INSECURE_REASON,
  PROTOCOL, connectSources, isLocalHost, retryDelay, unavailableReason } from './search.js';

export { OffsetEstimate, MAX_DISPLAYS, displayAt, pointInVideo, readDisplay, readDisplays };
export { ASKING_REASON, BLOCKED_REASON, DEFAULT_PORTS, FRAME_REASON, INSECURE_REASON, PROTOCOL, connectSources,
  isLocalHost, retryDelay, unavailableReason };

// The browsers' permission for reaching this computer's loopback address from
// a public page, by its current name first (Chromium 147+, Firefox), then the
// name older Chromium builds used.
export const LOOPBACK_PERMISSIONS = Object.freeze(['loopback-network', 'local-network-access']);

const DEFAULTS = {
  host: DEFAULT_HOST,
  openTimeout: 3000, // a port that neither opens nor fails
  helloTimeout: 2000, // an open socket that does not greet like the helper
  probeTimeout: 2000, // the plain request that tells a refusal from silence
  askTimeout: 60000, // an attempt the browser holds while it may be asking the person
  heldAfter: 500, // an attempt still pending this long while the permission says prompt: the browser may be asking
  stableAfter: 5000, // a connection that lasted this long starts the waits between searches over
  retry: DEFAULT_RETRY,
  clockJump: 2000, // a hello this much later than the clock estimate says the clocks moved apart
  pingAfter: 2000, // while tracking, a helper that said nothing this long is asked whether it still answers
  answerTimeout: 2000, // and one that does not answer within this is said not to (`answering: false`)
  start: 'now',
};

// How long a search whose socket the browser would not even create waits for
// the page's policy violation event before it says what it found.
const VIOLATION_WAIT_MS = 250;

// ---- The messages, as the page reads them ------------------------------------

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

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

// ---- The connection -------------------------------------------------------------

// Finds the helper and keeps talking to it. Options (all optional):
//   ports      the ports to try, in order (default 47821, 47822, 47823)
//   host       default 127.0.0.1
//   openTimeout, helloTimeout, probeTimeout, askTimeout   milliseconds
//   heldAfter  ms after which a pending attempt means the browser may be asking
//   stableAfter  ms a connection must last before the waits start over
//   retry      {first, factor, max, jitter}: the wait between searches, in ms
//   clockJump  ms a hello may arrive later than the clock estimate before
//              the estimate starts again (default 2000)
//   start      'now', 'later' (wait for start()) or 'if-allowed' (now unless
//              the browser would have to ask the person first)
//   signal     an AbortSignal that closes the connection
//   lifecycle  whether pagehide/pageshow suspend and resume it (default true)
//   local      whether the page is on this computer, where no browser asks
//              (default: from its hostname; false for a page served locally
//              that the browser counts as public)
//   WebSocket, fetch, permissions, page, locks, BroadcastChannel, storage, random,
//   now, setTimeout, clearTimeout   stand-ins for tests
export function connectHelper(options = {}) {
  return new Helper(options);
}

const IDLE = 'idle';
const LOCK_NAME = 'vorn-helper-search';
const BLOCKED_KEY = 'vorn-helper-blocked';
// localStorage, where reading it does not throw (sandboxed frames, storage off).
const storageOf = (global) => {
  try {
    return global.localStorage ?? null;
  } catch (e) {
    return null;
  }
};
// Kinds after which no search runs until something changes, and what ends
// each. A stopped tab lets go of its turn among the origin's tabs; only a
// block holds for the whole origin, so only it is told to the others (the
// policy and the frame are this page's own: another tab of the origin
// searches for itself).
//   blocked  the permission's change event (the person allows the site in its
//            settings, or resets it to "Ask"); the whole origin
//   csp      a reload with a Content-Security-Policy that names the helper's
//            addresses; this page only
//   frame    a reload in a frame given the permission; this page only
const STOPPED_KINDS = Object.freeze({
  blocked: Object.freeze({ endedBy: 'permission', origin: true }),
  csp: Object.freeze({ endedBy: 'reload', origin: false }),
  frame: Object.freeze({ endedBy: 'reload', origin: false }),
});
const STOPPED_REASON = 'This page stopped the connection to Vorn Helper.';
const HIDDEN_REASON = 'This page is hidden: it looks for Vorn Helper again when it is shown.';
const WAITING_REASON = 'Vorn Helper is not looked for yet: this browser would first ask you to let this site ' +
  'reach apps on this computer.';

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
    this.pageLocal = 'local' in given ? o.local === true : isLocalHost(this.page?.location?.hostname);
    this.document = this.page?.document ?? null;
    this.locks = 'locks' in given ? o.locks : globalThis.navigator?.locks;
    this.random = o.random ?? Math.random;
    const Channel = 'BroadcastChannel' in given ? o.BroadcastChannel : globalThis.BroadcastChannel;

    // Searching from the start, unless told to wait; announced once the caller listens.
    this.state = o.start === 'now' ? 'searching' : IDLE;
    this.kind = o.start === 'now' ? 'searching' : 'waiting';
    this.reason = '';
    this.port = null;
    this.version = null;
    this.displays = Object.freeze([]);
    this.capture = null;
    this.hello = null;
    this.helloTime = null; // {t, at}: the connection's hello, by the helper's clock and the page's
    this.pings = false; // whether the helper said it answers pings
    this.answering = null; // whether it answered the latest (null: not asked, or it does not say)
    this.unansweredSince = null; // page time of the ping it did not answer
    this.heardAt = null; // page time of its latest message
    this.pingTimer = null;
    this.answerTimer = null;
    this.tracking = false; // what the page asked for; sent again after a reconnect
    this.trackingWished = false; // by track()
    this.trackingHolds = 0; // by holdTracking(), not yet let go
    this.clock = new OffsetEstimate({ jump: o.clockJump });
    this.listeners = new Map();
    this.socket = null;
    this.attempt = 0; // failed searches since the last lasting connection
    this.begun = false; // whether start(), a search, suspend() or close() came
    this.current = null; // the search under way: {ended, cleanups}
    this.retryTimer = null;
    this.stableTimer = null;
    this.permissionStatus = null; // once asked
    this.asked = false; // whether the browser seemed to ask the person (see look())
    this.permissionQuery = null;
    // start: 'if-allowed': no search the browser would ask the person about
    // starts but from start(), for the page's whole life.
    this.waitsForPermission = o.start === 'if-allowed';
    // Whether this page reached the helper while the permission said prompt
    // (Firefox, allowed once, goes on saying prompt): its searches ask nobody
    // until the permission changes.
    this.reachedAtPrompt = false;
    this.policyBlocked = false; // the page's Content-Security-Policy blocked the helper's addresses
    this.requestBlocked = false; // it blocked only the plain requests
    this.storage = 'storage' in given ? o.storage : storageOf(globalThis);
    // Whether this browser denied the site since it last reached the helper,
    // kept across reloads (see unavailableReason()).
    this.deniedBefore = this.remember(BLOCKED_KEY) === '1';
    this.findings = Object.freeze([]); // of the latest search that found nothing
    this.turn = null; // {release}: this tab's turn to search, among the origin's tabs
    this.turnRequest = null; // an AbortController while waiting for it
    this.paused = false; // a search was due while the page was hidden
    this.channel = null;

    this.signal = o.signal;
    if (this.signal?.aborted) {
      // Closed from the start, and said once the caller listens; nothing is opened.
      Object.assign(this, { state: 'closed', kind: 'closed', reason: STOPPED_REASON });
      this.setTimeout(() => this.setState('closed', 'closed', STOPPED_REASON), 0);
      return;
    }
    this.channel = typeof Channel === 'function' && this.locks ? new Channel('vorn-helper') : null;
    this.onAbort = () => this.close();
    this.signal?.addEventListener('abort', this.onAbort, { once: true });
    if (o.lifecycle !== false && typeof this.page?.addEventListener === 'function') {
      this.onPageHide = () => this.suspend();
      this.onPageShow = (event) => { if (event.persisted) this.resume(); };
      this.page.addEventListener('pagehide', this.onPageHide);
      this.page.addEventListener('pageshow', this.onPageShow);
    }
    this.onVisibility = () => this.visibilityChanged();
    this.onViolation = (event) => this.violation(event);
    this.document?.addEventListener?.('visibilitychange', this.onVisibility);
    this.document?.addEventListener?.('securitypolicyviolation', this.onViolation);
    if (this.channel) this.channel.onmessage = (event) => this.followed(event.data);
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
  // Callers without a signal share one promise, so that calls raced against
  // a timeout leave no listeners behind.
  // It rejects where no search runs (closed, blocked, csp, frame), and after
  // `timeout` ms with a TimeoutError.
  connected({ signal, timeout } = {}) {
    if (this.hello && this.socket) return Promise.resolve(this.hello);
    if (!signal && timeout === undefined && this.state !== 'closed' && !this.stopped()) {
      this.nextHello ??= this.waitForHello().finally(() => { this.nextHello = null; });
      return this.nextHello;
    }
    return this.waitForHello(signal, timeout);
  }

  // Why no search runs now, as an error, or null while one runs or will.
  stopped(change = this) {
    if (change.state === 'closed') return new Error('The connection to Vorn Helper was closed.');
    if (change.state === 'unavailable' && STOPPED_KINDS[change.kind])
      return Object.assign(new Error(`Vorn Helper cannot be reached (${change.kind}): ${change.reason}`),
        { kind: change.kind });
    return null;
  }

  waitForHello(signal, timeout) {
    return new Promise((resolve, reject) => {
      const now = this.stopped();
      if (now || signal?.aborted) {
        reject(now ?? signal.reason);
        return;
      }
      const stop = new AbortController();
      const done = () => {
        stop.abort();
        this.clearTimeout(timer);
      };
      const timer = timeout === undefined ? null : this.setTimeout(() => {
        done();
        reject(new DOMException(`Vorn Helper did not connect within ${timeout} ms.`, 'TimeoutError'));
      }, timeout);
      signal?.addEventListener('abort', () => { done(); reject(signal.reason); }, { signal: stop.signal });
      this.on('hello', (hello) => { done(); resolve(hello); }, { signal: stop.signal });
      this.on('state', (change) => {
        const error = this.stopped(change);
        if (!error) return;
        done();
        reject(error);
      }, { signal: stop.signal });
    });
  }

  track(on) {
    this.trackingWished = on === true;
    return this.trackAsHeld();
  }

  // A hold on tracking for one part of the page (a recording), beside the
  // page's own wish: tracking goes off only when nobody wants it any more.
  // Returns the release, which lets go once; so does `signal` aborting.
  holdTracking({ signal } = {}) {
    if (signal?.aborted) return () => {};
    this.trackingHolds += 1;
    this.trackAsHeld();
    let held = true;
    const release = () => {
      if (!held) return;
      held = false;
      signal?.removeEventListener('abort', release);
      this.trackingHolds -= 1;
      this.trackAsHeld();
    };
    signal?.addEventListener('abort', release, { once: true });
    return release;
  }

  trackAsHeld() {
    const was = this.tracking;
    this.tracking = this.trackingWished || this.trackingHolds > 0;
    const sent = this.send({ type: 'track', on: this.tracking });
    if (this.socket && was !== this.tracking) this.announceConnection();
    this.watchLiveness();
    // A hidden page that now tracks searches again: its recording needs the pointer.
    if (this.tracking && this.paused && !this.socket) {
      this.paused = false;
      this.find();
    }
    return sent;
  }

  // Whether moves (positions) and presses and releases (clicks) will arrive,
  // each on its own: the page tracks and the helper says it sees them. Null
  // when the helper does not say (an older helper). The helper sends a press
  // with its position, so without positions no click arrives whatever the
  // devices show.
  get confirmation() {
    const tracking = this.state === 'tracking';
    const seen = (what) => (!tracking ? false : !this.capture ? null : this.capture[what] && !this.capture.pending);
    const positions = seen('positions');
    return Object.freeze({ positions, clicks: positions && seen('clicks') });
  }

  // Whether everything a recording needs will arrive: positions and clicks.
  get confirmed() {
    const { positions, clicks } = this.confirmation;
    return positions === null ? null : positions && clicks;
  }

  get offset() {
    return this.clock.offset;
  }

  // With `receivedAt`, the page time the message arrived: on the estimate of
  // its own period, as it is now (a recording re-times its events so at stop).
  pageTime(t, receivedAt) {
    if (receivedAt === undefined) return this.clock.pageTime(t);
    const offset = this.clock.offsetAt(receivedAt);
    return offset === null ? NaN : Math.min(t + offset, receivedAt);
  }

  // Starts the search of a helper made with start: 'later' (call it from a
  // click, so that a browser that asks the person shows its question then).
  start() {
    if (this.state === 'closed' || this.socket) return;
    this.begun = true;
    this.attempt = 0;
    // A search under way goes on: abandoning its attempt could take back the
    // browser's question to the person, and ask again.
    if (this.current) return;
    // The person acted in this tab: its search goes before the other tabs'.
    this.find(true, true);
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

  // Back from the cache: a page shown again is no person acting, so it does
  // not take the turn from a tab whose search may hold the browser's question.
  resume() {
    if (this.state !== IDLE || this.kind !== 'suspended') return;
    this.attempt = 0;
    this.find(true);
  }

  close() {
    if (this.state === 'closed') return;
    this.drop();
    this.port = null;
    this.permissionStatus?.removeEventListener?.('change', this.onPermission);
    this.page?.removeEventListener?.('pagehide', this.onPageHide);
    this.page?.removeEventListener?.('pageshow', this.onPageShow);
    this.document?.removeEventListener?.('visibilitychange', this.onVisibility);
    this.document?.removeEventListener?.('securitypolicyviolation', this.onViolation);
    this.channel?.close();
    this.channel = null;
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
    if (state === 'tracking')
      Object.assign(change, { confirmed: this.confirmed, confirmation: this.confirmation, answering: this.answering });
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

  // Ends the search, the turn among the tabs and the connection, if any.
  drop() {
    this.begun = true;
    this.endSearch();
    this.releaseTurn();
    this.paused = false;
    this.clearTimeout(this.stableTimer);
    this.forgetLiveness();
    const socket = this.socket;
    this.socket = null;
    this.hello = null;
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

  // Every change is acted on: denied blocks, granted searches at once, and
  // prompt (the person reset the site's setting to "Ask") searches again so
  // that the browser asks again, or waits where start: 'if-allowed' waits.
  // A suspended page or one waiting for start() reads it when it goes on.
  permissionChanged() {
    const state = this.permission;
    this.asked = false;
    this.reachedAtPrompt = false;
    if (state === 'denied' || state === 'granted') this.setDeniedBefore(state === 'denied');
    if (this.state === 'closed' || this.socket) return;
    if (this.state === IDLE && !(this.kind === 'waiting' && this.waitsForPermission)) return;
    if (state === 'denied') {
      this.endSearch();
      this.report([]);
    } else if (state === 'prompt' && this.waitsForPermission) {
      this.endSearch();
      this.releaseTurn();
      this.setState(IDLE, 'waiting', WAITING_REASON);
    } else if (state === 'granted' && this.current) {
      // An attempt held while the browser asked goes on once allowed; one it
      // keeps holding (its question still open, the answer given in the
      // site's settings) makes way for a new search.
      const search = this.current;
      this.setTimeout(() => {
        if (this.current !== search || this.socket || this.state === 'closed') return;
        this.attempt = 0;
        this.find(true);
      }, this.options.heldAfter);
    } else {
      this.attempt = 0;
      this.find(true);
    }
  }

  setDeniedBefore(denied) {
    if (this.deniedBefore === denied) return;
    this.deniedBefore = denied;
    this.remember(BLOCKED_KEY, denied ? '1' : null);
  }

  // Reads, or with a second argument writes (null removes), one remembered
  // value; a page without storage (or with it switched off) remembers nothing.
  remember(key, ...value) {
    try {
      if (!value.length) return this.storage?.getItem(key) ?? null;
      if (value[0] === null) this.storage?.removeItem(key);
      else this.storage?.setItem(key, value[0]);
    } catch (e) {
      // storage refused: the page forgets
    }
    return null;
  }

  // ---- Taking turns with the origin's other tabs

  // With Web Locks, one tab of an origin searches at a time and tells the
  // others what it found; each of them searches once its turn comes (the one
  // that connected gives it up at once). Without them every tab searches.
  askTurn(steal) {
    if (this.turn || (this.turnRequest && !steal)) return;
    this.turnRequest?.abort();
    const request = new AbortController();
    this.turnRequest = request;
    const granted = () => {
      if (request.signal.aborted || this.state === 'closed' || this.socket) return undefined;
      this.turnRequest = null;
      return new Promise((release) => {
        this.turn = { release, request };
        // A turn the person's action took searches as that action would.
        this.find(false, steal);
      });
    };
    // A stolen turn cannot be given up by a signal: the request is then
    // released from its callback.
    const options = steal ? { steal: true } : { signal: request.signal };
    Promise.resolve().then(() => this.locks.request(LOCK_NAME, options, granted)).catch(() => {
      if (this.turn?.request === request) {
        // Another tab took the turn (the person acted there): follow it again.
        this.turn = null;
        this.endSearch();
        this.askTurn(false);
      } else if (!request.signal.aborted && this.turnRequest === request) {
        // No locks for this page (an opaque origin): it searches on its own.
        this.turnRequest = null;
        this.locks = null;
        this.channel?.close();
        this.channel = null;
        this.find(false, steal);
      }
    });
  }

  releaseTurn() {
    this.turnRequest?.abort();
    this.turnRequest = null;
    const turn = this.turn;
    this.turn = null;
    turn?.release();
  }

  // What the searching tab said, in a tab that waits for its turn.
  followed(message) {
    if (!message || typeof message !== 'object' || this.turn || this.current || this.socket) return;
    // A stopped tab waits for what ends its own stop, whatever the others find.
    if (this.state === 'closed' || this.state === IDLE || STOPPED_KINDS[this.kind]) return;
    if (message.type === 'asking') {
      if (this.kind !== 'asking') this.setState('searching', 'asking', ASKING_REASON);
    } else if (message.type === 'unavailable' && typeof message.kind === 'string') {
      const findings = Array.isArray(message.findings) ? message.findings : [];
      this.findings = Object.freeze(findings.map((f) => Object.freeze({ ...f })));
      this.setState('unavailable', message.kind, String(message.reason ?? ''),
        { findings: this.findings, retryIn: isNumber(message.retryIn) ? message.retryIn : null });
    }
  }

  tell(message) {
    if (this.turn) this.channel?.postMessage(message);
  }

  // A hidden page stops searching (a page that asked to track goes on: a
  // recording in a background tab needs the pointer back) and gives its turn
  // to a visible tab; it searches again when shown.
  hidden() {
    return this.document?.visibilityState === 'hidden' && !this.tracking;
  }

  // No search runs while hidden, and the state says so (not `searching`).
  hide() {
    this.endSearch();
    this.releaseTurn();
    this.paused = true;
    this.port = null;
    if (this.kind !== 'hidden') this.setState(IDLE, 'hidden', HIDDEN_REASON);
  }

  visibilityChanged() {
    if (this.state === 'closed' || this.socket) return;
    if (this.hidden()) {
      if (!this.current && !this.retryTimer && !this.turn && !this.turnRequest) return;
      this.hide();
    } else if (this.paused) {
      this.paused = false;
      this.find();
    }
  }

  // ---- What the page itself forbids

  // A Content-Security-Policy that leaves the helper's addresses out of its
  // connect-src blocks the socket and the request alike, as silently as no
  // helper at all; only this event names them.
  // A policy that names the sockets' sources but not the requests' blocks
  // only the requests: the page still connects, and its searches go on
  // without telling a refusal from silence.
  violation(event) {
    const match = /^(ws|http)s?:\/\/([^/:]+):(\d+)/i.exec(String(event?.blockedURI ?? ''));
    const directive = String(event?.effectiveDirective || event?.violatedDirective || '');
    if (!match || match[2] !== this.options.host || !this.ports.includes(Number(match[3])) ||
        !/^(connect-src|default-src)/.test(directive) || this.policyBlocked)
      return;
    if (match[1].toLowerCase() === 'http') {
      this.requestBlocked = true;
      return;
    }
    this.policyBlocked = true;
    if (this.socket || (this.state !== 'searching' && this.state !== 'unavailable')) return;
    const findings = this.state === 'unavailable' ? [...this.findings] : [];
    this.endSearch();
    this.report(findings);
  }

  // A frame the embedding page did not give the permission (Chromium tells
  // through its permissions policy; a browser that does not tell is not asked).
  frameForbids() {
    const page = this.page;
    let framed;
    try {
      framed = Boolean(page?.top) && page.top !== page;
    } catch (e) {
      framed = true;
    }
    const policy = this.document?.permissionsPolicy ?? this.document?.featurePolicy;
    if (!framed || this.pageLocal || typeof policy?.allowsFeature !== 'function') return false;
    const known = typeof policy.features === 'function' ? policy.features() : [];
    const names = LOOPBACK_PERMISSIONS.filter((name) => known.includes(name));
    return names.length > 0 && !names.some((name) => policy.allowsFeature(name));
  }

  // ---- Finding the helper

  async begin(start) {
    // Not if start(), suspend() or close() came first: each starts or ends a search.
    const untouched = () => !this.begun && this.state !== 'closed';
    if (!untouched()) return;
    // Read first, so that the first state says the permission.
    await this.readPermission();
    if (!untouched()) return;
    if (start === 'later') {
      this.setState(IDLE, 'waiting', '');
      return;
    }
    if (start === 'if-allowed' && this.permission === 'prompt' && !this.pageLocal) {
      this.setState(IDLE, 'waiting', WAITING_REASON);
      return;
    }
    this.setState('searching', 'searching', '');
    this.find();
  }

  // Starts a search, ending the one under way: one search, and one attempt,
  // at a time. `steal`: the person acted in this tab, so it takes the turn.
  find(announce = false, steal = false) {
    if (this.state === 'closed' || this.socket) return;
    this.begun = true;
    if (this.hidden()) {
      this.hide();
      return;
    }
    if (this.waitsForPermission && !steal && this.mayAsk() && !this.reachedAtPrompt) {
      this.endSearch();
      this.releaseTurn();
      if (this.kind !== 'waiting') this.setState(IDLE, 'waiting', WAITING_REASON);
      return;
    }
    if (this.locks && (!this.turn || steal)) {
      if (announce) this.announceSearch(true);
      if (!this.turn) {
        this.askTurn(steal);
        return;
      }
    }
    this.endSearch();
    // probes: the plain request made beside each port's held socket, by port.
    const search = { ended: false, cleanups: new Set(), probes: new Map() };
    this.current = search;
    this.look(search, announce).finally(() => {
      if (this.current === search) this.current = null;
    });
  }

  endSearch() {
    this.clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const search = this.current;
    this.current = null;
    if (!search) return;
    search.ended = true;
    for (const cancel of [...search.cleanups]) cancel();
  }

  announceSearch(announce) {
    if ((this.state !== 'searching' || this.kind === 'asking') && (announce || this.state !== 'unavailable'))
      this.setState('searching', 'searching', '');
  }

  async look(search, announce) {
    this.announceSearch(announce);
    await this.readPermission();
    if (search.ended) return;
    const findings = [];
    // One port at a time: while the browser asks the person, one question shows.
    if (this.permission !== 'denied') {
      for (const port of this.ports) {
        const result = this.mayAsk() ? await this.tryAsking(search, port) : await this.tryPort(search, port);
        if (search.ended) {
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
      // A request held until given up counts as a socket would: the browser
      // may have been asking.
      if (finding.outcome === 'failed') {
        // The request made beside the held socket has said already.
        const probed = finding.silent ? { answered: false }
          : await (search.probes.get(finding.port) ?? this.probe(search, finding.port));
        finding.outcome = probed.answered ? 'refused' : 'absent';
        if (probed.held && probed.silent) finding.held = true;
      }
      if (search.ended) return;
    }
    // An attempt held while the browser had not decided: it may have been
    // asking, and a question left unanswered can fail the next attempts at
    // once (Firefox), so later searches remember it.
    if (this.permission === 'prompt' && findings.some((f) => f.held)) this.asked = true;
    // Firefox throws from the WebSocket constructor when the page's own
    // policy forbids the address, and says so only in a violation event that
    // can come after the plain requests failed: it is given a moment, so that
    // the page never reads "not running" first.
    if (findings.some((f) => f.thrown) && !this.policyBlocked) {
      await this.pause(search, VIOLATION_WAIT_MS);
      if (search.ended) return;
    }
    // What this search left going (a request beside a socket given up) ends with it.
    this.endSearch();
    this.report(findings);
  }

  // Resolves after `ms`, or at once when the search ends (or `status`
  // changes, or `until` settles, where given).
  pause(search, ms, status = null, until = null) {
    return new Promise((resolve) => {
      const done = () => {
        this.clearTimeout(timer);
        search.cleanups.delete(done);
        status?.removeEventListener?.('change', done);
        resolve();
      };
      const timer = this.setTimeout(done, ms);
      search.cleanups.add(done);
      status?.addEventListener?.('change', done);
      until?.then(done, done);
    });
  }

  // The search found nothing: says why, and when the next one starts.
  report(findings) {
    if (this.permission === 'denied') this.setDeniedBefore(true);
    const { kind, reason } = unavailableReason(findings, this.ports, { permission: this.permission,
      asked: this.asked, deniedBefore: this.deniedBefore, policy: this.policyBlocked, frame: this.frameForbids(),
      insecure: this.page?.isSecureContext === false && !this.pageLocal, host: this.options.host });
    this.port = null;
    // While the site is blocked, or the page forbids reaching the helper, no
    // search runs: the permission's change event (or retry()) starts the next.
    let retryIn = null;
    const stopped = STOPPED_KINDS[kind] ?? null;
    if (!stopped) {
      retryIn = retryDelay(this.attempt, this.options.retry, this.random);
      this.attempt += 1;
      this.retryTimer = this.setTimeout(() => this.find(), retryIn);
    }
    this.findings = Object.freeze(findings.map((f) => Object.freeze({ ...f })));
    this.setState('unavailable', kind, reason, { findings: this.findings, retryIn });
    if (!stopped || stopped.origin) this.tell({ type: 'unavailable', kind, reason, findings: this.findings, retryIn });
    if (stopped) this.releaseTurn();
  }

  // Whether the browser may ask the person about this page's attempts: its
  // permission says prompt, and the page is not on this computer (where no
  // browser asks, and a port that hangs is another program).
  mayAsk() {
    return this.permission === 'prompt' && !this.pageLocal;
  }

  // Timers of one attempt. Past heldAfter while the browser may ask,
  // the browser may be asking the person: that is said (`asking`) and the
  // attempt kept for up to askTimeout; otherwise it is given up after `limit`.
  watch(search, limit, held, giveUp) {
    const { heldAfter, askTimeout } = this.options;
    const timers = new Set();
    const after = (ms, callback) => {
      const timer = this.setTimeout(() => {
        timers.delete(timer);
        callback();
      }, ms);
      timers.add(timer);
    };
    const heldAt = Math.min(heldAfter, limit);
    after(heldAt, () => {
      if (!this.mayAsk() || search.ended) return;
      // The person has askTimeout to answer, once for the whole search: a
      // question left open that long is not waited for again at each port.
      search.askUntil ??= this.now() - heldAt + askTimeout;
      held();
      if (this.now() >= search.askUntil) {
        giveUp();
        return;
      }
      if (this.kind !== 'asking') this.setState('searching', 'asking', ASKING_REASON);
      this.tell({ type: 'asking' });
    });
    after(limit, () => {
      const left = (search.askUntil ?? -Infinity) - this.now();
      if (this.mayAsk() && left > 0) after(left, giveUp);
      else giveUp();
    });
    return () => {
      for (const timer of timers) this.clearTimeout(timer);
      timers.clear();
    };
  }

  // Where the browser may ask the person, a socket held past heldAfter gets
  // a plain request beside it: Firefox asks about a request at once, and
  // about a WebSocket alone not at all (the socket just hangs), while a
  // browser that asks about sockets too shows the one question it is already
  // asking. Once that request is through, or was held and ended (the person
  // answered), the held socket makes way for a fresh one.
  // A socket that failed after it was held while the person was asked is
  // tried again at once when the answer was Allow. Firefox fails the held
  // socket as it asks about the request beside it, and an Allow there lets
  // that request through; Chromium 156 failed such a socket once, right
  // after the person's Allow and before the permission's change. So the
  // request's end, or the permission's change, is awaited.
  async tryAsking(search, port) {
    let wasHeld = false;
    let probing = null;
    let probed = null;
    const result = await this.tryPort(search, port, (again) => {
      wasHeld = true;
      probing = this.probe(search, port).then((found) => {
        probed = found;
        if (found.answered || found.held) again();
        return found;
      });
      search.probes.set(port, probing);
    });
    if (result.outcome === 'failed' && wasHeld && this.permission === 'prompt')
      await this.pause(search, Math.max(0, (search.askUntil ?? 0) - this.now()), this.permissionStatus, probing);
    const allowed = result.outcome === 'failed' && wasHeld &&
      (this.permission === 'granted' || (this.permission === 'prompt' && probed?.answered));
    return result.outcome === 'again' || (allowed && !search.ended) ? this.tryPort(search, port) : result;
  }

  // Resolves with {port, outcome}: 'hello' (with the socket and the hello),
  // 'failed' (closed before it opened; `silent` when it timed out), 'other'
  // (not the helper), 'protocol' (the helper, speaking another protocol) or
  // 'cancelled' (the search ended), 'again' (whenHeld asked for a fresh
  // attempt); `held` when the browser may have asked:
  // the attempt was still pending past heldAfter while the permission said
  // prompt, and until it was given up. One that failed by itself after a
  // while was the browser's own answer (a busy machine, a slow refusal): the
  // person's answer to a question changes the permission.
  tryPort(search, port, whenHeld = null) {
    return new Promise((resolve) => {
      let socket;
      try {
        socket = new this.WebSocket(`ws://${this.options.host}:${port}/`);
      } catch (e) {
        resolve({ port, outcome: 'failed', thrown: true });
        return;
      }
      let opened = false;
      let settled = false;
      let held = false;
      let stop = () => {};
      const settle = (result) => {
        if (settled) return;
        settled = true;
        stop();
        search.cleanups.delete(cancel);
        socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
        if (result.outcome !== 'hello') socket.close();
        resolve(held && result.silent ? { ...result, held } : result);
      };
      const cancel = () => settle({ port, outcome: 'cancelled' });
      search.cleanups.add(cancel);
      const giveUp = (silent) => settle(opened ? { port, outcome: 'other' }
        : silent ? { port, outcome: 'failed', silent: true } : { port, outcome: 'failed' });
      stop = this.watch(search, this.options.openTimeout, () => {
        held = true;
        whenHeld?.(() => { if (!opened) settle({ port, outcome: 'again' }); });
      }, () => giveUp(true));
      socket.onopen = () => {
        opened = true;
        stop();
        const timer = this.setTimeout(() => giveUp(true), this.options.helloTimeout);
        stop = () => this.clearTimeout(timer);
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

  // Whether anything answers a plain request on the port: {answered, held,
  // silent}, as for a socket.
  probe(search, port) {
    return new Promise((resolve) => {
      if (!this.fetch || this.requestBlocked) {
        resolve({ answered: false });
        return;
      }
      const abort = typeof AbortController === 'function' ? new AbortController() : null;
      let held = false;
      let settled = false;
      const settle = (answered, silent = false) => {
        if (settled) return;
        settled = true;
        stop();
        search.cleanups.delete(cancel);
        if (!answered) abort?.abort();
        resolve({ answered, held, silent });
      };
      const cancel = () => settle(false);
      search.cleanups.add(cancel);
      const stop = this.watch(search, this.options.probeTimeout, () => { held = true; }, () => settle(false, true));
      Promise.resolve()
        .then(() => this.fetch(`http://${this.options.host}:${port}/`,
          { mode: 'no-cors', cache: 'no-store', signal: abort?.signal }))
        .then(() => settle(true), () => settle(false));
    });
  }

  // ---- The connection

  attach({ port, socket, hello, text, at }) {
    this.endSearch();
    this.releaseTurn();
    this.setDeniedBefore(false);
    if (this.mayAsk()) this.reachedAtPrompt = true;
    this.socket = socket;
    this.port = port;
    // The waits start over only once the connection lasted: a peer that
    // greets and drops at once must not be called again and again.
    this.stable = false;
    this.clearTimeout(this.stableTimer);
    this.stableTimer = this.setTimeout(() => {
      this.stable = true;
      this.attempt = 0;
    }, this.options.stableAfter);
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
    // Nothing on this connection was stamped before its hello.
    this.helloTime = isNumber(hello.now) ? { t: hello.now, at } : null;
    this.hello = Object.freeze({ app: hello.app, version: this.version, protocol: hello.protocol,
      displays: this.displays, capture: this.capture, port });
    // A helper that says it answers pings is asked while it is silent.
    this.pings = hello.ping === true;
    this.answering = this.pings ? true : null;
    this.heardAt = at;
    if (this.tracking) this.send({ type: 'track', on: true });
    this.watchLiveness();
    // A listener may close or suspend: what follows is not said then.
    const live = () => this.socket === socket;
    this.announceConnection();
    if (live()) this.emit('hello', this.hello);
    if (live()) this.emit('displays', this.displays);
    if (live() && this.capture) this.emit('capture', this.capture);
    if (live()) this.emit('message', { message: hello, text, at });
  }

  lost(socket) {
    if (socket !== this.socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    this.socket = null;
    this.hello = null;
    this.forgetLiveness();
    const port = this.port;
    this.port = null;
    this.clearTimeout(this.stableTimer);
    this.setState('searching', 'searching', `The connection to Vorn Helper on port ${port} ended; looking ` +
      'for it again.', { lost: true });
    // A connection that lasted is looked for at once, one that did not after
    // the next wait.
    if (this.stable) {
      this.find();
    } else {
      this.retryTimer = this.setTimeout(() => this.find(), retryDelay(this.attempt, this.options.retry, this.random));
      this.attempt += 1;
    }
  }

  // ---- Whether the helper still answers

  // While the page tracks, a helper that said nothing for pingAfter is asked
  // (one timer, looked at once per pingAfter, whatever arrives meanwhile);
  // nothing is asked while it talks, nor of a helper at rest.
  watchLiveness() {
    this.clearTimeout(this.pingTimer);
    this.pingTimer = null;
    if (!this.socket || !this.pings || !this.tracking) {
      this.clearTimeout(this.answerTimer);
      this.answerTimer = null;
      return;
    }
    const { pingAfter, answerTimeout } = this.options;
    this.pingTimer = this.setTimeout(() => {
      this.pingTimer = null;
      if (this.now() - this.heardAt < pingAfter) {
        this.watchLiveness();
        return;
      }
      if (this.answerTimer === null) {
        const askedAt = this.now();
        this.send({ type: 'ping', id: (this.pingId = (this.pingId ?? 0) + 1) });
        this.answerTimer = this.setTimeout(() => {
          this.answerTimer = null;
          if (this.answering !== false) {
            this.answering = false;
            this.unansweredSince = askedAt;
            this.announceConnection();
          }
          this.watchLiveness();
        }, answerTimeout);
      }
    }, Math.max(0, this.heardAt + pingAfter - this.now()));
  }

  // Anything from the helper answers.
  heard(at) {
    this.heardAt = at;
    if (this.answerTimer === null && this.answering !== false) return;
    this.clearTimeout(this.answerTimer);
    this.answerTimer = null;
    if (this.answering === false) {
      this.answering = true;
      this.unansweredSince = null;
      this.announceConnection();
    }
    this.watchLiveness();
  }

  forgetLiveness() {
    this.clearTimeout(this.pingTimer);
    this.clearTimeout(this.answerTimer);
    this.pingTimer = this.answerTimer = null;
    this.answering = null;
    this.unansweredSince = null;
  }

  beforeHello(t) {
    const hello = this.helloTime;
    return hello !== null && t < hello.t && hello.t + this.clock.offsetAt(hello.at) <= hello.at + this.clock.jump;
  }

  receive(text, at) {
    const socket = this.socket;
    const message = parse(text);
    this.heard(at);
    if (this.socket !== socket) return;
    this.emit('message', { message, text, at });
    // A listener that closed or suspended hears no more of this message.
    if (!message || this.socket !== socket) return;
    if (message.type === 'displays') {
      // A message without a list says nothing of the displays.
      if (!Array.isArray(message.displays)) return;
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
      if (this.socket === socket) this.announceConnection();
      return;
    }
    const event = pointerEvent(message);
    if (!event) return;
    // Before the listeners run, so pageTime() of this very event is never
    // later than its arrival. A time that cannot be true is dropped with its
    // event: one that would have arrived before it was stamped, or one from
    // before this connection's hello (while that hello's own time holds).
    if (this.clock.add(event.t, at) === 'impossible' || this.beforeHello(event.t)) return;
    this.emit('pointer', Object.freeze({ ...event, receivedAt: at, display: displayAt(this.displays, event) }));
  }
}

// Types of vorn-helper.js: the page's side of the Vorn Helper protocol, version 1.

export * from './capture.js';
export * from './recording.js';

export declare const DEFAULT_PORTS: readonly number[];
/** The most entries a display list is read to (the first of each id). */
export declare const MAX_DISPLAYS: number;
export declare const PROTOCOL: 1;
/** The names the browsers give the loopback permission, tried in this order. */
export declare const LOOPBACK_PERMISSIONS: readonly ['loopback-network', 'local-network-access'];
/** The reasons of the `blocked`, `asking`, `insecure` and `frame` kinds. */
export declare const BLOCKED_REASON: string;
export declare const ASKING_REASON: string;
export declare const INSECURE_REASON: string;
export declare const FRAME_REASON: string;
/** The sources a page's Content-Security-Policy must add to its connect-src, space-separated. */
export declare function connectSources(ports?: readonly number[], host?: string): string;

/** One attached display, in the helper's global space (points, y downward). Frozen. */
export interface Display {
  readonly id: number;
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
  readonly pixelWidth: number;
  readonly pixelHeight: number;
  readonly scale: number;
  readonly main: boolean;
}

/** What the helper can see of the pointer right now. */
export interface CaptureStatus {
  /** Moves will arrive (X11 always; Wayland once screen sharing is allowed, or not yet asked). */
  readonly positions: boolean;
  /** Presses and releases will arrive. */
  readonly clicks: boolean;
  /** The desktop has not answered yet (nobody tracked yet, or its dialog is open). */
  readonly pending: boolean;
  /** The sentence the helper's tray shows: what is missing and what to do; '' when all is seen. */
  readonly problem: string;
}

interface PointerBase {
  /** The helper's time (ms of system uptime); `helper.pageTime(t)` puts it on the page's clock. */
  readonly t: number;
  readonly x: number;
  readonly y: number;
  /** The page's `performance.now()` when the message arrived. */
  readonly receivedAt: number;
  /** The display under the point in the display list in force, or null in a gap. */
  readonly display: Display | null;
}

/** A pointer event, in the helper's global space. */
export type PointerMessage =
  | (PointerBase & { readonly type: 'move' })
  | (PointerBase & { readonly type: 'down' | 'up'; readonly button: number });

export type HelperState = 'idle' | 'searching' | 'connected' | 'tracking' | 'unavailable' | 'closed';

/** Why no helper was reached: the site is blocked by the browser's permission,
 *  the helper refused the page, nothing answered (absent: the browser let the
 *  attempts through; unconfirmed: an attempt was held while the browser may
 *  have been asking, or it may have blocked them), the helper speaks another
 *  protocol, or the page itself forbids it (csp: its Content-Security-Policy;
 *  frame: a frame not given the permission; insecure: not a secure context). */
export type UnavailableKind = 'blocked' | 'refused' | 'absent' | 'unconfirmed' | 'wrong-protocol' | 'csp' | 'frame' |
  'insecure';

export type StateKind = 'waiting' | 'suspended' | 'hidden' | 'searching' | 'asking' | 'connected' | 'tracking' | UnavailableKind |
  'closed';

/** The browser's loopback permission, or null where the browser has none. */
export type LoopbackPermission = 'granted' | 'prompt' | 'denied' | null;

/** What one port said during a search that found no helper. */
export interface PortFinding {
  readonly port: number;
  /** refused: something answered but would not open the connection (the helper
   *  refusing this page's origin, or another user's helper); absent: nothing
   *  answered; other: a program that is not the helper; protocol: the helper,
   *  speaking another protocol; failed: not looked into (the site is blocked). */
  readonly outcome: 'refused' | 'absent' | 'other' | 'protocol' | 'failed';
  /** The port neither opened nor failed within the open time-out. */
  readonly silent?: boolean;
  /** The attempt was still pending, while the permission said prompt, when it was given up. */
  readonly held?: boolean;
  /** The browser would not create the socket at all (Firefox, where the page's own policy forbids it). */
  readonly thrown?: boolean;
  readonly protocol?: unknown;
}

interface StateBase {
  /** In words for a person: why, or what is happening; '' when connected. */
  readonly reason: string;
  readonly permission: LoopbackPermission;
}

export type StateChange = StateBase & (
  /** hidden: a hidden page that does not track; it looks for the helper again when shown. */
  | { readonly state: 'idle'; readonly kind: 'waiting' | 'suspended' | 'hidden'; readonly port: null }
  /** asking: an attempt is held past the open time-out while the browser may be asking the person. */
  | { readonly state: 'searching'; readonly kind: 'searching' | 'asking'; readonly port: null; readonly lost?: true }
  | { readonly state: 'connected'; readonly kind: 'connected'; readonly port: number;
      readonly capture: CaptureStatus | null }
  | { readonly state: 'tracking'; readonly kind: 'tracking'; readonly port: number;
      readonly capture: CaptureStatus | null;
      /** Moves and clicks will both arrive; null when the helper does not say. */
      readonly confirmed: boolean | null;
      readonly confirmation: Confirmation;
      /** See Helper.answering. */
      readonly answering: boolean | null }
  | { readonly state: 'unavailable'; readonly kind: UnavailableKind; readonly port: null;
      readonly findings: readonly PortFinding[];
      /** Ms until the next search; null while the site is blocked or the page forbids it (csp, frame):
       *  the permission's change, or retry(), starts it. */
      readonly retryIn: number | null }
  | { readonly state: 'closed'; readonly kind: 'closed'; readonly port: null }
);

/** Whether moves (positions) and presses and releases (clicks) will arrive, each
 *  on its own: false while not tracking, null when the helper does not say. */
export interface Confirmation {
  readonly positions: boolean | null;
  readonly clicks: boolean | null;
}

/** The helper's greeting on every connection, as the module read it. */
export interface Hello {
  readonly app: 'vorn-helper';
  readonly version: string;
  readonly protocol: 1;
  readonly displays: readonly Display[];
  /** Null from a helper that does not say. */
  readonly capture: CaptureStatus | null;
  readonly port: number;
}

/** Every message as it arrived, readable or not (for logs and diagnostics). */
export interface RawMessage {
  message: Record<string, unknown> | null;
  text: string;
  at: number;
}

export interface HelperEvents {
  state: StateChange;
  hello: Hello;
  displays: readonly Display[];
  capture: CaptureStatus;
  pointer: PointerMessage;
  message: RawMessage;
}

export interface ListenerOptions {
  /** Removes the listener when aborted. */
  signal?: AbortSignal;
  /** Removes the listener after its first call. */
  once?: boolean;
}

export interface HelperOptions {
  /** Ports to try, in order. Default 47821, 47822, 47823. */
  ports?: readonly number[];
  /** Default 127.0.0.1. */
  host?: string;
  /** Ms a port may neither open nor fail. Default 3000. */
  openTimeout?: number;
  /** Ms an open port may take to send its hello. Default 2000. */
  helloTimeout?: number;
  /** Ms the request that tells a refusal from silence may take. Default 2000. */
  probeTimeout?: number;
  /** Ms a search keeps its attempts while the browser may be asking the person (its permission says
   *  'prompt' on a page not on this computer), for all its ports together. Default 60000. */
  askTimeout?: number;
  /** Ms after which an attempt still pending while the permission says 'prompt' means the browser may be
   *  asking the person. Default 500. */
  heldAfter?: number;
  /** Ms a connection must last before the waits between searches start over. Default 5000. */
  stableAfter?: number;
  /** Wait between searches that find nothing: first, first × factor, … up to max (ms), each spread by
   *  ± jitter × the wait (default 0.2). */
  retry?: { first?: number; factor?: number; max?: number; jitter?: number };
  /** Ms a hello may arrive later than the clock estimate before the estimate starts again, once
   *  the two messages after it agree (the clocks moved apart: a suspend the page's clock ran through).
   *  Default 2000. */
  clockJump?: number;
  /** While tracking, ms of silence after which the helper is asked whether it still answers. Default 2000. */
  pingAfter?: number;
  /** Ms an answer may take before `answering` turns false. Default 2000. */
  answerTimeout?: number;
  /** 'now' (default), 'later' (wait for start()), or 'if-allowed' (no search the browser would ask
   *  about, but one begun by start(): the first, and every one after a helper restart). */
  start?: 'now' | 'later' | 'if-allowed';
  /** Closes the connection when aborted. */
  signal?: AbortSignal;
  /** Whether pagehide and pageshow suspend and resume the connection. Default true. */
  lifecycle?: boolean;
  /** Whether the page is on this computer, where no browser asks about loopback (a port that hangs is then
   *  another program). Default: from its hostname (localhost, 127.x.x.x, [::1]); false for a page served
   *  locally that the browser counts as public. */
  local?: boolean;
  WebSocket?: typeof WebSocket;
  fetch?: typeof fetch;
  permissions?: Pick<Permissions, 'query'> | null;
  page?: Pick<Window, 'addEventListener' | 'removeEventListener'> & { location?: { hostname: string };
    document?: Pick<Document, 'addEventListener' | 'removeEventListener' | 'visibilityState'>;
    isSecureContext?: boolean; top?: unknown } | null;
  /** The origin's tabs take turns to search through Web Locks; null: every tab searches. */
  locks?: Pick<LockManager, 'request'> | null;
  /** Tells the tabs waiting for their turn what the searching one found. */
  BroadcastChannel?: typeof BroadcastChannel | null;
  /** Where the module remembers across reloads that the browser blocked the site (localStorage). */
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  /** 0 ≤ r < 1, for spreading the waits. */
  random?: () => number;
  now?: () => number;
  setTimeout?: (callback: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

export interface Helper {
  readonly state: HelperState;
  readonly kind: StateKind;
  readonly reason: string;
  readonly port: number | null;
  /** The helper's version from its hello, or null before the first one. */
  readonly version: string | null;
  /** The latest display list (frozen). */
  readonly displays: readonly Display[];
  /** What the helper can see, or null before a hello that says. */
  readonly capture: CaptureStatus | null;
  /** Whether tracking is on: the page asked to track (track()) or a hold (a recording) wants it; asked again
   *  after every reconnect. */
  readonly tracking: boolean;
  /** The hello of the connection in force; null while not connected. */
  readonly hello: Hello | null;
  /** Tracking, and the helper sees positions and clicks; null when it does not say. */
  readonly confirmed: boolean | null;
  /** Positions and clicks, each confirmed on its own (clicks only while positions are: a press comes with its
   *  position). */
  readonly confirmation: Confirmation;
  /** Page time minus helper time in ms, or null before the first sample. */
  readonly offset: number | null;
  /** While tracking, whether the helper answered when asked (it is asked after `pingAfter` of silence): false
   *  once a question went unanswered for `answerTimeout`; null when not connected or from a helper that does not
   *  answer pings (an older one). */
  readonly answering: boolean | null;
  /** The page time of the question that went unanswered, while `answering` is false; else null. */
  readonly unansweredSince: number | null;
  /** The page's clock the helper uses (its `now` option, or performance.now). */
  readonly now: () => number;
  /** The browser's loopback permission as its Permissions API tells it. */
  readonly permission: LoopbackPermission;

  on<K extends keyof HelperEvents>(type: K, listener: (value: HelperEvents[K]) => void,
    options?: ListenerOptions): () => void;
  once<K extends keyof HelperEvents>(type: K, listener: (value: HelperEvents[K]) => void,
    options?: { signal?: AbortSignal }): () => void;
  off<K extends keyof HelperEvents>(type: K, listener: (value: HelperEvents[K]) => void): void;
  /** The hello of the connection in force, or of the next one; rejects on close(), on abort, where no search
   *  runs (blocked, csp, frame: an Error with `kind`) and after `timeout` ms (a DOMException 'TimeoutError').
   *  Calls without a signal or a time-out share one promise. */
  connected(options?: { signal?: AbortSignal; timeout?: number }): Promise<Hello>;
  /** Starts or stops the page's own wish for the pointer stream; while a hold (holdTracking(), as record() takes)
   *  wants it, the stream goes on. Returns whether the state reached the helper now. */
  track(on: boolean): boolean;
  /** Holds tracking on for one part of the page, beside track()'s wish; returns the release (which lets go once).
   *  Tracking stops when the page's wish and every hold have let go; so does `signal` aborting. */
  holdTracking(options?: { signal?: AbortSignal }): () => void;
  /** The helper time `t` on the page's `performance.now()` clock; NaN before the first sample. With `receivedAt`
   *  (a pointer event's), on the final estimate of the period it arrived in, never later than that arrival. */
  pageTime(t: number, receivedAt?: number): number;
  /** Starts the search (of a helper made with start: 'later'); call it from a user gesture. */
  start(): void;
  /** Searches now instead of at the next scheduled search. */
  retry(): void;
  /** Lets go of the connection, keeping the wish to track and the clock. */
  suspend(): void;
  /** Takes the connection up again, waiting for its turn among the origin's tabs. */
  resume(): void;
  close(): void;
}

/** Throws a TypeError where no WebSocket exists and none is passed. */
export declare function connectHelper(options?: HelperOptions): Helper;

/** The wait before search number `attempt` (0-based) after failed searches. */
export declare function retryDelay(attempt: number,
  retry?: { first: number; factor: number; max: number; jitter?: number }, random?: (() => number) | null): number;

/** The smallest arrival − t of every message; a hello more than `jump` ms off the estimate, with the messages
 *  after it to `agree` samples in all (default 3), starts it again; a sample far below it alone moves nothing. */
export declare class OffsetEstimate {
  constructor(options?: { jump?: number; agree?: number });
  /** 'impossible': it would have arrived before it was stamped (far below the estimate); 'held': it may begin a
   *  new period once `agree` samples bear it out. */
  add(t: number, at: number): 'taken' | 'held' | 'impossible';
  addHello(t: number, at: number): 'taken' | 'held' | 'impossible';
  /** The final offset of the period in force at page time `at` (each start again begins one). */
  offsetAt(at: number): number | null;
  /** How many times a hello started the estimate again. */
  readonly restarts: number;
  readonly offset: number | null;
  pageTime(t: number): number;
}

export declare function unavailableReason(findings: readonly PortFinding[], ports: readonly number[],
  context?: { permission?: LoopbackPermission; asked?: boolean; deniedBefore?: boolean; policy?: boolean;
    frame?: boolean; insecure?: boolean; host?: string }):
  { kind: UnavailableKind; reason: string };

export declare function isLocalHost(hostname: string): boolean;
export declare function readDisplay(value: unknown): Display | null;
/** An entry equal to one of `previous` is returned as that same object. */
export declare function readDisplays(value: unknown, previous?: readonly Display[]): readonly Display[];
export declare function readCapture(value: unknown): CaptureStatus | null;

export interface Point {
  readonly x: number;
  readonly y: number;
}

/** The display whose frame [x, x + width) × [y, y + height) holds the point, or null. */
export declare function displayAt(displays: readonly Display[], point: Point): Display | null;

/** A video's size in pixels: a `<video>` element (its videoWidth and videoHeight), or an explicit size. */
export type VideoSize = { readonly width: number; readonly height: number } |
  { readonly videoWidth: number; readonly videoHeight: number };

/** The point in a recording of `display` (or of any frame in global points): its own pixels, or those
 *  of the video. Throws a RangeError for a video without a frame yet (videoWidth 0). */
export declare function pointInVideo(
  display: Pick<Display, 'x' | 'y' | 'width' | 'height' | 'pixelWidth' | 'pixelHeight'>, point: Point,
  video?: VideoSize): { x: number; y: number; inside: boolean };

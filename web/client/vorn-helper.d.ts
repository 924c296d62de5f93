// Types of vorn-helper.js: the page's side of the Vorn Helper protocol, version 1.

export declare const DEFAULT_PORTS: readonly number[];
export declare const PROTOCOL: 1;

/** One attached display, in the helper's global space (points, y downward). */
export interface Display {
  id: number;
  x: number;
  y: number;
  width: number;
  height: number;
  pixelWidth: number;
  pixelHeight: number;
  scale: number;
  main: boolean;
}

/** A pointer event. `t` is the helper's time (ms of system uptime); put it on
 *  the page's clock with `helper.pageTime(t)`. `receivedAt` is the page's
 *  `performance.now()` when the message arrived. */
export type PointerMessage =
  | { type: 'move'; t: number; x: number; y: number; receivedAt: number }
  | { type: 'down' | 'up'; t: number; x: number; y: number; button: number; receivedAt: number };

export type HelperState = 'searching' | 'connected' | 'tracking' | 'unavailable';

/** What one port said during a search that found no helper. */
export interface PortFinding {
  port: number;
  /** refused: something answered but would not open the connection (the helper
   *  refusing this page's origin, or another user's helper); absent: nothing
   *  answered; other: a program that is not the helper; protocol: the helper,
   *  speaking another protocol. */
  outcome: 'refused' | 'absent' | 'other' | 'protocol';
  protocol?: unknown;
}

export interface StateChange {
  state: HelperState;
  /** Why the helper is unavailable (or was lost), in words for a person; '' otherwise. */
  reason: string;
  /** The port of the connection, when connected or tracking. */
  port: number | null;
  /** After a search that found no helper: what each port said, and when the next search starts. */
  findings?: PortFinding[];
  retryIn?: number;
  /** Searching again because the connection ended. */
  lost?: boolean;
}

export interface Hello {
  app: 'vorn-helper';
  version: string;
  protocol: 1;
  displays: Display[];
  port: number;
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
  displays: Display[];
  pointer: PointerMessage;
  message: RawMessage;
}

export interface HelperOptions {
  /** Ports to try, in order. Default 47821, 47822, 47823. */
  ports?: number[];
  host?: string;
  openTimeout?: number;
  helloTimeout?: number;
  probeTimeout?: number;
  /** Wait between searches that find nothing: first, first × factor, … up to max (ms). */
  retry?: { first?: number; factor?: number; max?: number };
  /** How many ms of messages the clock offset is estimated from. Default 30000. */
  offsetWindow?: number;
  WebSocket?: typeof WebSocket;
  fetch?: typeof fetch;
  now?: () => number;
  setTimeout?: (callback: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

export interface Helper {
  readonly state: HelperState;
  readonly reason: string;
  readonly port: number | null;
  /** The helper's version from its hello, or null before the first one. */
  readonly version: string | null;
  /** The latest display list. */
  readonly displays: Display[];
  /** Whether the page asked to track; asked again after every reconnect. */
  readonly tracking: boolean;
  /** Page time minus helper time in ms, or null before the first pointer event. */
  readonly offset: number | null;

  on<K extends keyof HelperEvents>(type: K, listener: (value: HelperEvents[K]) => void): () => void;
  off<K extends keyof HelperEvents>(type: K, listener: (value: HelperEvents[K]) => void): void;
  /** Starts or stops the pointer stream. Returns whether it reached the helper now. */
  track(on: boolean): boolean;
  /** The helper time `t` on the page's `performance.now()` clock; NaN before the first pointer event. */
  pageTime(t: number): number;
  /** Searches now instead of at the next scheduled search. */
  retry(): void;
  close(): void;
}

export declare function connectHelper(options?: HelperOptions): Helper;

/** The wait before search number `attempt` (0-based) after failed searches. */
export declare function retryDelay(attempt: number, retry?: { first: number; factor: number; max: number }): number;

/** The smallest arrival − t over a sliding window of arrivals. */
export declare class OffsetEstimate {
  constructor(windowMs?: number);
  add(t: number, at: number): void;
  readonly offset: number | null;
  pageTime(t: number): number;
}

export declare function unavailableReason(findings: PortFinding[], ports: number[]): string;

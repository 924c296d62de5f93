// Types of testing.js: a stand-in for Vorn Helper in a web app's own tests.
import type { CaptureStatus, Display, Helper, HelperOptions, LoopbackPermission } from './vorn-helper.js';

export declare const FAKE_DISPLAYS: readonly Display[];
export declare const SEEN: CaptureStatus;

export interface FakeHelperOptions {
  running?: boolean;
  displays?: readonly Display[];
  capture?: CaptureStatus | null;
  /** What answers on the port: the helper, a refusal of this page, another program, or another protocol. */
  answer?: 'hello' | 'refuse' | 'other' | number;
  /** At 'prompt' an attempt is held until respond() where something listens, as Chromium does; it fails at once where nothing listens or after a block. */
  permission?: LoopbackPermission;
  version?: string;
  uptime?: number;
  /** Whether it answers pings (default true; false plays an older helper). */
  ping?: boolean;
  now?: () => number;
  setTimeout?: (callback: () => void, ms: number) => unknown;
  clearTimeout?: (handle: unknown) => void;
}

export interface FakeHelper {
  running: boolean;
  displays: readonly Display[];
  capture: CaptureStatus | null;
  /** The helper's clock now. */
  readonly t: number;
  /** Its clock at the page's time 0: lower it to play a suspend the page's clock ran through. */
  uptime: number;
  /** A helper that froze with its sockets open: it sends nothing, and answers no ping. */
  frozen: boolean;
  readonly permission: LoopbackPermission;
  connect(options?: HelperOptions): Helper;
  options(): HelperOptions;
  quit(): Promise<void>;
  start(): void;
  setDisplays(displays: readonly Display[]): Promise<void>;
  setCapture(capture: Partial<CaptureStatus>): Promise<void>;
  move(x: number, y: number): Promise<void>;
  down(button?: number, x?: number, y?: number): Promise<void>;
  up(button?: number, x?: number, y?: number): Promise<void>;
  click(button?: number, x?: number, y?: number): Promise<void>;
}

/** A fake made with a browser permission: the person's answer and the site's settings can be played. */
export interface FakeHelperWithPermission extends FakeHelper {
  respond(state: 'granted' | 'denied'): Promise<void>;
  setPermission(state: 'granted' | 'prompt' | 'denied'): Promise<void>;
}

export declare function fakeHelper(options: FakeHelperOptions & { permission: 'granted' | 'prompt' | 'denied' }):
  FakeHelperWithPermission;
export declare function fakeHelper(options?: FakeHelperOptions): FakeHelper;

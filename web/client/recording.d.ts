// Types of recording.js: one recording's pointer events on the page's clock.
import type { Helper } from './vorn-helper.js';

/** A position at a time: ms from the recording's start on the page's clock; `display` is an id (or null) in the
 *  display list in force when it came, `layouts[layout]`. */
export interface RecordedPoint {
  time: number;
  x: number;
  y: number;
  display: number | null;
  layout: number;
}

/** The release of a press: as it came, or made up where it could not come: `lost` (the connection
 *  ended, or the page put it aside), `unseen` (the helper's capture status stopped confirming clicks), `stopped`
 *  (the recording stopped first) or `missed` (the same button was pressed again). */
export interface RecordedRelease extends RecordedPoint {
  lost?: true;
  unseen?: true;
  stopped?: true;
  missed?: true;
}

export interface RecordedClick {
  button: number;
  /** Null for a release whose press came before the recording (or before the connection). */
  down: RecordedPoint | null;
  up: RecordedRelease;
}

/** A time the recording could not see everything. */
export interface RecordingGap {
  from: number;
  to: number;
  /** Moves were not seen. */
  positions: boolean;
  /** Presses and releases were not seen. */
  clicks: boolean;
  /** 'disconnected', 'suspended' (the page put its connection aside), 'not answering' (connected, and the helper
   *  did not answer when asked, from the question on), or the helper's own sentence (its capture status'
   *  problem). */
  reason: string;
}

/** Plain data, ready for JSON. */
export interface RecordingResult {
  /** The recording's zero on the page's performance.now() clock. */
  start: number;
  duration: number;
  /** The display list in force at the stop. */
  displays: import('./vorn-helper.js').Display[];
  /** Every display list the recording saw, from its time on (ms from the start); a point's `layout` indexes it. */
  layouts: { time: number; displays: import('./vorn-helper.js').Display[] }[];
  moves: RecordedPoint[];
  clicks: RecordedClick[];
  gaps: RecordingGap[];
}

export interface Recording {
  readonly stopped: boolean;
  /** The recording's zero: a MediaRecorder's start event time, or its first frame's captureTime. After stop() it
   *  changes nothing; throws a TypeError for a time that is not a finite number. */
  setStart(time: number): void;
  /** Stops gathering (also when the signal aborts); returns the same result every time. */
  stop(): RecordingResult;
}

/** `now`: the page's clock, by default the helper's own (its `now` option). */
export declare function record(helper: Helper, options?: { start?: number; signal?: AbortSignal;
  now?: () => number }): Recording;

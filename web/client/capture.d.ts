// Types of capture.js: which of the helper's displays a screen capture shows.
import type { Display, Point, VideoSize } from './vorn-helper.js';

/** A part of the helper's global space (points) and its size in pixels. */
export type Frame = Pick<Display, 'x' | 'y' | 'width' | 'height' | 'pixelWidth' | 'pixelHeight'>;

/** What a capture's frames show.
 *  display: one display; desktop: every display at once (`frame` is their union, gaps included);
 *  ambiguous: several fit (two displays of one aspect ratio, as a capture may be scaled to any size): ask the person which screen they shared and
 *  match again with `{display: id}`; window: a window or a tab, whose place is not known;
 *  unknown: no display fits the frame size. */
export interface CaptureMatch {
  readonly kind: 'display' | 'desktop' | 'ambiguous' | 'window' | 'unknown';
  /** The displays shown (display, desktop) or the candidates (ambiguous). */
  readonly displays: readonly Display[];
  /** The global frame the capture shows; null unless display or desktop. */
  readonly frame: Frame | null;
  /** The frames' size when matched. */
  readonly size: { readonly width?: number; readonly height?: number };
  /** Why it could not be placed, in words for a person; '' when it could. */
  readonly reason: string;
}

/** A track's getSettings(): without `displaySurface` the frames may show a window, so only a display's exact size
 *  is taken. */
export interface CaptureSettings {
  displaySurface?: string;
  width?: number;
  height?: number;
}

export declare function unionOf(displays: readonly Display[]): Frame | null;
export declare function matchCapture(settings: CaptureSettings, displays: readonly Display[],
  options?: { display?: number }): CaptureMatch;
export declare function matchTrack(track: { getSettings(): CaptureSettings }, displays: readonly Display[],
  options?: { display?: number }): CaptureMatch;
/** The same capture (the same display by id, or the whole desktop) in another display list, such as a recording's
 *  earlier one (`result.layouts`), with `size` the frames' size then (the frame then at the frames' scale now);
 *  kind 'unknown' where that display was not in it. */
export declare function matchIn(match: CaptureMatch, displays: readonly Display[]): CaptureMatch;
/** A point of one display list (`display`: the id it lay on then) on the same display in another list, wherever
 *  that display is there: for drawing an earlier moment's points on a later frame. Null on no display or on one
 *  not in `to`. */
export declare function pointInLayout(point: Point & { display: number | null }, from: readonly Display[],
  to: readonly Display[]): Point | null;
/** Two frames of the capture (as ImageData), the first taken while the pointer rested at `before`, the second
 *  at `after` (global points, from the helper's moves). */
export interface PointerFrames {
  before: Point;
  after: Point;
  first: { width: number; height: number; data: ArrayLike<number> };
  second: { width: number; height: number; data: ArrayLike<number> };
}
/** The frames' content, where the app asks: of an ambiguous match, the one candidate whose frames show the pointer
 *  leave `before` and reach `after`; else the match as it was. */
export declare function matchByPointer(match: CaptureMatch, frames: PointerFrames): CaptureMatch;
/** Null when the capture's place is not known. */
export declare function pointInCapture(match: CaptureMatch, point: Point, video?: VideoSize):
  { x: number; y: number; inside: boolean } | null;

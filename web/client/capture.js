// Which of the helper's displays a screen capture shows, and where a global
// point lies in its frames. A browser tells a page what kind of surface a
// getDisplayMedia track shows and the size of its frames, rarely which screen,
// so the displays are told apart by their pixel sizes: the one display of that
// size, or the whole desktop (every display at once, as X11's "Entire screen"
// is) by the size of their union. A capture may be scaled to any size the
// recorder asked for, so a size fits every display of its aspect ratio; what
// that cannot tell apart is said, never guessed: two displays of one aspect
// ratio need the person to say which they shared.
import { pointInVideo } from './displays.js';

// The frame, in global points, of several displays shown as one picture.
export function unionOf(displays) {
  if (!displays.length) return null;
  // One pass, no spread: a list of any length is read in linear time.
  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity, scale = 0;
  for (const d of displays) {
    left = Math.min(left, d.x);
    top = Math.min(top, d.y);
    right = Math.max(right, d.x + d.width);
    bottom = Math.max(bottom, d.y + d.height);
    // One picture has one scale: displays of different scales show at the largest.
    scale = Math.max(scale, d.scale);
  }
  return { x: left, y: top, width: right - left, height: bottom - top,
    pixelWidth: Math.round((right - left) * scale), pixelHeight: Math.round((bottom - top) * scale) };
}

// A frame of `width` × `height` shows `pixelWidth` × `pixelHeight` pixels as
// they are, or scaled down or up with their aspect kept (a capture asked for
// at another size); rounding costs at most a pixel each way.
function fits({ pixelWidth, pixelHeight }, width, height) {
  if (width === pixelWidth && height === pixelHeight) return 'exact';
  const scaledHeight = (pixelHeight * width) / pixelWidth;
  return Math.abs(scaledHeight - height) <= 1 ? 'scaled' : null;
}

const matched = (kind, shown, frame, size, reason) =>
  Object.freeze({ kind, displays: Object.freeze(shown), frame: frame && Object.freeze(frame), size, reason });

const frameOf = ({ x, y, width, height, pixelWidth, pixelHeight }) => ({ x, y, width, height, pixelWidth, pixelHeight });

// What a capture's frames show, from its settings (a track's getSettings():
// `displaySurface`, `width`, `height`) and the helper's display list. Every
// sign is used before giving up: the surface (a window or a tab has no place
// on the desktop; without a surface at all, a frame may be a window scaled to
// any size, so only a display's exact size is taken), the size, and, with
// `display` (an id), the display the person said they shared. The id a
// browser gives its source is no sign: Chromium's on X11 names the RandR
// monitor's name atom, the helper's the monitor's output, and where they
// happen to be equal numbers they would name the wrong display. Returns
//   {kind, displays, frame, size, reason}
// kind:  'display'   one display: `displays` holds it
//        'desktop'   every display at once: `displays` holds them all, `frame`
//                    is their union (gaps between them included)
//        'ambiguous' several displays (or a display and the desktop) fit:
//                    `displays` holds the candidates; ask the person which
//                    they shared and match again with {display: id}
//        'window'    a window or a browser tab: where it lies on the desktop
//                    is not known, so no point can be placed in it
//        'unknown'   no display fits the frame's size (the display list
//                    changed, the capture is of another machine's screen, or
//                    of a window the browser did not say was one)
// frame: the part of the global space the frames show, with its pixel size,
//        or null; size: the frames' own size.
export function matchCapture(settings, displays, { display } = {}) {
  const { displaySurface, width, height } = settings ?? {};
  const size = { width, height };
  const result = (kind, shown, frame, reason) => matched(kind, shown, frame, size, reason);
  if (displaySurface === 'window' || displaySurface === 'browser')
    return result('window', [], null, 'This capture shows a window or a tab, whose place on the desktop is not ' +
      'known: share a whole screen so that clicks can be placed on it.');
  if (!(width > 0 && height > 0))
    return result('unknown', [], null, 'The capture has no frame size yet.');
  const list = [...(displays ?? [])];
  // A browser that does not say the surface may show a window, at any size.
  const surfaceKnown = displaySurface === 'monitor';
  const fitting = (frame) => {
    const fit = fits(frame, width, height);
    return surfaceKnown ? fit : fit === 'exact' && fit;
  };
  if (display !== undefined) {
    const chosen = list.find((d) => d.id === display);
    if (chosen && fitting(chosen)) return result('display', [chosen], frameOf(chosen), '');
  }
  // The frame's size against each display's, and against the union of all.
  const union = list.length > 1 ? unionOf(list) : null;
  const candidates = [...list.map((d) => ({ shown: [d], frame: frameOf(d), fit: fitting(d) })),
    ...(union ? [{ shown: list, frame: union, fit: fitting(union), desktop: true }] : [])]
    .filter((c) => c.fit);
  if (candidates.length === 1) {
    const [only] = candidates;
    return result(only.desktop ? 'desktop' : 'display', only.shown, only.frame, '');
  }
  if (!candidates.length)
    return result('unknown', [], null, `No display is ${width} × ${height} pixels, nor are all of them ` +
      'together' + (surfaceKnown ? ', at any scale: the capture may show a screen the helper does not report.'
        : ': the capture may show a window, as the browser does not say it shows a screen.'));
  const shown = [...new Set(candidates.flatMap((c) => c.shown))];
  return result('ambiguous', shown, null, `${candidates.length} choices fit a capture of ${width} × ${height} ` +
    `pixels (${candidates.map((c) => (c.desktop ? 'all displays' : `display ${c.shown[0].id}`)).join(', ')}): ` +
    'ask which screen was shared.');
}

// The same capture (the same display, by id, or the whole desktop) in another
// display list: where its frames lay before a display moved, for events that
// came then, with the size its frames had then. A capture keeps its scale
// when what it shows changes size (a whole desktop a display was added to
// grows), so the frames then were the frame then at the scale of the frames
// now. 'unknown' where that display was not in the list.
export function matchIn(match, displays) {
  const list = [...(displays ?? [])];
  const result = (kind, shown, frame) => matched(kind, shown, frame, sizeThen(match, frame), '');
  if (match.kind === 'desktop' && list.length)
    return result(list.length > 1 ? 'desktop' : 'display', list, list.length > 1 ? unionOf(list) : frameOf(list[0]));
  if (match.kind === 'display') {
    const same = list.find((d) => d.id === match.displays[0].id);
    if (same) return result('display', [same], frameOf(same));
    return matched('unknown', [], null, match.size, `Display ${match.displays[0].id} was not attached then.`);
  }
  return match;
}

// The frames' size while they showed `frame`, at the scale they have now.
function sizeThen(match, frame) {
  const { size } = match;
  if (!match.frame || !(size?.width > 0 && size?.height > 0)) return size;
  const scale = size.width / match.frame.pixelWidth;
  return { width: Math.round(frame.pixelWidth * scale), height: Math.round(frame.pixelHeight * scale) };
}

// A global point of one display list (with `display`, the id of the display
// it lay on then) where it lies in another: on the same display, wherever that
// display is now, so that points of an earlier moment are drawn on a later
// frame where they were made. Null for a point on no display, or on one that
// is not in the other list.
export function pointInLayout(point, from, to) {
  const then = (from ?? []).find((d) => d.id === point?.display);
  const now = then && (to ?? []).find((d) => d.id === then.id);
  if (!now) return null;
  return { x: now.x + ((point.x - then.x) * now.width) / then.width,
    y: now.y + ((point.y - then.y) * now.height) / then.height };
}

// The same for a getDisplayMedia video track.
export function matchTrack(track, displays, options) {
  return matchCapture(track.getSettings(), displays, options);
}

// Where a global point lies in the frames of a matched capture: {x, y, inside},
// in the frames' pixels (`size`, or the frames' size when it was matched).
// Null where the capture's place is not known.
export function pointInCapture(match, point, size = match.size) {
  if (!match?.frame) return null;
  return pointInVideo(match.frame, point, size);
}

// The frames' content, where the app asks: which of an ambiguous match's
// candidates the frames show, told by the pointer. `first` and `second` are two
// frames of the capture (ImageData: {width, height, data} in RGBA), taken
// while the helper reported the pointer resting at the global point `before`,
// then at `after`. A capture that draws the pointer changes where it left and
// where it came to, in the frames of the screen that was shared; a point on
// another display lies outside that display's frames. Returns the match of the
// one candidate whose frames changed at both places, else the match as it was
// (a capture that hides the pointer, a pointer that did not move far, or one
// that moved on a screen not shared says nothing).
export function matchByPointer(match, { before, after, first, second }) {
  if (match.kind !== 'ambiguous' || !first || !second || first.width !== second.width ||
      first.height !== second.height)
    return match;
  const size = { width: first.width, height: first.height };
  const displays = [...match.displays];
  const union = displays.length > 1 ? unionOf(displays) : null;
  const candidates = [...displays.map((d) => ({ kind: 'display', shown: [d], frame: frameOf(d) })),
    ...(union && fits(union, size.width, size.height) ? [{ kind: 'desktop', shown: displays, frame: union }] : [])];
  const confirmed = candidates.filter(({ frame }) => {
    const scale = size.width / frame.pixelWidth;
    const from = pointInVideo(frame, before, size);
    const to = pointInVideo(frame, after, size);
    // A pointer image lies around its hot spot (an arrow runs right and down
    // from it, X11's own cross is centred on it), some 16 to 32 device
    // pixels: two boxes that do not overlap, each changed.
    const reach = Math.max(2, Math.round(32 * scale));
    const apart = Math.abs(from.x - to.x) > 1.5 * reach || Math.abs(from.y - to.y) > 1.5 * reach;
    return from.inside && to.inside && apart && changedAround(first, second, from, reach) &&
      changedAround(first, second, to, reach);
  });
  if (confirmed.length !== 1) return match;
  const [{ kind, shown, frame }] = confirmed;
  return matched(kind, shown, frame, match.size, '');
}

// Whether enough pixels of the box around `at` (more of it right and down)
// differ between the frames to be a pointer's image, not noise.
function changedAround(first, second, at, reach) {
  const left = Math.max(0, Math.floor(at.x - reach / 2));
  const top = Math.max(0, Math.floor(at.y - reach / 2));
  const right = Math.min(first.width, Math.ceil(at.x + reach));
  const bottom = Math.min(first.height, Math.ceil(at.y + reach));
  let changed = 0;
  for (let y = top; y < bottom; y += 1) {
    for (let x = left; x < right; x += 1) {
      const i = (y * first.width + x) * 4;
      const difference = Math.abs(first.data[i] - second.data[i]) + Math.abs(first.data[i + 1] - second.data[i + 1]) +
        Math.abs(first.data[i + 2] - second.data[i + 2]);
      if (difference > 96) changed += 1;
    }
  }
  return changed >= Math.max(2, ((right - left) * (bottom - top)) / 40);
}

// The helper's display lists as a page reads them, and where a global point
// lies on a display and in a recording of it.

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

// The most displays a list is read to: far more than any desktop has, few
// enough that a peer's list costs the page nothing.
export const MAX_DISPLAYS = 64;

// The valid entries of a display list, as a frozen array of frozen copies,
// one per id (the first) and at most MAX_DISPLAYS. An entry equal to one of
// `previous` is that same object, so a page that holds on to a display (the
// one it records) still finds it after an update.
export function readDisplays(value, previous = []) {
  if (!Array.isArray(value)) return Object.freeze([]);
  const before = new Map(previous.map((d) => [d.id, d]));
  const read = new Map();
  for (const entry of value) {
    if (read.size >= MAX_DISPLAYS) break;
    const d = readDisplay(entry);
    if (!d || read.has(d.id)) continue;
    const same = before.get(d.id);
    read.set(d.id, same && sameDisplay(same, d) ? same : d);
  }
  return Object.freeze([...read.values()]);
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

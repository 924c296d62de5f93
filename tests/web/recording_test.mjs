// What every recording needs from the module: which displays a screen capture
// shows and where points lie in its frames, one recording's events on the
// page's clock, and the fake helper an app tests its own code against (used
// here, as an app would, on a fake clock).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchByPointer, matchCapture, matchIn, matchTrack, pointInCapture, pointInLayout, record } from '../../web/client/vorn-helper.js';
import { fakeHelper, FAKE_DISPLAYS } from '../../web/client/testing.js';
import { FakeClock } from './fake_clock.mjs';

const display = (id, x, y, width, height, extra = {}) =>
  ({ id, x, y, width, height, pixelWidth: width, pixelHeight: height, scale: 1, main: x === 0 && y === 0, ...extra });
const MAIN = display(1, 0, 0, 1920, 1080);
const LEFT = display(2, -1920, 0, 1920, 1080);
const SMALL = display(3, 1920, 0, 1280, 1024);
const HALF = display(4, 0, 1080, 960, 540);
const HIDPI = display(5, 0, 0, 1440, 900, { pixelWidth: 2880, pixelHeight: 1800, scale: 2 });
const LARGE = display(6, 1920, 0, 2560, 1440);
const monitor = (width, height) => ({ displaySurface: 'monitor', width, height });

test('which displays a capture shows, from its surface and frame size', () => {
  const cases = [
    // name, settings, displays, options, kind, the displays shown (ids), frame [x, y, width, height]
    ['the one display of that size', monitor(1280, 1024), [MAIN, SMALL], {}, 'display', [3], [1920, 0, 1280, 1024]],
    ['the whole desktop of two displays', monitor(3840, 1080), [MAIN, LEFT], {}, 'desktop', [1, 2],
      [-1920, 0, 3840, 1080]],
    ['the whole desktop, gaps included', monitor(3200, 1080), [MAIN, SMALL], {}, 'desktop', [1, 3],
      [0, 0, 3200, 1080]],
    ['two displays of one size: cannot be told apart', monitor(1920, 1080), [MAIN, LEFT], {}, 'ambiguous', [1, 2],
      null],
    ['two of one size, the person said which', monitor(1920, 1080), [MAIN, LEFT], { display: 2 }, 'display', [2],
      [-1920, 0, 1920, 1080]],
    ['a chosen display that does not fit is not taken', monitor(1920, 1080), [MAIN, LEFT, SMALL], { display: 3 },
      'ambiguous', [1, 2], null],
    ['a capture scaled down, aspect kept', monitor(640, 512), [MAIN, SMALL], {}, 'display', [3], [1920, 0, 1280, 1024]],
    ['the desktop scaled down', monitor(1920, 540), [MAIN, LEFT], {}, 'desktop', [1, 2], [-1920, 0, 3840, 1080]],
    // A capture may be scaled to any size the recorder asked for: a size fits every display of its aspect.
    ['an exact size and a scaled one: either', monitor(960, 540), [MAIN, HALF], {}, 'ambiguous', [1, 4], null],
    ['a laptop beside a larger screen of its aspect, at the recorder’s size', monitor(1920, 1080), [MAIN, LARGE], {},
      'ambiguous', [1, 6], null],
    ['the larger screen at its own size fits the laptop scaled up', monitor(2560, 1440), [MAIN, LARGE], {},
      'ambiguous', [1, 6], null],
    ['the person said which of the two', monitor(1920, 1080), [MAIN, LARGE], { display: 6 }, 'display', [6],
      [1920, 0, 2560, 1440]],
    ['the browser’s own id for its source is no sign', { ...monitor(1920, 1080), deviceId: 'screen:6:0' },
      [MAIN, LARGE], {}, 'ambiguous', [1, 6], null],
    // A browser that does not say the surface may show a window scaled to any size.
    ['no surface: a window of a display’s aspect is no display', { width: 960, height: 540 }, [MAIN], {}, 'unknown',
      [], null],
    ['no surface: a display’s own size', { width: 1280, height: 1024 }, [MAIN, SMALL], {}, 'display', [3],
      [1920, 0, 1280, 1024]],
    ['a scaled display, in its device pixels', monitor(2880, 1800), [HIDPI], {}, 'display', [5], [0, 0, 1440, 900]],
    ['one display: its whole desktop is that display', monitor(1920, 1080), [MAIN], {}, 'display', [1],
      [0, 0, 1920, 1080]],
    ['no display of that size', monitor(800, 600), [MAIN, LEFT], {}, 'unknown', [], null],
    ['a window', { displaySurface: 'window', width: 800, height: 600 }, [MAIN], {}, 'window', [], null],
    ['a browser tab', { displaySurface: 'browser', width: 1920, height: 1080 }, [MAIN], {}, 'window', [], null],
    ['no frame yet', { displaySurface: 'monitor' }, [MAIN], {}, 'unknown', [], null],
  ];
  for (const [name, settings, displays, options, kind, shown, frame] of cases) {
    const match = matchCapture(settings, displays, options);
    assert.equal(match.kind, kind, name);
    assert.deepEqual(match.displays.map((d) => d.id).sort(), shown, name);
    assert.deepEqual(match.frame && ['x', 'y', 'width', 'height'].map((k) => match.frame[k]), frame, name);
    assert.equal(Boolean(match.reason), !['display', 'desktop'].includes(kind), `${name}: a reason when not placed`);
  }
  assert.match(matchCapture(monitor(1920, 1080), [MAIN, LEFT]).reason, /ask which screen was shared/);
  const track = { getSettings: () => monitor(3840, 1080) };
  assert.equal(matchTrack(track, [MAIN, LEFT]).kind, 'desktop', 'from a track');
});

test('points in a matched capture’s frames', () => {
  const cases = [
    // name, settings, displays, point, expected
    ['the desktop: the left display’s corner is the frame’s', monitor(3840, 1080), [MAIN, LEFT], [-1920, 0],
      { x: 0, y: 0, inside: true }],
    ['the desktop: the main display starts in the middle', monitor(3840, 1080), [MAIN, LEFT], [0, 0],
      { x: 1920, y: 0, inside: true }],
    ['the desktop scaled down to half', monitor(1920, 540), [MAIN, LEFT], [0, 540], { x: 960, y: 270, inside: true }],
    ['one display: a point on another is off its frames', monitor(1280, 1024), [MAIN, SMALL], [100, 100],
      { x: -1820, y: 100, inside: false }],
    ['a scaled display, in device pixels', monitor(2880, 1800), [HIDPI], [100.5, 50], { x: 201, y: 100, inside: true }],
  ];
  for (const [name, settings, displays, [x, y], expected] of cases)
    assert.deepEqual(pointInCapture(matchCapture(settings, displays), { x, y }), expected, name);
  assert.equal(pointInCapture(matchCapture(monitor(1920, 1080), [MAIN, LEFT]), { x: 0, y: 0 }), null,
    'ambiguous: no place');
  assert.deepEqual(pointInCapture(matchCapture(monitor(3840, 1080), [MAIN, LEFT]), { x: 0, y: 0 },
    { videoWidth: 1920, videoHeight: 540 }), { x: 960, y: 0, inside: true }, 'the recorded video’s own size');

  // The same capture in the display list of an earlier moment: the left display was on the right then.
  const before = [MAIN, { ...LEFT, x: 1920 }];
  const cases2 = [
    // name, settings, options, point, expected in the earlier list
    ['one display, moved', monitor(1920, 1080), { display: 2 }, [2020, 10], { x: 100, y: 10, inside: true }],
    ['the desktop, its union moved', monitor(3840, 1080), {}, [0, 0], { x: 0, y: 0, inside: true }],
  ];
  for (const [name, settings, options, [x, y], expected] of cases2)
    assert.deepEqual(pointInCapture(matchIn(matchCapture(settings, [MAIN, LEFT], options), before), { x, y }), expected,
      name);
  assert.equal(matchIn(matchCapture(monitor(1920, 1080), [MAIN, LEFT], { display: 2 }), [MAIN]).kind, 'unknown',
    'a display not attached then');
});

test('a whole-desktop capture across a display added: each period in its own frames, and on the last frame', () => {
  // Two 1920-wide displays, then a third added on the right: the frames grow
  // from 3840 to 5760 pixels wide (or from 1920 to 2880 where the recorder
  // asked for half), and a click made before lies where it was made.
  const two = [MAIN, display(2, 1920, 0, 1920, 1080)];
  const three = [...two, display(3, 3840, 0, 1920, 1080)];
  const cases = [
    // name, the frames' size with three displays, the size then, a click then at x = 1000 in those frames
    ['frames at the displays’ own size', [5760, 1080], { width: 3840, height: 1080 }, 1000],
    ['frames scaled to half', [2880, 540], { width: 1920, height: 540 }, 500],
  ];
  for (const [name, [width, height], sizeThen, x] of cases) {
    const match = matchCapture(monitor(width, height), three);
    assert.equal(match.kind, 'desktop', name);
    const then = matchIn(match, two);
    assert.deepEqual(then.size, sizeThen, `${name}: the frames' size then`);
    assert.deepEqual(pointInCapture(then, { x: 1000, y: 540 }), { x, y: sizeThen.height / 2, inside: true }, name);
  }
  // Drawn on the last frame, an earlier point goes where its display is now:
  // display 2 moved to the far right when display 3 came in between.
  const moved = [MAIN, display(3, 1920, 0, 1920, 1080), display(2, 3840, 0, 1920, 1080)];
  const cases2 = [
    // name, the point with its display then, the global point now (or null)
    ['on a display that stayed', { x: 1000, y: 5, display: 1 }, { x: 1000, y: 5 }],
    ['on a display that moved', { x: 2000, y: 5, display: 2 }, { x: 3920, y: 5 }],
    ['in a gap, on no display', { x: 5000, y: 5, display: null }, null],
    ['on a display unplugged since', { x: 100, y: 5, display: 9 }, null],
  ];
  for (const [name, point, now] of cases2)
    assert.deepEqual(pointInLayout(point, two, moved), now, name);
});

test('an ambiguous capture told apart by the pointer in its frames, when the app asks', () => {
  // A 320 × 180 capture of the laptop or of the larger screen beside it: two
  // frames with a pointer image (a 3 × 3 light block) wherever it is drawn.
  const frame = (...at) => {
    const data = new Uint8ClampedArray(320 * 180 * 4).fill(20);
    for (const [px, py] of at)
      for (let y = Math.round(py); y < Math.round(py) + 3; y += 1)
        data.fill(230, (y * 320 + Math.round(px)) * 4, (y * 320 + Math.round(px) + 3) * 4);
    return { width: 320, height: 180, data };
  };
  const onLarge = (x, y) => [((x - 1920) * 320) / 2560, (y * 180) / 1440];
  const onMain = (x, y) => [x / 6, y / 6];
  const cases = [
    // name, the pointer's global points before and after, where the frames draw it (or not), kind, ids
    ['the pointer moved on the larger screen', [2100, 300], [3500, 1200], onLarge, 'display', [6]],
    ['the pointer moved on the laptop', [100, 100], [1500, 900], onMain, 'display', [1]],
    ['a capture that hides the pointer', [2100, 300], [3500, 1200], null, 'ambiguous', [1, 6]],
    ['the pointer moved on the screen not shared: no change in the frames', [100, 100], [1500, 900], null,
      'ambiguous', [1, 6]],
    ['a pointer that barely moved', [2100, 300], [2104, 302], onLarge, 'ambiguous', [1, 6]],
  ];
  const open = matchCapture(monitor(320, 180), [MAIN, LARGE]);
  for (const [name, before, after, drawn, kind, ids] of cases) {
    const first = frame(...(drawn ? [drawn(...before)] : []));
    const second = frame(...(drawn ? [drawn(...after)] : []));
    const match = matchByPointer(open, { before: { x: before[0], y: before[1] }, after: { x: after[0], y: after[1] },
      first, second });
    assert.deepEqual([match.kind, match.displays.map((d) => d.id).sort()], [kind, ids], name);
  }
});

// A fake helper on a fake clock, and the real module talking to it.
function setUp(options = {}) {
  const clock = new FakeClock();
  const fake = fakeHelper({ now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
    displays: [MAIN, LEFT], ...options });
  const helper = fake.connect();
  const kinds = [];
  helper.on('state', (s) => kinds.push(s.kind));
  return { clock, fake, helper, kinds };
}

test('the fake helper plays every state through the real module', async () => {
  const cases = [
    // name, fake options, kinds, then what the test plays and the kinds after
    { name: 'running', options: {}, kinds: ['searching', 'connected'] },
    { name: 'not running, then started', options: { running: false }, kinds: ['searching', 'absent'],
      play: async (fake, clock) => { fake.start(); await clock.advance(10000); }, after: ['connected'] },
    { name: 'the helper refuses the page', options: { answer: 'refuse' }, kinds: ['searching', 'refused'] },
    { name: 'another protocol', options: { answer: 2 }, kinds: ['searching', 'wrong-protocol'] },
    { name: 'the browser blocks the site, then allows it', options: { permission: 'denied' },
      kinds: ['searching', 'blocked'], play: (fake) => fake.setPermission('granted'), after: ['searching', 'connected'] },
    { name: 'the browser asks, the person allows', options: { permission: 'prompt' }, kinds: ['searching', 'asking'],
      play: (fake) => fake.respond('granted'), after: ['connected'] },
    { name: 'the browser would ask, and nothing listens: it fails at once, asking nothing',
      options: { permission: 'prompt', running: false }, kinds: ['searching', 'absent'] },
    { name: 'blocked, then set back to Ask: still refused at once, without a question',
      options: { permission: 'denied' }, kinds: ['searching', 'blocked'], play: (fake) => fake.setPermission('prompt'),
      after: ['searching', 'unconfirmed'] },
    { name: 'connected, then the helper quits', options: {}, kinds: ['searching', 'connected'],
      play: (fake) => fake.quit(), after: ['searching', 'absent'] },
  ];
  for (const { name, options, kinds: expected, play, after = [] } of cases) {
    const { clock, fake, helper, kinds } = setUp(options);
    await clock.advance(5000);
    assert.deepEqual(kinds.slice(0, expected.length), expected, name);
    if (play) {
      const from = kinds.length;
      await play(fake, clock);
      await clock.advance(10);
      assert.deepEqual(kinds.slice(from, from + after.length), after, `${name}: after`);
    }
    helper.close();
  }
});

test('the fake helper sends displays, capture and pointer events as the helper does', async () => {
  const { clock, fake, helper } = setUp({ capture: { positions: true, clicks: false, pending: false,
    problem: 'Clicks are off' } });
  const events = [];
  helper.on('pointer', (e) => events.push(e.type));
  await clock.advance(10);
  assert.deepEqual(helper.displays, [MAIN, LEFT]);
  await fake.move(5, 5);
  assert.deepEqual(events, [], 'nothing until the page tracks');
  const moves = [];
  helper.on('pointer', (e) => moves.push([e.x, e.y]));
  helper.track(true);
  await clock.advance(0);
  assert.deepEqual(moves, [[5, 5]], 'where the pointer is, as soon as tracking starts');
  await fake.click(0, 10, 10);
  await fake.move(20, 20);
  assert.deepEqual(events, ['move', 'move'], 'no clicks while clicks are off');
  assert.equal(helper.confirmed, false);
  await fake.setCapture({ clicks: true });
  await fake.click(1);
  assert.deepEqual(events, ['move', 'move', 'down', 'up']);
  assert.equal(helper.confirmed, true);
  await fake.setDisplays(FAKE_DISPLAYS);
  assert.deepEqual(helper.displays, FAKE_DISPLAYS);
  assert.equal(helper.pageTime(fake.t), clock.time, 'the fake helper’s clock maps onto the page’s');
});

test('a recording: times from the given start, pairs, gaps, and nothing after stop', async () => {
  const { clock, fake, helper } = setUp();
  await clock.advance(100); // t = 100: connected
  const recording = record(helper, { now: clock.now });
  assert.equal(helper.tracking, true, 'recording tracks');
  await clock.advance(400);
  recording.setStart(500); // the MediaRecorder's start event came at 500
  await fake.move(10, 20); // at 500
  await clock.advance(100);
  await fake.click(0, -100, 30); // at 600: on the left display
  await clock.advance(100);
  await fake.down(2, 50, 60); // at 700, released only after the connection is lost
  await clock.advance(100);
  await fake.quit(); // at 800
  await clock.advance(200);
  fake.start();
  let found;
  helper.once('hello', () => { found = clock.time; });
  await clock.advance(1000); // found again within the backoff
  const back = clock.time;
  assert.equal(helper.state, 'tracking');
  await fake.up(2); // a release whose press was before the loss: no press of its own
  await fake.setCapture({ clicks: false, problem: 'Clicks are off' });
  await clock.advance(300);
  await fake.setCapture({ clicks: true });
  await clock.advance(100);
  await fake.down(0, 1, 1); // held at stop
  const stoppedAt = clock.time;
  const result = recording.stop();
  await fake.move(99, 99); // after stop: dropped
  assert.equal(recording.stop(), result, 'stop is idempotent');
  assert.equal(helper.tracking, false, 'tracking is back as the page had it');

  assert.equal(result.start, 500);
  assert.equal(result.duration, stoppedAt - 500);
  // Where the pointer was each time tracking started: the recording's own start, and the reconnect.
  assert.deepEqual(result.moves, [{ time: -400, x: 0, y: 0, display: 1, layout: 0 },
    { time: 0, x: 10, y: 20, display: 1, layout: 0 }, { time: found - 500, x: 50, y: 60, display: 1, layout: 0 }]);
  assert.deepEqual(result.clicks, [
    { button: 0, down: { time: 100, x: -100, y: 30, display: 2, layout: 0 }, up: { time: 100, x: -100, y: 30, display: 2, layout: 0 } },
    // Held across the reconnect: one click, with the release that came after it.
    { button: 2, down: { time: 200, x: 50, y: 60, display: 1, layout: 0 }, up: { time: back - 500, x: 50, y: 60, display: 1, layout: 0 } },
    { button: 0, down: { time: stoppedAt - 500, x: 1, y: 1, display: 1, layout: 0 },
      up: { time: stoppedAt - 500, x: 1, y: 1, display: 1, layout: 0, stopped: true } },
  ]);
  assert.deepEqual(result.gaps.map(({ from, to, positions, clicks, reason }) => [from, to, positions, clicks, reason]), [
    [300, found - 500, true, true, 'disconnected'],
    [back - 500, back - 500 + 300, false, true, 'Clicks are off'],
  ]);
  assert.deepEqual(result.displays, [MAIN, LEFT]);
  assert.deepEqual(JSON.parse(JSON.stringify(result)), result, 'plain and serialisable');
});

test('a recording: stopped by its signal, before any start is given, and from the start when already tracking', async () => {
  const cases = [
    // name, whether the page tracked before, whether the signal is aborted before the recording
    ['stopped by its signal', false, false],
    ['the page tracked already: it still tracks after', true, false],
    ['a signal aborted already: an empty recording', false, true],
  ];
  for (const [name, tracked, abortedBefore] of cases) {
    const { clock, fake, helper } = setUp();
    helper.track(tracked);
    await clock.advance(50);
    const stop = new AbortController();
    if (abortedBefore) stop.abort();
    const recording = record(helper, { now: clock.now, signal: stop.signal });
    await fake.move(1, 2);
    await clock.advance(10);
    stop.abort();
    await fake.move(3, 4);
    assert.equal(recording.stopped, true, name);
    const result = recording.stop();
    assert.equal(result.start, 50, `${name}: without a start, the recording's own beginning`);
    // A recording that turns tracking on hears where the pointer is at once.
    const expected = abortedBefore ? [] : tracked ? [[0, 1]] : [[0, 0], [0, 1]];
    assert.deepEqual(result.moves.map((m) => [m.time, m.x]), expected, name);
    assert.equal(helper.tracking, tracked, `${name}: tracking as before`);
    // The app's own onstart after a stop that came first (the person cancelled at once) is harmless.
    recording.setStart(1);
    assert.equal(recording.stop(), result, `${name}: a late start changes nothing`);
    assert.equal(result.start, 50, name);
  }
});

test('a recording puts every event on the page’s clock with the best estimate, taken at stop', () => {
  // A helper whose clock estimate gets better during the recording: the first
  // click arrived 30 ms late and set the estimate, a later fast move lowered it.
  const listeners = {};
  let offset = 1030;
  const helper = { tracking: true, state: 'tracking', displays: [], confirmation: { positions: true, clicks: true },
    get offset() { return offset; }, pageTime: (t, at = Infinity) => Math.min(t + offset, at), holdTracking: () => () => {},
    on: (type, listener) => { listeners[type] = listener; } };
  const recording = record(helper, { start: 1000, now: () => 2000 });
  const down = { type: 'down', t: 100, x: 1, y: 1, button: 0, display: null };
  listeners.pointer(down);
  listeners.pointer({ ...down, type: 'up', t: 150 });
  offset = 1000; // the move's fast delivery
  listeners.pointer({ type: 'move', t: 200, x: 2, y: 2, display: null });
  const result = recording.stop();
  assert.deepEqual(result.clicks.map((c) => [c.down.time, c.up.time]), [[100, 150]], 'refined to the final estimate');
  assert.deepEqual(result.moves.map((m) => m.time), [200]);
  assert.equal('t' in result.moves[0], false, 'the helper’s own time is not kept');

});

test('a recording across a clock jump: every event on its own period’s clock, in order', async () => {
  // The page's clock ran on for an hour while the helper's stood still (a
  // suspend): the hello after it is late by that hour, and so is every message.
  const { clock, fake, helper } = setUp();
  await clock.advance(100);
  const recording = record(helper, { start: 100, now: clock.now });
  await clock.advance(10);
  await fake.move(1, 1); // at 110
  await clock.advance(1000);
  await fake.quit(); // at 1110
  fake.uptime -= 3600000;
  fake.start();
  await clock.advance(1000); // found again, tracking: the helper sends where the pointer is
  for (const x of [2, 3]) {
    await clock.advance(40);
    await fake.move(x, 1);
  }
  const result = recording.stop();
  const times = result.moves.map((m) => m.time);
  assert.equal(times.length, 5, JSON.stringify(times));
  assert.deepEqual(times, [...times].sort((a, b) => a - b), `in order: ${times}`);
  assert.ok(times.every((t) => t >= 0 && t <= result.duration), `within the recording: ${times}`);
  assert.ok(times[2] > 1010, `after the reconnect: ${times}`);
  assert.equal(times[4] - times[3], 40, 'the helper’s own spacing');
});

test('a time that cannot be true is dropped and re-times nothing', async () => {
  const { clock, fake, helper } = setUp();
  await clock.advance(100);
  const recording = record(helper, { start: 100, now: clock.now });
  await clock.advance(10);
  await fake.move(1, 1); // at 110
  const cases = [['a t far in the future', 1e15], ['a negative t, stamped before the hello', -5]];
  for (const [, t] of cases) await fake.broadcast({ type: 'move', t, x: 9, y: 9 });
  await clock.advance(10);
  await fake.move(2, 2); // at 120
  const result = recording.stop();
  assert.deepEqual(result.moves.map((m) => [m.time, m.x]), [[0, 0], [10, 1], [20, 2]], cases.map(([n]) => n).join(', '));
});

test('the fake helper’s declarations declare exactly what it exports', async () => {
  const { readFileSync } = await import('node:fs');
  const testing = await import('../../web/client/testing.js');
  const declarations = readFileSync(new URL('../../web/client/testing.d.ts', import.meta.url), 'utf8');
  const declared = [...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual([...new Set(declared)].sort(), Object.keys(testing).sort(), 'an overloaded function once');
});

test('a recording holds tracking: it goes off only when the page and every recording let go', async () => {
  const cases = [
    // name, what is played (r: start a recording, s: stop the first one still going, t/f: the app's track()),
    // whether tracking is on at the end
    ['two recordings, the first stops', 'rrs', true],
    ['two recordings, both stop', 'rrss', false],
    ['the app tracks after the recording began', 'rts', true],
    ['the app stops its own tracking during a recording', 'rtf', true],
    ['the app’s own wish is one owner, however often said', 'ttrsf', false],
  ];
  for (const [name, play, tracking] of cases) {
    const { clock, fake, helper } = setUp();
    await clock.advance(100);
    const recordings = []; // [recording, the step it began, the step it stopped]
    for (const [i, step] of [...play].entries()) {
      if (step === 'r') recordings.push([record(helper, { now: clock.now }), i, play.length]);
      else if (step === 's') {
        const going = recordings.find(([r]) => !r.stopped);
        going[0].stop();
        going[2] = i;
      } else helper.track(step === 't');
      await clock.advance(10);
      await fake.click(0, i, i); // after every step
    }
    assert.equal(helper.tracking, tracking, name);
    assert.equal(helper.state, tracking ? 'tracking' : 'connected', name);
    // Each recording saw every click from its start to its stop, with no gap.
    for (const [recording, began, stopped] of recordings) {
      const result = recording.stop();
      assert.deepEqual(result.gaps, [], name);
      assert.deepEqual(result.clicks.map((c) => [c.down.x, Object.keys(c.up).length]),
        Array.from({ length: stopped - began }, (_, k) => [began + k, 5]), `${name}: every click, each released`);
    }
    helper.close();
  }
});

test('clicks count as seen only while positions are', async () => {
  const cases = [
    // the helper's capture status, the confirmation, the recording's gap [positions, clicks] or null
    [{ positions: false, clicks: true, problem: 'Sharing was declined' }, { positions: false, clicks: false },
      [true, true]],
    [{ positions: true, clicks: false, problem: 'Clicks are off' }, { positions: true, clicks: false }, [false, true]],
    [{ positions: true, clicks: true, pending: true }, { positions: false, clicks: false }, [true, true]],
    [{ positions: true, clicks: true }, { positions: true, clicks: true }, null],
  ];
  for (const [capture, confirmation, gap] of cases) {
    const { clock, fake, helper } = setUp({ capture: { pending: false, problem: '', ...capture } });
    await clock.advance(100);
    const recording = record(helper, { now: clock.now });
    await clock.advance(10);
    assert.deepEqual({ ...helper.confirmation }, confirmation, JSON.stringify(capture));
    const result = recording.stop();
    assert.deepEqual(result.gaps.map((g) => [g.positions, g.clicks]), gap ? [gap] : [], JSON.stringify(capture));
    helper.close();
  }
});

test('a recording keeps every display list it saw, each event tied to its own', async () => {
  const { clock, fake, helper } = setUp();
  await clock.advance(100);
  const recording = record(helper, { start: 100, now: clock.now });
  await fake.click(0, -100, 10); // on the left display, at its first place
  await clock.advance(100);
  const moved = [MAIN, { ...LEFT, x: 1920 }];
  await fake.setDisplays(moved); // at 200: the left display is put on the right
  await fake.click(0, 2000, 10); // on it, at its new place
  await clock.advance(100);
  await fake.setDisplays([MAIN]); // at 300: unplugged
  await fake.setDisplays([MAIN]); // the same list again: nothing new
  await fake.click(0, 10, 10);
  const result = recording.stop();
  assert.deepEqual(result.layouts, [
    { time: 0, displays: [MAIN, LEFT] }, { time: 100, displays: moved }, { time: 200, displays: [MAIN] }]);
  assert.deepEqual(result.displays, [MAIN], 'the list in force at the stop');
  assert.deepEqual(result.clicks.map((c) => [c.down.layout, c.down.display, c.up.layout]), [[0, 2, 0], [1, 2, 1],
    [2, 1, 2]]);
  for (const { down } of result.clicks) {
    const own = result.layouts[down.layout].displays.find((d) => d.id === down.display);
    assert.ok(own && down.x >= own.x && down.x < own.x + own.width, 'each event lies on a display of its own list');
  }
});

test('presses and releases paired as the person made them', async () => {
  const cases = [
    // name, what is played (d/u: press and release of button 0 at x, m: a move to x, q: the helper quits and is
    // found again, [c]lick), the clicks [down x, up x, how the up was made up or '']
    ['a release after a reconnect ends the press held across it', 'd10 q u20', [[10, 20, '']]],
    ['a press after a reconnect: the made-up release stays', 'd10 q d30 u30', [[10, 10, 'lost'], [30, 30, '']]],
    ['a missed release is where the pointer was last seen before the next press', 'd10 m40 d50 u50',
      [[10, 40, 'missed'], [50, 50, '']]],
    ['a release without its press', 'u5', [[null, 5, '']]],
  ];
  for (const [name, play, expected] of cases) {
    const { clock, fake, helper } = setUp();
    await clock.advance(100);
    const recording = record(helper, { now: clock.now });
    for (const step of play.split(' ')) {
      const x = Number(step.slice(1));
      if (step[0] === 'q') {
        await fake.quit();
        await clock.advance(100);
        fake.start();
        await clock.advance(1000);
      } else if (step[0] === 'm') await fake.move(x, 5);
      else await fake[step[0] === 'd' ? 'down' : 'up'](0, x, 5);
      await clock.advance(10);
    }
    const made = ['lost', 'missed', 'unseen', 'untracked', 'stopped'];
    assert.deepEqual(recording.stop().clicks.map(({ down, up }) => [down?.x ?? null, up.x,
      made.find((how) => up[how]) ?? '']), expected, name);
    helper.close();
  }
});

test('a press held when the status makes its release unobservable ends there, marked', async () => {
  const cases = [
    // name, the capture status that hides the release
    ['the capture stops', { positions: false, problem: 'Sharing ended' }],
    ['clicks go off', { clicks: false, problem: 'Clicks are off' }],
  ];
  for (const [name, capture] of cases) {
    const { clock, fake, helper } = setUp();
    await clock.advance(100);
    const recording = record(helper, { start: 100, now: clock.now });
    await fake.down(0, 5, 6);
    await clock.advance(100);
    await fake.setCapture(capture); // at 200
    await clock.advance(120000);
    await fake.setCapture({ positions: true, clicks: true, problem: '' });
    const result = recording.stop();
    assert.deepEqual(result.clicks.map((c) => c.up), [{ time: 100, x: 5, y: 6, display: 1, layout: 0, unseen: true }],
      name);
  }
});

test('each fake helper remembers on its own, and never in the page’s localStorage', async () => {
  const written = new Map();
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
  Object.defineProperty(globalThis, 'localStorage', { configurable: true, value: {
    getItem: (key) => written.get(key) ?? null, setItem: (key, value) => written.set(key, value),
    removeItem: (key) => written.delete(key) } });
  try {
    const kinds = [];
    // One app test's block, then another's helper that is not running.
    for (const options of [{ permission: 'denied' }, { permission: 'prompt', running: false }]) {
      const { clock, helper } = setUp(options);
      await clock.advance(100);
      kinds.push(helper.kind);
      helper.close();
    }
    assert.deepEqual(kinds, ['blocked', 'absent'], 'the second test starts afresh');
    assert.deepEqual([...written], [], 'the page’s storage untouched');
  } finally {
    if (saved) Object.defineProperty(globalThis, 'localStorage', saved);
    else delete globalThis.localStorage;
  }
});

test('a recording: the gaps say what they were, and its clock is the helper’s own', async () => {
  // record() without `now` uses the clock the helper was given (the app's fake one here).
  const { clock, fake, helper } = setUp();
  await clock.advance(100);
  const recording = record(helper);
  await fake.down(0, 5, 5);
  await clock.advance(100);
  helper.suspend(); // at 200: the page went into the back/forward cache
  await clock.advance(100);
  helper.resume();
  await clock.advance(1000);
  const result = recording.stop();
  assert.equal(result.start, 100, 'the helper’s clock');
  assert.deepEqual(result.gaps.map((g) => [g.from, g.reason]), [[100, 'suspended'], [200, 'disconnected']],
    'put aside, then looked for again');
  assert.equal(result.clicks[0].up.lost, true);
  helper.close();
});

test('liveness: a helper that stops answering is told within seconds, and the recording marks the time', async () => {
  const { clock, fake, helper } = setUp();
  await clock.advance(100);
  const recording = record(helper, { now: clock.now });
  const pings = () => fake.connections[0].sent.map((text) => JSON.parse(text)).filter((m) => m.type === 'ping');
  // The helper answers: a still pointer is only still.
  await clock.advance(10000);
  assert.ok(pings().length >= 2, `asked while still: ${pings().length}`);
  assert.equal(helper.answering, true);
  // It freezes with its socket open.
  fake.frozen = true;
  const froze = clock.time;
  await clock.advance(5000);
  assert.equal(helper.answering, false, 'told within five seconds');
  assert.equal(helper.state, 'tracking', 'still connected');
  fake.frozen = false;
  await clock.advance(3000);
  assert.equal(helper.answering, true, 'and again once it answers');
  const result = recording.stop();
  const [gap] = result.gaps;
  assert.equal(gap?.reason, 'not answering', JSON.stringify(result.gaps));
  assert.ok(gap.from >= froze - 100 - 2000 && gap.from <= froze - 100 + 2000 && gap.to > froze - 100, JSON.stringify(gap));
  // A helper that does not say it answers is never asked.
  const old = setUp({ ping: false });
  await old.clock.advance(100);
  old.helper.track(true);
  await old.clock.advance(10000);
  assert.deepEqual(old.fake.connections[0].sent.map((t) => JSON.parse(t).type), ['track']);
  assert.equal(old.helper.answering, null);
  helper.close();
  old.helper.close();
});

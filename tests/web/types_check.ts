// Compiled with tsc --noEmit against the package by its own name (the test
// links web/client into a node_modules folder): a page's use of the module
// must type-check, and the misuses marked below must not.
import {
  connectHelper, retryDelay, unavailableReason, OffsetEstimate, DEFAULT_PORTS, PROTOCOL, displayAt,
  pointInVideo, readDisplays, connectSources,
  type CaptureStatus, type Display, type Hello, type HelperState, type PointerMessage, type StateChange,
} from 'vorn-helper-client';

const abort = new AbortController();
const helper = connectHelper({ ports: DEFAULT_PORTS, retry: { max: 5000 }, openTimeout: 1000, start: 'later',
  signal: abort.signal });
const stop: () => void = helper.on('state', (change: StateChange) => {
  const state: HelperState = change.state;
  const reason: string = change.reason;
  switch (change.state) {
    case 'unavailable': {
      // Narrowed: an unavailable state always says when the next search starts.
      const waits: number | null = change.retryIn;
      const blocked: boolean = change.kind === 'blocked' || change.kind === 'csp' || change.kind === 'frame';
      console.log(waits, blocked, change.findings.map((f) => f.outcome));
      break;
    }
    case 'tracking': {
      const port: number = change.port;
      const positions: boolean | null = change.confirmation.positions;
      const confirmed: boolean | null = change.confirmed;
      const answers: boolean | null = change.answering;
      console.log(answers);
      console.log(port, confirmed, positions, change.capture?.problem);
      break;
    }
    default:
      console.log(state, reason, change.kind, change.permission);
  }
}, { signal: abort.signal });
helper.once('hello', ({ version, displays, port, capture }) => console.log(version.length, displays.length, port,
  capture?.positions));
helper.on('displays', (displays: readonly Display[]) => displays.map((d) => d.x + d.width + d.pixelWidth * d.scale));
helper.on('capture', (capture: CaptureStatus) => console.log(capture.clicks, capture.pending));
helper.on('pointer', (event: PointerMessage) => {
  const time: number = helper.pageTime(event.t) - event.receivedAt;
  const display: Display | null = event.display;
  if (display) console.log(pointInVideo(display, event, { width: 960, height: 540 }).x);
  // A <video> element is mapped by its frames' size, not by its width attribute.
  const video = document.createElement('video');
  if (display) console.log(pointInVideo(display, event, video).inside);
  if (event.type !== 'move') console.log(event.button, time);
});
helper.on('message', ({ message, text, at }) => console.log(message?.type, text.length, at));
helper.connected({ signal: abort.signal }).then((hello) => console.log(hello.port));
helper.start();
const sent: boolean = helper.track(true);
const offset: number | null = helper.offset;
const version: string | null = helper.version;
const protocol: 1 = PROTOCOL;
const confirmed: boolean | null = helper.confirmed;
const clicksSeen: boolean | null = helper.confirmation.clicks;
const hello: Hello | null = helper.hello;
console.log(clicksSeen, hello?.displays.length);
console.log(sent, offset, version, protocol, helper.displays, helper.port, helper.tracking, confirmed, helper.kind);
const clock = new OffsetEstimate({ jump: 500 });
clock.add(1, 2);
clock.addHello(3, 4);
console.log(clock.offset, clock.pageTime(3), retryDelay(2),
  unavailableReason([{ port: 1, outcome: 'absent' }], [1], { permission: 'prompt' }).kind);
console.log(displayAt(readDisplays([]), { x: 1, y: 2 })?.main);
console.log(retryDelay(1, { first: 100, factor: 2, max: 1000, jitter: 0.1 }, Math.random), connectSources(DEFAULT_PORTS),
  connectHelper({ heldAfter: 400, stableAfter: 3000, locks: null, BroadcastChannel: null, random: () => 0.5 }).kind);
helper.retry();
helper.suspend();
helper.resume();
stop();
helper.close();

// @ts-expect-error: an event the helper does not emit
helper.on('click', () => {});
// @ts-expect-error: a move has no button
helper.on('pointer', (event) => event.type === 'move' && event.button);
// @ts-expect-error: track takes a boolean
helper.track('on');
// @ts-expect-error: the state is read-only
helper.state = 'tracking';
// @ts-expect-error: the display list is read-only
helper.displays.sort();
// @ts-expect-error: a display is read-only
helper.displays[0].x = 5;
helper.on('state', (change) => {
  // @ts-expect-error: only an unavailable state has a retry time
  if (change.state === 'connected') console.log(change.retryIn);
});
// @ts-expect-error: a video's size is its frames' size, not a single number
pointInVideo(helper.displays[0], { x: 1, y: 2 }, 960);

// What every recording needs, and the fake helper an app tests against.
import { fakeHelper, type FakeHelper } from 'vorn-helper-client/testing';
import { record, matchIn, matchTrack, pointInCapture, pointInLayout, type CaptureMatch, type RecordingResult }
  from 'vorn-helper-client';

async function recordOnce(fake: FakeHelper, track: MediaStreamTrack, video: HTMLVideoElement): Promise<string> {
  const tracked = fake.connect({ start: 'now' });
  const stopping = new AbortController();
  const recording = record(tracked, { signal: stopping.signal });
  recording.setStart(performance.now());
  await fake.click(0, 10, 20);
  const match: CaptureMatch = matchTrack(track, tracked.displays);
  if (match.kind === 'ambiguous') console.log(match.displays.map((d) => d.id), match.reason);
  const result: RecordingResult = recording.stop();
  const first = result.clicks[0];
  // Each event in the display list in force when it came.
  const place = first?.down && pointInCapture(matchIn(match, result.layouts[first.down.layout].displays), first.down,
    video);
  const letGo: () => void = tracked.holdTracking({ signal: stopping.signal });
  letGo();
  // An earlier point on the last frame, where its display lies now.
  const now = first?.down && pointInLayout(first.down, result.layouts[first.down.layout].displays, result.displays);
  const onLast = now && pointInCapture(match, now, video);
  const hello: Hello = await tracked.connected({ timeout: 10000, signal: stopping.signal });
  const answering: boolean | null = tracked.answering;
  fake.frozen = true;
  console.log(onLast?.x, hello.port, answering, tracked.now());
  console.log(place?.inside, first?.up.lost, result.gaps.map((g) => g.clicks));
  return JSON.stringify(result);
}
recordOnce(fakeHelper({ permission: 'prompt' }), {} as MediaStreamTrack, {} as HTMLVideoElement);
// @ts-expect-error: the fake plays the person's answer, granted or denied
fakeHelper({ permission: 'prompt' }).respond('maybe');
fakeHelper({ permission: 'prompt' }).respond('granted');
// @ts-expect-error: a fake made without a permission has no question to answer
fakeHelper().setPermission('granted');

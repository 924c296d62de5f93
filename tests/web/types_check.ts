// Compiled with tsc --noEmit against web/client/vorn-helper.d.ts: a page's use
// of the module must type-check, and the misuses marked below must not.
import {
  connectHelper, retryDelay, unavailableReason, OffsetEstimate, DEFAULT_PORTS, PROTOCOL,
  type Display, type HelperState, type PointerMessage, type StateChange,
} from '../../web/client/vorn-helper.js';

const helper = connectHelper({ ports: [...DEFAULT_PORTS], retry: { max: 5000 }, openTimeout: 1000 });
const stop: () => void = helper.on('state', (change: StateChange) => {
  const state: HelperState = change.state;
  const reason: string = change.reason;
  const waits: number | undefined = change.retryIn;
  console.log(state, reason, waits, change.findings?.map((f) => f.outcome));
});
helper.on('hello', ({ version, displays, port }) => console.log(version.length, displays.length, port));
helper.on('displays', (displays: Display[]) => displays.map((d) => d.x + d.width + d.pixelWidth * d.scale));
helper.on('pointer', (event: PointerMessage) => {
  const time: number = helper.pageTime(event.t) - event.receivedAt;
  if (event.type !== 'move') console.log(event.button, time);
});
helper.on('message', ({ message, text, at }) => console.log(message?.type, text.length, at));
const sent: boolean = helper.track(true);
const offset: number | null = helper.offset;
const version: string | null = helper.version;
const protocol: 1 = PROTOCOL;
console.log(sent, offset, version, protocol, helper.displays, helper.port, helper.tracking);
const clock = new OffsetEstimate(1000);
clock.add(1, 2);
console.log(clock.offset, clock.pageTime(3), retryDelay(2), unavailableReason([{ port: 1, outcome: 'absent' }], [1]));
helper.retry();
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

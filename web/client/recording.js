// One recording's pointer events, on the page's clock, relative to the start
// the app gives (a MediaRecorder's start event, or the captureTime of the
// recording's first frame), with every press paired with its release and the
// times the recording could not see the pointer marked as gaps.

const round = (ms) => Math.round(ms * 1000) / 1000;

// Starts gathering at once; the recording holds the helper's tracking until it
// stops (tracking goes off then only when neither the page nor another
// recording wants it). Options:
//   start   the recording's zero on the page's performance.now() clock; may
//           also be given later, with setStart(), before stop()
//   signal  an AbortSignal that stops the recording
//   now     the page's clock (default the helper's own, its `now` option)
export function record(helper, { start, signal, now } = {}) {
  return new Recording(helper, { start, signal, now: now ?? helper.now ?? (() => performance.now()) });
}

class Recording {
  constructor(helper, { start, signal, now }) {
    this.helper = helper;
    this.now = now;
    this.begun = now();
    this.start = Number.isFinite(start) ? start : null;
    this.moves = [];
    this.clicks = [];
    this.held = new Map(); // button → the click still waiting for its release
    this.unsure = new Map(); // button → a click whose release was made up while its real one could not be seen
    this.gaps = [];
    this.gap = null; // the gap open now
    this.last = null; // the latest position, for a release the connection lost
    this.result = null;
    this.stop = this.stop.bind(this);
    // Every display list seen, each with the time it came: an event is placed
    // in the list in force when it arrived, as the helper resolved it then.
    this.layouts = [];
    this.layoutSeen(helper.displays, this.begun);

    const listening = new AbortController();
    this.listening = listening;
    helper.on('pointer', (event) => this.pointer(event), { signal: listening.signal });
    helper.on('state', () => this.look(), { signal: listening.signal });
    helper.on('displays', (displays) => this.layoutSeen(displays, this.now()), { signal: listening.signal });
    if (signal?.aborted) {
      this.stop();
      return;
    }
    signal?.addEventListener('abort', this.stop, { signal: listening.signal });
    this.signal = signal;
    this.letGo = helper.holdTracking();
    this.look();
  }

  // After the stop (the person cancelled at once, and the app's own onstart
  // came later) it changes nothing.
  setStart(time) {
    if (!Number.isFinite(time)) throw new TypeError('The start is a time on the page’s performance.now() clock.');
    if (!this.result) this.start = time;
  }

  get stopped() {
    return this.result !== null;
  }

  // Where the pointer is seen from now on: a gap opens or closes whenever that changes.
  look() {
    if (this.result) return;
    const helper = this.helper;
    const at = this.now();
    let missing = null;
    // While the recording holds tracking the helper is tracking, or has no
    // connection: the page put it aside (suspended), or it was lost.
    if (helper.state !== 'tracking') {
      missing = { positions: true, clicks: true, reason: helper.kind === 'suspended' ? 'suspended' : 'disconnected' };
      // A release that will not come: the press ends where the pointer was last seen.
      this.releaseAll(at, 'lost');
    } else if (helper.answering === false) {
      // Connected, and the helper did not answer: from its question on, a
      // still pointer and a helper that froze look alike.
      missing = { positions: true, clicks: true, reason: 'not answering', from: helper.unansweredSince };
    } else {
      const { positions, clicks } = helper.confirmation;
      if (positions === false || clicks === false)
        missing = { positions: positions === false, clicks: clicks === false, reason: helper.capture?.problem ||
          'The helper does not see the pointer yet.' };
      // Nor will a release be seen: held presses end here.
      if (clicks === false) this.releaseAll(at, 'unseen');
    }
    const same = this.gap && missing && this.gap.positions === missing.positions &&
      this.gap.clicks === missing.clicks && this.gap.reason === missing.reason;
    if (same) return;
    if (this.gap) this.gap.to = at;
    const { from, ...what } = missing ?? {};
    this.gap = missing && { from: Math.max(Number.isFinite(from) ? from : at, this.gap?.to ?? -Infinity), to: null,
      ...what };
    if (this.gap) this.gaps.push(this.gap);
  }

  layoutSeen(displays, at) {
    const latest = this.layouts.at(-1)?.displays;
    const same = latest && latest.length === displays.length &&
      latest.every((d, i) => JSON.stringify(d) === JSON.stringify(displays[i]));
    if (!same) this.layouts.push({ time: at, displays: displays.map((d) => ({ ...d })) });
  }

  pointer(event) {
    const time = this.helper.pageTime(event.t);
    const entry = { time, t: event.t, at: event.receivedAt, x: event.x, y: event.y, display: event.display?.id ?? null,
      layout: this.layouts.length - 1 };
    if (event.type === 'move') {
      this.moves.push(entry);
    } else if (event.type === 'down') {
      // A second press without a release between: the release was missed,
      // and is placed where the pointer was last seen before this press.
      this.release(event.button, time, 'missed');
      this.unsure.delete(event.button);
      const click = { button: event.button, down: entry, up: null };
      this.held.set(event.button, click);
      this.clicks.push(click);
    } else {
      const click = this.held.get(event.button) ?? this.unsure.get(event.button);
      this.held.delete(event.button);
      this.unsure.delete(event.button);
      // A release without its press: the button was held when the recording began.
      if (click) click.up = entry;
      else this.clicks.push({ button: event.button, down: null, up: entry });
    }
    this.last = entry;
  }

  // Ends a press whose release will not come; `how` says why.
  release(button, time, how) {
    const click = this.held.get(button);
    if (!click) return;
    this.held.delete(button);
    const { x, y, display, layout } = this.last ?? click.down;
    click.up = { time, x, y, display, layout, [how]: true };
    // The real release may still come once the pointer is seen again (the
    // button held across a reconnect): it then takes the made-up one's place.
    if (how === 'lost' || how === 'unseen') this.unsure.set(button, click);
  }

  releaseAll(time, how) {
    for (const button of [...this.held.keys()]) this.release(button, time, how);
  }

  // Stops gathering and returns the result: a plain object, ready for JSON.
  stop() {
    if (this.result) return this.result;
    const at = this.now();
    this.listening.abort();
    this.releaseAll(at, 'stopped');
    if (this.gap) this.gap.to = at;
    this.letGo?.();
    const zero = this.start ?? this.begun;
    const time = (t) => round(t - zero);
    // The clock estimate only gets better while the clocks stay together, so
    // every event is put on the page's clock again with the final estimate of
    // the period it arrived in: one before the clocks moved apart keeps its
    // own, and one that came while a jump was not yet borne out gets the new.
    const point = (p) => {
      if (!p) return p;
      const { t, at, ...rest } = p;
      const final = t === undefined ? NaN : this.helper.pageTime(t, at);
      return { ...rest, time: time(Number.isFinite(final) ? final : p.time) };
    };
    this.result = {
      start: zero,
      duration: round(at - zero),
      displays: this.layouts.at(-1).displays,
      layouts: this.layouts.map(({ time: at, displays }) => ({ time: time(at), displays })),
      moves: this.moves.map(point),
      clicks: this.clicks.map((c) => ({ button: c.button, down: point(c.down), up: point(c.up) })),
      gaps: this.gaps.map((g) => ({ ...g, from: time(g.from), to: time(g.to) })),
    };
    return this.result;
  }
}

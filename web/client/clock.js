// The offset between the helper's clock and the page's, from the messages'
// stamps and arrivals: no sockets, no timers.

const CLOCK_JUMP = 2000; // ms: the default for connectHelper's clockJump

// The offset between the helper's clock and the page's. A message can only
// arrive after it was stamped, so arrival − t is the offset plus the delivery
// delay, and the smallest of them is the best estimate: it is high by the
// fastest delivery seen. Both clocks are monotonic and run at the same rate,
// so the true offset stays the same and the best sample is kept for good.
// Only a hello can say that it changed (a page clock that ran on through a
// suspend that stopped the helper's, or a helper on another clock), and the
// estimate starts again only once the messages after it agree: a hello
// handled late (a busy page at reconnect) looks the same as a jump on its own.
// A sample far below the estimate (a message that would have arrived before
// it was stamped) cannot be true: it moves nothing alone. Each start again
// opens a period of its own, from the page time of the hello that began it,
// so that events of every period are put on the page's clock with the
// estimate of their own period.
export class OffsetEstimate {
  // `jump`: how much farther from the estimate a sample must be to be taken
  // for a changed clock rather than for a late (or impossible) message;
  // `agree`: how many samples, the hello first, must all be that far from it,
  // on the same side.
  constructor({ jump = CLOCK_JUMP, agree = 3 } = {}) {
    this.jump = jump;
    this.agree = agree;
    this.periods = []; // [{since, best}], since: the page time each began
    this.support = 0; // samples near the estimate in force
    this.restarts = 0;
    this.jumped = null; // {side, best, count, since} of the samples since a hello that seemed to jump
  }

  get best() {
    return this.periods.at(-1)?.best ?? null;
  }

  // One message stamped `t` by the helper arrived at page time `at`. Returns
  // 'taken', 'held' (it may begin a new period, once others agree) or
  // 'impossible' (it would have arrived before it was stamped).
  add(t, at, hello = false) {
    const offset = at - t;
    if (!Number.isFinite(offset)) return 'impossible';
    const best = this.best;
    if (best === null) {
      this.periods.push({ since: -Infinity, best: offset });
      // A hello's own time is one the pointer messages must bear out.
      this.support = hello ? 0 : 1;
      return 'taken';
    }
    const side = offset - best > this.jump ? 1 : best - offset > this.jump ? -1 : 0;
    // A first hello that no message bore out yet gives way to a run of others.
    if (side && (hello || this.jumped?.side === side || !this.support)) {
      if (hello || this.jumped?.side !== side) this.jumped = { side, best: offset, count: 0, since: at };
      this.jumped.best = Math.min(this.jumped.best, offset);
      this.jumped.count += 1;
      if (this.jumped.count >= this.agree) {
        // A period that nothing agreed with was no estimate: it is replaced.
        if (!this.support) this.periods.pop();
        this.periods.push({ since: this.periods.length ? this.jumped.since : -Infinity, best: this.jumped.best });
        this.support = this.jumped.count;
        this.jumped = null;
        this.restarts += 1;
      }
      return 'held';
    }
    this.jumped = null;
    if (side < 0) return 'impossible';
    if (!side) this.support += 1;
    if (offset < best) this.periods.at(-1).best = offset;
    return 'taken';
  }

  // A hello's `now`, which arrived at page time `at`.
  addHello(t, at) {
    return this.add(t, at, true);
  }

  // Page time minus helper time, or null before the first sample.
  get offset() {
    return this.best;
  }

  // The offset of the period in force at page time `at`, as it is now.
  offsetAt(at) {
    for (let i = this.periods.length - 1; i >= 0; i -= 1) if (this.periods[i].since <= at) return this.periods[i].best;
    return this.best;
  }

  // The helper time `t` on the page's clock: never later than the arrival of a
  // message stamped `t` that was taken, and NaN without any sample.
  pageTime(t) {
    const offset = this.offset;
    return offset === null ? NaN : t + offset;
  }
}

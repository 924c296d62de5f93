// A clock for the module's timers that a test moves on by hand: every timer
// due runs in time order, with promises settled between them.
export class FakeClock {
  constructor() {
    this.time = 0;
    this.timers = new Map();
    this.next = 1;
  }

  setTimeout = (callback, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), callback, id });
    return id;
  };

  clearTimeout = (id) => this.timers.delete(id);

  now = () => this.time;

  // Runs every timer due within `ms`, in time order, letting promises settle between them.
  async advance(ms) {
    const end = this.time + ms;
    for (;;) {
      for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
      const due = [...this.timers.values()].filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id);
      if (!due.length) break;
      this.timers.delete(due[0].id);
      this.time = due[0].at;
      due[0].callback();
    }
    this.time = end;
  }
}

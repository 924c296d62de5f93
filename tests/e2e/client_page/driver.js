// Uses the client module as the web app would, keeps what it heard in
// window.seen, and runs the test script's commands: each is the body of an
// async function, fetched from /command, its result posted to /result. The
// same route works in every browser, with no remote protocol.
import { connectHelper } from '/client/vorn-helper.js';

const query = new URLSearchParams(location.search);
const ports = query.get('ports').split(',').map(Number);
const seen = { states: [], hellos: [], displays: [], pointer: [] };
// Every attempt the module makes, counted in this tab: its sockets and its plain requests.
const attempts = { sockets: 0, requests: 0 };
class CountedWebSocket extends WebSocket {
  constructor(...args) {
    super(...args);
    attempts.sockets += 1;
  }
}
const countedFetch = (...args) => {
  attempts.requests += 1;
  return fetch(...args);
};
// A page the browser was told to count as public is, for the module, not on this computer.
const helper = connectHelper({ ports, WebSocket: CountedWebSocket, fetch: countedFetch,
  local: query.has('public') ? false : undefined });
helper.on('state', (s) => {
  seen.states.push({ ...s, heard: performance.now() });
  // What a person would read, for the screenshots.
  const status = document.getElementById('status');
  if (status) status.textContent = `${s.kind}: ${s.reason}`;
});
helper.on('hello', (h) => seen.hellos.push(h));
helper.on('displays', (d) => seen.displays.push(d));
helper.on('pointer', (p) => {
  // pageTime() as the editor would ask it, the moment the event is handed over.
  const heard = performance.now();
  seen.pointer.push({ ...p, pageTime: helper.pageTime(p.t), offset: helper.offset, heard });
});
Object.assign(window, { helper, seen, attempts });

// Bounds on the true offset between the page's clock and the uptime clock,
// from round trips to the test script: the uptime it stamped lies between the
// page times before and after each trip, and every trip narrows the bounds.
window.clockOffset = async (tries) => {
  let low = -Infinity;
  let high = Infinity;
  for (let i = 0; i < tries; i++) {
    const before = performance.now();
    const reply = await fetch('/clock', { cache: 'no-store' });
    const uptime = Number(await reply.text());
    const after = performance.now();
    low = Math.max(low, before - uptime);
    high = Math.min(high, after - uptime);
  }
  return { low, high };
};

async function serve() {
  for (;;) {
    let command;
    try {
      const reply = await fetch('/command', { cache: 'no-store' });
      if (reply.status !== 200) continue;
      command = await reply.json();
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 200));
      continue;
    }
    let result;
    try {
      // eslint-disable-next-line no-new-func
      result = { value: await new Function(`return (async () => { ${command.code} })()`)() };
    } catch (error) {
      result = { error: `${error}\n${error.stack ?? ''}` };
    }
    await fetch('/result', { method: 'POST', body: JSON.stringify({ id: command.id, ...result }) });
  }
}
// A second tab of the same page is read through DevTools, not driven.
if (!query.has('quiet')) serve();

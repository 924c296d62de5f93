'use strict';

// Finds Vorn Helper on its ports, shows what it sends and draws it on a map of
// the displays. Everything the helper sends is kept in window.vornCheck, so a
// person can look at it in the console and a script can read what this page saw.

const PORTS = [47821, 47822, 47823];
const RETRY_MS = 2000;
const OPEN_TIMEOUT_MS = 3000; // a port that neither opens nor fails
const HELLO_TIMEOUT_MS = 2000; // an open socket that does not greet like the helper
const PROBE_TIMEOUT_MS = 2000;
const TRAIL_POINTS = 300;
const CLICKS_KEPT = 40;
const LOG_KEPT = 80;
const RECORD_KEPT = 20000;
const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);

const check = {
  state: 'searching', // searching, connected, lost, absent, refused
  port: null,
  hello: null,
  displays: [],
  tracking: false,
  connections: 0, // hellos accepted since the page loaded
  received: [], // {seq, at (performance.now()), connection, message}
  setTracking,
};
window.vornCheck = check;

let socket = null;
let discovering = false;
let retryTimer = null;
let seq = 0;
let trail = []; // points {x, y}, or null where the trail breaks
let clicks = []; // {button, down: {x, y} | null, up: {x, y} | null}
const moveTimes = [];

// ---- Finding the helper ----------------------------------------------------

// Outcome of one port: 'hello' (the helper accepted us), 'failed' (the
// WebSocket closed before it opened) or 'other' (it opened, but what answered
// is not the helper).
function tryPort(port) {
  return new Promise((resolve) => {
    let ws;
    try {
      ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    } catch (e) {
      resolve({ port, outcome: 'failed' });
      return;
    }
    let opened = false;
    let settled = false;
    let timer = null;
    const settle = (result) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (result.outcome !== 'hello') {
        ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
        ws.close();
      }
      resolve(result);
    };
    const giveUp = () => settle({ port, outcome: opened ? 'other' : 'failed' });
    timer = setTimeout(giveUp, OPEN_TIMEOUT_MS);
    ws.onopen = () => {
      opened = true;
      clearTimeout(timer);
      timer = setTimeout(giveUp, HELLO_TIMEOUT_MS);
    };
    ws.onmessage = (event) => {
      const message = parse(event.data);
      if (message && message.type === 'hello' && message.app === 'vorn-helper')
        settle({ port, outcome: 'hello', ws, text: event.data });
      else
        settle({ port, outcome: 'other' });
    };
    ws.onclose = giveUp;
  });
}

// A browser is not told why a WebSocket failed before it opened: no listener
// and a refused handshake look the same. A plain request tells them apart: it
// fails when nothing listens, and gets an (unreadable) answer when something does.
async function answers(port) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(`http://127.0.0.1:${port}/`, { mode: 'no-cors', cache: 'no-store', signal: abort.signal });
    return true;
  } catch (e) {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

async function discover() {
  if (discovering || socket) return;
  discovering = true;
  clearTimeout(retryTimer);
  const findings = [];
  for (const port of PORTS) {
    const result = await tryPort(port);
    if (result.outcome === 'hello') {
      discovering = false;
      // No await between the hello and attach(): later messages find their handler.
      attach(result);
      return;
    }
    if (result.outcome === 'failed')
      result.outcome = (await answers(port)) ? 'refused' : 'silent';
    // A refusal settles nothing: another user's helper on an earlier port
    // refuses every page of ours, and our own helper sits on a later one.
    findings.push(result);
  }
  discovering = false;
  reportFindings(findings);
  retryTimer = setTimeout(discover, RETRY_MS);
}

function reportFindings(findings) {
  const refused = findings.filter((f) => f.outcome === 'refused').map((f) => f.port);
  const other = findings.filter((f) => f.outcome === 'other').map((f) => f.port);
  const otherNote = other.length
    ? ` ${portList(other)} ${other.length > 1 ? 'are' : 'is'} used by a program that is not Vorn Helper.`
    : '';
  if (refused.length) {
    setState('refused', 'Vorn Helper refused this page',
      `Something answers on ${portList(refused)} but closed the connection before it opened. ` +
      'Vorn Helper does that to pages it does not trust: it accepts only the Vorn web app and pages ' +
      `served over http or https from localhost or 127.0.0.1. ${originAdvice()}${otherNote} ` +
      `This page looks again every ${RETRY_MS / 1000} seconds.`);
  } else {
    setState('absent', 'No helper answers',
      `Nothing answered on 127.0.0.1 at ports ${PORTS.join(', ')}. Start Vorn Helper; ` +
      `this page looks again every ${RETRY_MS / 1000} seconds.${otherNote}`);
  }
}

function portList(ports) {
  return ports.length === 1 ? `port ${ports[0]}` : `ports ${ports.join(' and ')}`;
}

function originAdvice() {
  const { protocol, port, pathname } = window.location;
  if (protocol !== 'http:' && protocol !== 'https:')
    return 'This page was opened as a file, and a browser sends no usable origin for files: serve it from localhost instead.';
  const local = `${protocol}//127.0.0.1${port ? ':' + port : ''}${pathname}`;
  return `This page comes from ${window.location.origin}; open it as ${local} instead.`;
}

// ---- The connection --------------------------------------------------------

function attach({ ws, port, text }) {
  socket = ws;
  check.port = port;
  check.connections += 1;
  check.tracking = false;
  ws.onmessage = (event) => receive(event.data);
  ws.onerror = null;
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    check.tracking = false;
    breakTrail();
    setState('lost', 'Vorn Helper closed the connection',
      `The connection on port ${port} ended. Looking for the helper again…`);
    retryTimer = setTimeout(discover, RETRY_MS);
  };
  setState('connected');
  receive(text);
}

function setTracking(on) {
  if (!socket || socket.readyState !== WebSocket.OPEN) return false;
  socket.send(JSON.stringify({ type: 'track', on: Boolean(on) }));
  check.tracking = Boolean(on);
  if (!on) breakTrail();
  showConnected();
  return true;
}

function parse(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (e) {
    return null;
  }
}

function receive(text) {
  const message = parse(text);
  seq += 1;
  check.received.push({ seq, at: performance.now(), connection: check.connections, message: message ?? text });
  if (check.received.length > RECORD_KEPT) check.received.splice(0, check.received.length - RECORD_KEPT);
  log(message, text);
  if (!message) return;
  switch (message.type) {
    case 'hello':
      check.hello = message;
      showHello(message);
      showDisplays(message.displays);
      break;
    case 'displays':
      showDisplays(message.displays);
      break;
    case 'move':
      moveTimes.push(performance.now());
      trail.push({ x: message.x, y: message.y });
      if (trail.length > TRAIL_POINTS) trail.splice(0, trail.length - TRAIL_POINTS);
      drawTrail();
      break;
    case 'down':
      clicks.push({ button: message.button, down: { x: message.x, y: message.y }, up: null });
      if (clicks.length > CLICKS_KEPT) clicks.splice(0, clicks.length - CLICKS_KEPT);
      drawClicks();
      break;
    case 'up': {
      const open = clicks.findLast((c) => c.button === message.button && c.down && !c.up);
      if (open) open.up = { x: message.x, y: message.y };
      else clicks.push({ button: message.button, down: null, up: { x: message.x, y: message.y } });
      drawClicks();
      break;
    }
    default:
      break;
  }
}

// ---- What the page shows ---------------------------------------------------

function setState(state, title, detail) {
  check.state = state;
  document.body.dataset.state = state;
  if (state === 'connected') {
    showConnected();
  } else {
    $('status').textContent = title;
    $('status-detail').textContent = detail;
  }
  $('track').disabled = state !== 'connected';
  $('retry').hidden = state === 'connected' || state === 'searching';
  if (state !== 'connected') $('track').textContent = 'Start tracking';
}

function showConnected() {
  if (check.state !== 'connected') return;
  $('status').textContent = check.tracking ? 'Connected — tracking the pointer' : 'Connected to Vorn Helper';
  $('status-detail').textContent = check.tracking
    ? 'Move the pointer and click anywhere on your displays: each message appears below and on the map.'
    : 'Press “Start tracking” to receive the pointer’s moves and clicks.';
  $('track').textContent = check.tracking ? 'Stop tracking' : 'Start tracking';
  $('track').classList.toggle('on', check.tracking);
}

function showHello(hello) {
  $('hello').hidden = false;
  $('hello-port').textContent = String(check.port);
  $('hello-app').textContent = String(hello.app);
  $('hello-version').textContent = String(hello.version);
  $('hello-protocol').textContent =
    hello.protocol === 1 ? '1' : `${hello.protocol} (this page knows protocol 1)`;
}

const map = $('map');
const layers = {};
for (const name of ['displays', 'trail', 'clicks']) {
  layers[name] = document.createElementNS(SVG_NS, 'g');
  layers[name].setAttribute('class', name);
  map.append(layers[name]);
}
let unit = 10; // map units per "point" of decoration: scales text and marks with the map

function svg(name, attributes, text) {
  const element = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

const number = (value) => (Number.isFinite(value) ? value : 0);
const shown = (value) => String(Math.round(number(value) * 100) / 100);

function showDisplays(list) {
  const displays = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object') : [];
  check.displays = displays;
  layers.displays.replaceChildren();
  const body = $('displays').tBodies[0];
  body.replaceChildren();
  $('displays').hidden = displays.length === 0;
  $('map-note').hidden = displays.length > 0;
  $('map-note').textContent = 'The helper reports no displays.';
  map.toggleAttribute('hidden', displays.length === 0);
  if (displays.length === 0) {
    map.removeAttribute('viewBox');
    drawTrail();
    drawClicks();
    return;
  }

  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
  for (const d of displays) {
    left = Math.min(left, number(d.x));
    top = Math.min(top, number(d.y));
    right = Math.max(right, number(d.x) + number(d.width));
    bottom = Math.max(bottom, number(d.y) + number(d.height));
  }
  const span = Math.max(right - left, (bottom - top) * 1.6, 1);
  unit = span / 400;
  const pad = unit * 12;
  const width = right - left + 2 * pad;
  const height = bottom - top + 2 * pad;
  map.setAttribute('viewBox', `${left - pad} ${top - pad} ${width} ${height}`);
  map.style.aspectRatio = `${width} / ${height}`;

  for (const d of displays) {
    const x = number(d.x), y = number(d.y), w = number(d.width), h = number(d.height);
    const group = svg('g', { class: d.main ? 'display main' : 'display', 'data-id': String(d.id) });
    group.append(svg('rect', {
      x: x + unit, y: y + unit, width: Math.max(w - 2 * unit, 0), height: Math.max(h - 2 * unit, 0),
      rx: unit * 3, 'data-id': String(d.id), 'data-main': String(Boolean(d.main)),
    }));
    group.append(svg('text', { x: x + unit * 8, y: y + unit * 20, class: 'name', 'font-size': unit * 11 },
      `${d.id}${d.main ? ' · main' : ''}`));
    group.append(svg('text', { x: x + unit * 8, y: y + unit * 32, class: 'frame', 'font-size': unit * 8.5 },
      `${shown(w)} × ${shown(h)} at ${shown(x)}, ${shown(y)}`));
    layers.displays.append(group);

    const row = body.insertRow();
    for (const cell of [d.id, d.main ? 'yes' : '', shown(x), shown(y), `${shown(w)} × ${shown(h)}`,
      `${d.pixelWidth} × ${d.pixelHeight}`, shown(d.scale)])
      row.insertCell().textContent = String(cell);
  }

  // The origin of the global space: the main display's top-left corner.
  const origin = svg('g', { class: 'origin' });
  origin.append(svg('path', { d: `M ${-unit * 8} 0 H ${unit * 8} M 0 ${-unit * 8} V ${unit * 8}` }));
  origin.append(svg('text', { x: unit * 3, y: -unit * 3, 'font-size': unit * 9 }, '0, 0'));
  layers.displays.append(origin);
  drawTrail();
  drawClicks();
}

function breakTrail() {
  if (trail.length && trail[trail.length - 1] !== null) trail.push(null);
}

function drawTrail() {
  layers.trail.replaceChildren();
  let d = '';
  let pen = false;
  for (const point of trail) {
    if (!point) {
      pen = false;
      continue;
    }
    d += `${pen ? 'L' : 'M'} ${number(point.x)} ${number(point.y)} `;
    pen = true;
  }
  if (d) layers.trail.append(svg('path', { d }));
  const last = trail.findLast((p) => p);
  if (last)
    layers.trail.append(svg('circle', { class: check.tracking ? 'pointer' : 'pointer idle',
      cx: number(last.x), cy: number(last.y), r: unit * 5 }));
}

function buttonClass(button) {
  return [0, 1, 2].includes(button) ? `b${button}` : 'bn';
}

function drawClicks() {
  layers.clicks.replaceChildren();
  clicks.forEach((click, index) => {
    const group = svg('g', { class: `click ${buttonClass(click.button)}${index === clicks.length - 1 ? ' latest' : ''}` });
    const { down, up } = click;
    if (down && up && (up.x !== down.x || up.y !== down.y))
      group.append(svg('line', { class: 'drag', x1: down.x, y1: down.y, x2: up.x, y2: up.y }));
    if (up) group.append(svg('circle', { class: 'up', cx: number(up.x), cy: number(up.y), r: unit * 10 }));
    if (down) {
      group.append(svg('circle', { class: 'down', cx: number(down.x), cy: number(down.y), r: unit * 7 }));
      group.append(svg('text', { x: number(down.x), y: number(down.y), 'font-size': unit * 9,
        'text-anchor': 'middle', 'dominant-baseline': 'central' }, String(click.button)));
    }
    layers.clicks.append(group);
  });
}

function log(message, text) {
  const list = $('log');
  const type = message && typeof message.type === 'string' ? message.type : 'unreadable';
  const top = list.firstElementChild;
  if (type === 'move' && top && top.dataset.type === 'move') {
    const count = Number(top.dataset.count) + 1;
    top.dataset.count = String(count);
    top.querySelector('.type').textContent = `move × ${count}`;
    top.querySelector('code').textContent = text;
  } else {
    const item = document.createElement('li');
    item.dataset.type = type;
    item.dataset.count = '1';
    const badge = document.createElement('span');
    badge.className = `type ${type}`;
    badge.textContent = type;
    const code = document.createElement('code');
    code.textContent = text;
    item.append(badge, code);
    list.prepend(item);
    while (list.children.length > LOG_KEPT) list.lastElementChild.remove();
  }
  $('count').textContent = String(seq);
}

setInterval(() => {
  const now = performance.now();
  while (moveTimes.length && now - moveTimes[0] > 1000) moveTimes.shift();
  $('rate').textContent = String(moveTimes.length);
}, 250);

$('track').addEventListener('click', () => setTracking(!check.tracking));
$('clear').addEventListener('click', () => {
  trail = [];
  clicks = [];
  drawTrail();
  drawClicks();
});
$('retry').addEventListener('click', () => {
  clearTimeout(retryTimer);
  discover();
});
$('page-origin').textContent = window.location.origin;
discover();

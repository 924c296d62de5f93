// Finds Vorn Helper through the client module, shows what it sends and draws
// it on a map of the displays. Everything the helper sends is kept in
// window.vornCheck, so a person can look at it in the console and a script can
// read what this page saw.
import { connectHelper, DEFAULT_PORTS } from '../client/vorn-helper.js';
import { setUpRecording } from './record.js';

const TRAIL_POINTS = 300;
const CLICKS_KEPT = 40;
const LOG_KEPT = 80;
const RECORD_KEPT = 20000;
const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);

// Served from 127.0.0.1, the page takes itself for one on this computer,
// where no browser asks; a browser told to count its server as public asks,
// and `?public` says so, so that the page reads its question as one.
const helper = connectHelper({ local: new URLSearchParams(location.search).has('public') ? false : undefined });
const check = {
  state: 'searching', // searching, asking, connected, lost, absent, refused, protocol, blocked, unconfirmed, closed
  kind: 'waiting', // the module's kind of its latest state
  port: null,
  hello: null,
  displays: [],
  tracking: false,
  connections: 0, // hellos accepted since the page loaded
  received: [], // {seq, at (performance.now()), connection, message}
  setTracking,
  helper,
};
window.vornCheck = check;

let seq = 0;
let trail = []; // points {x, y}, or null where the trail breaks
let clicks = []; // {button, down: {x, y} | null, up: {x, y} | null}
const moveTimes = [];

// ---- What the helper says ---------------------------------------------------

helper.on('state', (change) => {
  check.port = change.port;
  check.kind = change.kind;
  switch (change.state) {
    case 'connected':
    case 'tracking':
      check.tracking = change.state === 'tracking';
      setState('connected');
      break;
    case 'searching':
      check.tracking = false;
      breakTrail();
      if (change.lost)
        setState('lost', 'Vorn Helper closed the connection',
          `${change.reason} This page keeps looking.`);
      else if (change.kind === 'asking')
        setState('asking', 'Answer your browser’s question', change.reason);
      else
        setState('searching', 'Looking for Vorn Helper…', '');
      break;
    case 'unavailable':
      reportUnavailable(change);
      break;
    default:
      setState('closed', 'Not looking for Vorn Helper', change.reason);
  }
});

helper.on('capture', () => showConnected());

helper.on('hello', (hello) => {
  check.connections += 1;
  check.port = hello.port;
  check.hello = hello;
  showHello(hello);
});

helper.on('displays', (displays) => showDisplays(displays));

helper.on('message', ({ message, text, at }) => {
  seq += 1;
  check.received.push({ seq, at, connection: check.connections, message: message ?? text });
  if (check.received.length > RECORD_KEPT) check.received.splice(0, check.received.length - RECORD_KEPT);
  log(message, text);
});

helper.on('pointer', (event) => {
  const point = { x: event.x, y: event.y };
  switch (event.type) {
    case 'move':
      moveTimes.push(event.receivedAt);
      trail.push(point);
      if (trail.length > TRAIL_POINTS) trail.splice(0, trail.length - TRAIL_POINTS);
      drawTrail();
      break;
    case 'down':
      clicks.push({ button: event.button, down: point, up: null });
      if (clicks.length > CLICKS_KEPT) clicks.splice(0, clicks.length - CLICKS_KEPT);
      drawClicks();
      break;
    default: {
      const open = clicks.findLast((c) => c.button === event.button && c.down && !c.up);
      if (open) open.up = point;
      else clicks.push({ button: event.button, down: null, up: point });
      drawClicks();
    }
  }
});

function reportUnavailable({ kind, reason, findings }) {
  const of = (outcome) => findings.filter((f) => f.outcome === outcome).map((f) => f.port);
  const other = of('other');
  const otherNote = other.length
    ? ` ${portList(other)} ${other.length > 1 ? 'are' : 'is'} used by a program that is not Vorn Helper.`
    : '';
  switch (kind) {
    case 'blocked':
      // The module looks again by itself as soon as the browser allows it.
      setState('blocked', 'This browser blocks this site from reaching Vorn Helper',
        `${reason} This page connects as soon as it is allowed, without a reload.`);
      break;
    case 'csp':
    case 'frame':
    case 'insecure':
      // The page itself forbids it: no question the person answers helps.
      setState('blocked', 'This page may not reach Vorn Helper', reason);
      break;
    case 'unconfirmed':
      setState('unconfirmed', 'No answer — this browser may be asking you', `${reason} This page keeps looking.`);
      break;
    case 'wrong-protocol':
      setState('protocol', 'Vorn Helper speaks another protocol', `${reason} This page keeps looking.`);
      break;
    case 'refused':
      setState('refused', 'Vorn Helper refused this page',
        `Something answers on ${portList(of('refused'))} but closed the connection before it opened. ` +
        'Vorn Helper does that to pages it does not trust: it accepts only the Vorn web app and pages ' +
        `served over http or https from localhost or 127.0.0.1. ${originAdvice()}${otherNote} ` +
        'This page keeps looking.');
      break;
    default:
      setState('absent', 'No helper answers',
        `Nothing answered on 127.0.0.1 at ports ${DEFAULT_PORTS.join(', ')}. Start Vorn Helper; ` +
        `this page keeps looking.${otherNote}`);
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

function setTracking(on) {
  const sent = helper.track(Boolean(on));
  if (!sent) return false;
  // A recording holds tracking on until it stops, whatever this button says.
  check.tracking = helper.tracking;
  if (!check.tracking) breakTrail();
  showConnected();
  return true;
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
  $('retry').hidden = state === 'connected' || state === 'searching' || state === 'asking';
  if (state !== 'connected') $('track').textContent = 'Start tracking';
}

function showConnected() {
  showCapture();
  if (check.state !== 'connected') return;
  const problem = helper.capture?.problem;
  // A helper that froze with its socket open looks like a still pointer: asked, it says nothing.
  const silent = check.tracking && helper.answering === false;
  check.answering = helper.answering;
  $('status').textContent = silent ? 'Connected — Vorn Helper does not answer'
    : check.tracking ? 'Connected — tracking the pointer' : 'Connected to Vorn Helper';
  $('status-detail').textContent = silent
    ? 'Vorn Helper was asked whether it still answers and said nothing: it may be stuck. Nothing it saw since ' +
      'reaches this page until it answers again.'
    : check.tracking
      ? (problem || 'Move the pointer and click anywhere on your displays: each message appears below and on the map.')
      : 'Press “Start tracking” to receive the pointer’s moves and clicks.';
  $('track').textContent = check.tracking ? 'Stop tracking' : 'Start tracking';
  $('track').classList.toggle('on', check.tracking);
}

// What the helper says it can see right now, in the facts and on the page's body.
function showCapture() {
  const capture = helper.capture;
  check.capture = capture;
  const seen = (on) => (on ? 'seen' : 'not seen');
  $('hello-capture').textContent = !capture ? 'not reported by this helper'
    : capture.pending ? 'waiting for the desktop’s answer'
      : `positions ${seen(capture.positions)}, clicks ${seen(capture.clicks)}`;
  document.body.dataset.capture = !capture ? 'unknown' : capture.pending ? 'pending'
    : capture.positions && capture.clicks ? 'seen' : 'missing';
}

function showHello(hello) {
  $('hello').hidden = false;
  $('hello-port').textContent = String(check.port);
  $('hello-app').textContent = String(hello.app);
  $('hello-version').textContent = String(hello.version);
  $('hello-protocol').textContent = String(hello.protocol);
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
  const displays = list; // the module's list: valid entries only, frozen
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
$('retry').addEventListener('click', () => helper.retry());
$('page-origin').textContent = window.location.origin;
setUpRecording(helper, check);

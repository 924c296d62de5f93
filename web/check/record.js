// The check page's recording: a capture of the screen (getDisplayMedia), the
// helper's events gathered with record() from the capture's first frame on,
// and, once stopped, the recording's clicks and moves drawn over the capture's
// last frame where matchTrack() places them. What it saw is kept in
// window.vornCheck.recording.
import { matchTrack, pointInCapture, pointInLayout, record } from '../client/vorn-helper.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const $ = (id) => document.getElementById(id);

export function setUpRecording(helper, check) {
  const shown = { state: 'idle', match: null, result: null, error: '', device: '', started: false };
  check.recording = shown;
  let session = null; // {stream, track, recording, stop}

  const button = $('record');
  const say = (text) => { $('record-status').textContent = text; };
  const showButton = () => {
    button.textContent = session ? 'Stop recording' : 'Record the screen';
    button.classList.toggle('on', Boolean(session));
  };

  async function start() {
    shown.error = '';
    shown.result = null;
    shown.started = false;
    let stream;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia({ video: { displaySurface: 'monitor' }, audio: false });
    } catch (error) {
      shown.state = 'idle';
      shown.error = `${error.name}: ${error.message}`;
      say(`No capture: ${shown.error}`);
      return;
    }
    const [track] = stream.getVideoTracks();
    shown.device = track.getSettings().deviceId ?? track.label;
    const video = $('record-video');
    video.srcObject = stream;
    $('record-view').hidden = false;
    $('record-shot').hidden = true;
    await video.play().catch(() => {});
    // The recording's zero is its first frame, on the page's clock.
    const recording = record(helper);
    const stop = new AbortController();
    session = { stream, track, recording, stop, video };
    shown.state = 'recording';
    showButton();
    firstFrame(video).then((time) => {
      if (recording.stopped) return;
      recording.setStart(time);
      shown.started = true;
    });
    track.addEventListener('ended', () => finish(), { signal: stop.signal });
    showMatch(track);
    // A display change or a new frame size may change what the capture shows.
    helper.on('displays', () => showMatch(track), { signal: stop.signal });
    video.addEventListener('resize', () => showMatch(track), { signal: stop.signal });
  }

  // What the capture shows: matched by its frame size, and where two displays
  // of one size cannot be told apart, by the person's answer in the chooser.
  function showMatch(track) {
    const chooser = $('record-choose');
    const open = matchTrack(track, helper.displays);
    chooser.hidden = open.kind !== 'ambiguous';
    const ids = open.displays.map((d) => String(d.id));
    if (open.kind === 'ambiguous' && [...chooser.options].slice(1).map((o) => o.value).join() !== ids.join()) {
      chooser.replaceChildren(new Option('Which screen did you share?', ''), ...open.displays.map((d) =>
        new Option(`display ${d.id} (${d.width} × ${d.height} at ${d.x}, ${d.y})`, String(d.id))));
    }
    const chosen = chooser.hidden || !chooser.value ? undefined : Number(chooser.value);
    const match = chosen === undefined ? open : matchTrack(track, helper.displays, { display: chosen });
    shown.match = match;
    const { width, height } = match.size;
    say(match.kind === 'display' ? `Recording display ${match.displays[0].id} (${width} × ${height} pixels).`
      : match.kind === 'desktop' ? `Recording the whole desktop: ${match.displays.length} displays in one ` +
        `picture of ${width} × ${height} pixels.`
        : match.reason);
    return match;
  }

  function finish() {
    if (!session) return;
    const { stream, track, recording, stop, video } = session;
    session = null;
    showMatch(track);
    const result = recording.stop();
    shown.result = result;
    shown.state = 'stopped';
    freeze(video);
    stop.abort();
    for (const t of stream.getTracks()) t.stop();
    $('record-view').hidden = true;
    draw(result, shown.match);
    showButton();
  }

  button.addEventListener('click', () => (session ? finish() : start()));
  $('record-choose').addEventListener('change', () => {
    if (session) showMatch(session.track);
    else if (shown.result && shown.match) {
      const settings = { displaySurface: 'monitor', ...shown.match.size };
      draw(shown.result, showMatch({ getSettings: () => settings }));
    }
  });
  check.startRecording = start;
  check.stopRecording = finish;
}

// The page time of the video's first frame: its captureTime where the browser
// gives one, else the time it was shown.
function firstFrame(video) {
  return new Promise((resolve) => {
    if (typeof video.requestVideoFrameCallback !== 'function') {
      resolve(performance.now());
      return;
    }
    video.requestVideoFrameCallback((now, metadata) => resolve(metadata.captureTime ?? metadata.expectedDisplayTime ?? now));
  });
}

// The capture's last frame, kept in the canvas after the capture ends.
function freeze(video) {
  const canvas = $('record-frame');
  canvas.width = video.videoWidth || 1;
  canvas.height = video.videoHeight || 1;
  canvas.getContext('2d').drawImage(video, 0, 0);
}

function svg(name, attributes, text) {
  const element = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  if (text !== undefined) element.textContent = text;
  return element;
}

// The recording's events over its last frame, in the frame's pixels.
function draw(result, match) {
  const canvas = $('record-frame');
  const overlay = $('record-overlay');
  $('record-shot').hidden = false;
  overlay.setAttribute('viewBox', `0 0 ${canvas.width} ${canvas.height}`);
  overlay.replaceChildren();
  const size = { width: canvas.width, height: canvas.height };
  // The last frame shows the last display list: each event goes on the
  // display it was made on, wherever that display lies now (one may have
  // moved, or another been added, since).
  const last = result.layouts.length - 1;
  const place = (p) => {
    const point = !p || p.layout === last ? p : pointInLayout(p, result.layouts[p.layout].displays, result.displays);
    return point && match && pointInCapture(match, point, size);
  };
  const unit = Math.max(canvas.width, canvas.height) / 300;
  const trail = result.moves.map(place).filter(Boolean);
  if (trail.length)
    overlay.append(svg('path', { class: 'trail', d: trail.map((p, i) => `${i ? 'L' : 'M'} ${p.x} ${p.y}`).join(' '),
      'stroke-width': unit }));
  for (const click of result.clicks) {
    const down = place(click.down);
    const up = place(click.up);
    const group = svg('g', { class: `click b${Math.min(click.button, 3)}`, 'data-button': String(click.button),
      'data-time': String(click.down?.time ?? click.up.time) });
    if (up) group.append(svg('circle', { class: up.inside ? 'up' : 'up off', cx: up.x, cy: up.y, r: unit * 5,
      'stroke-width': unit }));
    if (down) {
      group.append(svg('circle', { class: down.inside ? 'down' : 'down off', cx: down.x, cy: down.y, r: unit * 3.5 }));
      group.append(svg('text', { x: down.x, y: down.y, 'font-size': unit * 4.5, 'text-anchor': 'middle',
        'dominant-baseline': 'central' }, String(click.button)));
    }
    overlay.append(group);
  }
  const outside = result.clicks.filter((c) => { const p = place(c.down ?? c.up); return p && !p.inside; }).length;
  const list = $('record-facts');
  const gaps = result.gaps.map((g) => `${(g.from / 1000).toFixed(1)}–${(g.to / 1000).toFixed(1)} s: ` +
    `${g.positions && g.clicks ? 'nothing seen' : g.positions ? 'no moves' : 'no clicks'} (${g.reason})`);
  list.replaceChildren(...[
    `${(result.duration / 1000).toFixed(1)} s, ${result.moves.length} moves, ${result.clicks.length} clicks`,
    match?.frame ? `Drawn on the capture of ${match.kind === 'desktop' ? 'the whole desktop'
      : `display ${match.displays[0].id}`} (${canvas.width} × ${canvas.height} pixels)` +
      `${outside ? `; ${outside} ${outside === 1 ? 'click was' : 'clicks were'} off it, on another display` : ''}.`
      : `Not drawn: ${match?.reason ?? 'no capture.'}`,
    ...(gaps.length ? gaps : ['No gaps: the helper saw the pointer throughout.']),
  ].map((text) => Object.assign(document.createElement('li'), { textContent: text })));
}

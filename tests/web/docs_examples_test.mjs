// The examples of docs/protocol.md, run as written against the fake helper:
// each js block is taken from the document, its imports pointed at the
// module in this tree, and run as a module with the page's own pieces (its
// buttons, its drawing, the browser's capture) standing in around it. What the
// example does is then played through the fake, each step with a bounded wait.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { fakeHelper } from '../../web/client/testing.js';

const client = new URL('../../web/client/', import.meta.url);
const doc = readFileSync(new URL('../../docs/protocol.md', import.meta.url), 'utf8');
const blocks = [...doc.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// Settles with the promise, or fails after `ms`: no example may hang the suite.
function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

const until = (check, ms, what) => within(new Promise((resolve) => {
  const poll = () => (check() ? resolve() : setTimeout(poll, 5));
  poll();
}), ms, what);

const dir = mkdtempSync(join(tmpdir(), 'vorn-docs-'));
let count = 0;
// Runs one block as a module, with `page` (the stand-ins) on globalThis.
async function run(block, page) {
  const source = block
    .replaceAll("'vorn-helper-client/testing'", `'${new URL('testing.js', client)}'`)
    .replaceAll("'vorn-helper-client'", `'${new URL('vorn-helper.js', client)}'`)
    .replace(/^\/\/ …$/m, 'await play();') + // the recording's own time, played by the test
    // The example's own connection, where it makes one, for the test to close.
    '\ntry { globalThis.exampleHelper = helper; } catch (e) { /* it uses the page’s */ }\n';
  const file = join(dir, `example${count++}.mjs`);
  writeFileSync(file, source);
  Object.assign(globalThis, page);
  await within(import(pathToFileURL(file)), 5000, 'the example itself');
}

// connectHelper() without options reaches the fake: its socket is the page's WebSocket.
function installFake(options = {}) {
  const fake = fakeHelper({ displays: [{ id: 1, x: 0, y: 0, width: 1920, height: 1080, pixelWidth: 1920,
    pixelHeight: 1080, scale: 1, main: true }, { id: 2, x: 1920, y: 0, width: 1280, height: 1024,
    pixelWidth: 1280, pixelHeight: 1024, scale: 1, main: false }], ...options });
  globalThis.WebSocket = fake.WebSocket;
  return fake;
}

const button = () => ({ hidden: false, onclick: null });

test('the docs hold the examples this test runs', () => {
  assert.equal(blocks.length, 4, 'a new example needs its run here');
});

test('the first example: status, a click on the recorded display, and tracking from the button', async () => {
  const fake = installFake();
  const page = { shown: [], warned: [], clicks: [], recordButton: button(), stopButton: button(),
    recordedDisplay: { id: 2 }, videoSize: { width: 640, height: 512 } };
  page.showStatus = (kind, reason) => page.shown.push([kind, reason]);
  page.warn = (text) => page.warned.push(text);
  page.recording = { addClick: (time, point, button) => page.clicks.push({ time, point, button }) };
  await run(blocks[0], page);
  await until(() => page.shown.some(([kind]) => kind === 'connected'), 2000, 'connected');
  await within(page.recordButton.onclick(), 2000, 'the record button');
  await until(() => page.shown.at(-1)[0] === 'tracking', 2000, 'tracking');
  await fake.click(0, 100, 100); // on display 1: not recorded
  await fake.click(1, 2560, 512); // in the middle of display 2
  assert.deepEqual(page.clicks.map((c) => [c.point, c.button]), [[{ x: 320, y: 256, inside: true }, 1]]);
  await fake.setCapture({ clicks: false, problem: 'Clicks are off' });
  assert.deepEqual(page.warned, ['Clicks are off']);
  page.stopButton.onclick();
  await until(() => page.shown.at(-1)[0] === 'connected', 2000, 'tracking off');
  globalThis.exampleHelper.close();
});

test('the recording example: clicks before and after a display change drawn where they were made', async () => {
  const fake = installFake();
  const page = { drawn: [], helper: null, stopped: new AbortController() };
  const { connectHelper } = await import(new URL('vorn-helper.js', client));
  page.helper = connectHelper();
  await within(page.helper.connected({ timeout: 2000 }), 3000, 'connected');
  // The whole desktop, shared before a third display is added on the right:
  // its frames grow from 3200 to 4480 pixels wide.
  const track = { getSettings: () => ({ displaySurface: 'monitor', width: fake.displays.length === 2 ? 3200 : 4480,
    height: 1080 }) };
  const mediaDevices = { getDisplayMedia: async () => ({ getVideoTracks: () => [track] }) };
  page.recorder = { start() { this.onstart?.({ timeStamp: performance.now() }); } };
  page.drawClick = (point) => page.drawn.push(point);
  page.play = async () => {
    await fake.click(0, 2000, 100); // on display 2
    await fake.setDisplays([...fake.displays, { ...fake.displays[1], id: 3, x: 3200 }]);
    await fake.click(0, 3300, 100); // on display 3
  };
  const navigator = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  Object.defineProperty(globalThis, 'navigator', { configurable: true, value: { mediaDevices } });
  try {
    await run(blocks[1], page);
  } finally {
    if (navigator) Object.defineProperty(globalThis, 'navigator', navigator);
    else delete globalThis.navigator;
  }
  // Each in the frames of its own time, where it was made.
  assert.deepEqual(page.drawn, [{ x: 2000, y: 100, inside: true }, { x: 3300, y: 100, inside: true }]);
  page.helper.close();
});

test('the fake helper’s own example runs as an app test would', async () => {
  installFake();
  const { connectHelper } = await import(new URL('vorn-helper.js', client));
  const tests = [];
  const apps = [];
  // The app the example tests: it connects with the options it is given, tracks, and warns with the capture's problem.
  const page = { test: (name, body) => tests.push([name, body]), assert, startApp: ({ helperOptions }) => {
    const app = { helper: connectHelper(helperOptions), warning: () => app.helper.capture?.problem ?? '' };
    app.helper.track(true);
    apps.push(app);
    return app;
  } };
  await run(blocks[2], page);
  assert.equal(tests.length, 1);
  await within(tests[0][1](), 5000, tests[0][0]);
  for (const app of apps) app.helper.close();
});

test('the if-allowed example: a page on this computer connects at once, and the button stays hidden', async () => {
  installFake();
  const { connectHelper } = await import(new URL('vorn-helper.js', client));
  const page = { connectHelper, connectButton: button(), blockedHelp: button(), statusLine: { textContent: '' } };
  await run(blocks[3], page);
  await until(() => globalThis.exampleHelper.state === 'connected', 2000, 'connected');
  assert.deepEqual([page.connectButton.hidden, page.blockedHelp.hidden], [true, true]);
  globalThis.exampleHelper.close();
});

test.after(() => rmSync(dir, { recursive: true, force: true }));

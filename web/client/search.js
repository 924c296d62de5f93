// The pure pieces of finding the helper: the waits between searches, why a
// search found nothing (in words for a person, and by kind), and the page's
// own facts that decide it. No sockets, no timers.

export const DEFAULT_PORTS = Object.freeze([47821, 47822, 47823]);
export const PROTOCOL = 1;
export const DEFAULT_HOST = '127.0.0.1'; // not "localhost": that may resolve to ::1, where the helper does not listen
export const DEFAULT_RETRY = Object.freeze({ first: 500, factor: 2, max: 10000, jitter: 0.2 });

// Milliseconds to wait before search number `attempt` (0 for the first retry
// after a failure): first, first × factor, … never more than max. Given
// `random` (0 ≤ r < 1), the wait is spread by ± jitter × wait (the cap too), so that the
// tabs and pages a helper restart left searching do not all come back at once.
export function retryDelay(attempt, { first, factor, max, jitter = 0 } = DEFAULT_RETRY, random = null) {
  const delay = Math.min(first * factor ** Math.max(0, attempt), max);
  const spread = random && jitter > 0 ? 1 + jitter * (2 * random() - 1) : 1;
  return Math.round((Number.isFinite(delay) ? delay : max) * spread);
}

function portList(ports) {
  return ports.length === 1 ? `port ${ports[0]}` : `ports ${ports.join(', ')}`;
}

export const BLOCKED_REASON = 'This browser blocks this site from reaching apps on this computer, so it ' +
  'cannot reach Vorn Helper. Allow it in the site’s settings (the icon left of the address): let the site ' +
  'reach apps and services on this device.';

export const ASKING_REASON = 'This browser may be asking you to let this site reach apps on this computer: ' +
  'answer its question to connect to Vorn Helper.';

export const INSECURE_REASON = 'This page is not a secure context (it was not loaded over https), and ' +
  'browsers let such pages reach no apps on this computer, so it cannot reach Vorn Helper. Open it over https.';

export const FRAME_REASON = 'This page runs in a frame that does not pass on the permission to reach apps on ' +
  'this computer, so it cannot reach Vorn Helper. The page that embeds it must allow it: ' +
  '<iframe allow="loopback-network" …>.';

// The sources a page's Content-Security-Policy must name in its connect-src
// for the module to reach the helper: its WebSockets and its plain requests.
export function connectSources(ports = DEFAULT_PORTS, host = DEFAULT_HOST) {
  return [...ports.map((port) => `ws://${host}:${port}`), ...ports.map((port) => `http://${host}:${port}`)]
    .join(' ');
}

// Why no port answered as the helper: a machine-readable kind and words for a
// person. `permission` is the browser's loopback permission ('granted',
// 'prompt', 'denied', or null where the browser has none); `asked` whether an
// attempt was held while it said prompt, in this search or an earlier one
// (the browser may have been asking the person). What the page itself
// forbids comes first, as nothing else can help then: `policy` (its
// Content-Security-Policy blocked the helper's addresses), `frame` (a frame
// that was not given the permission) and `insecure` (not a secure context).
export function unavailableReason(findings, ports, { permission = null, asked = false, deniedBefore = false,
  policy = false,
  frame = false, insecure = false, host = DEFAULT_HOST } = {}) {
  if (policy)
    return { kind: 'csp', reason: 'This page’s Content-Security-Policy does not let it reach Vorn Helper. ' +
      `Add these sources to its connect-src: ${connectSources(ports, host)}` };
  if (frame) return { kind: 'frame', reason: FRAME_REASON };
  const of = (outcome) => findings.filter((f) => f.outcome === outcome);
  const answered = findings.some((f) => ['protocol', 'refused', 'other'].includes(f.outcome));
  if (insecure && !answered) return { kind: 'insecure', reason: INSECURE_REASON };
  if (permission === 'denied') return { kind: 'blocked', reason: BLOCKED_REASON };
  const protocol = of('protocol');
  if (protocol.length) {
    const f = protocol[0];
    return { kind: 'wrong-protocol', reason: `Vorn Helper on port ${f.port} speaks protocol ${f.protocol}, ` +
      `but this page needs protocol ${PROTOCOL}. Update Vorn Helper, or reload the page if Vorn was updated.` };
  }
  const refused = of('refused').map((f) => f.port);
  if (refused.length)
    return { kind: 'refused', reason: `Vorn Helper refused this page (on ${portList(refused)}). It accepts ` +
      'only the Vorn web app and pages served over http or https from localhost or 127.0.0.1.' };
  const other = of('other').map((f) => f.port);
  const note = other.length ? ` A program that is not Vorn Helper holds ${portList(other)}.` : '';
  // Nothing answered. While the permission says prompt, an attempt the
  // browser held may have been its question to the person; attempts that all
  // failed at once were let through, and found nothing.
  // Chromium 156, set to ask again after the person blocked the site, goes on
  // failing its attempts at once and asks nothing, also after a reload.
  if (permission === 'prompt' && deniedBefore)
    return { kind: 'unconfirmed', reason: `Nothing answered on ${portList(ports)}. This browser blocked this ` +
      'site before, and may still refuse it without asking though its setting now says “Ask”: allow the site ' +
      'in its settings (the icon left of the address) to reach apps and services on this device. If you did, ' +
      `start Vorn Helper.${note}` };
  if (permission === 'prompt' && (asked || findings.some((f) => f.held)))
    return { kind: 'unconfirmed', reason: `Nothing answered on ${portList(ports)}. This browser may be ` +
      'asking you to let this site reach apps on this computer, or may have blocked it: answer its ' +
      `question, or allow it in the site’s settings. If you did, start Vorn Helper.${note}` };
  return { kind: 'absent',
    reason: `Vorn Helper is not running: nothing answered on ${portList(ports)}. Start Vorn Helper.${note}` };
}

// Whether a page on `hostname` is on this computer, where the browsers'
// loopback permission does not apply.
export function isLocalHost(hostname) {
  return /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/i.test(hostname ?? '');
}

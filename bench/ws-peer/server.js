// node server.js PORT TRIGGERPORT
// What a user would otherwise write with the ws package: a WebSocket server
// on 127.0.0.1:PORT that greets each client with a hello, marks clients that
// send {"type":"track","on":true}, and for each UDP datagram on
// 127.0.0.1:TRIGGERPORT sends the same "down" message the helper would to
// every tracking client, serialised once.
'use strict';
const dgram = require('dgram');
const { WebSocketServer } = require('ws');

const [port, triggerPort] = process.argv.slice(2).map(Number);
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
const tracking = new Set();

wss.on('connection', (socket) => {
  socket.send(JSON.stringify({ type: 'hello', app: 'vorn-helper', version: 'bench', protocol: 1, displays: [] }));
  socket.on('message', (data, isBinary) => {
    if (isBinary) return;
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (!message || message.type !== 'track') return;
    if (message.on === true) tracking.add(socket); else tracking.delete(socket);
  });
  socket.on('close', () => tracking.delete(socket));
});

const trigger = dgram.createSocket('udp4');
trigger.on('message', (datagram) => {
  const t = Number(datagram.toString());
  const text = JSON.stringify({ type: 'down', t, x: 100.5, y: 200.5, button: 0 });
  for (const socket of tracking) socket.send(text);
});
trigger.bind(triggerPort, '127.0.0.1');
wss.on('listening', () => { process.stdout.write('ready\n'); });

// The capture server's requests as the Wayland suite makes them. Every request goes out
// through `send`, so a change of the wire protocol is made here once.
import { connect, keyFor, PORT } from '../integration/capture-helpers.mjs';
import { makeTicket } from '../tools/capture-tickets.mjs';

// With a ticket made with the key of the host on `port`, as the shell's page makes them.
export function send(ws, request, port = PORT) {
  const use = request.op === 'start' ? 'start' : 'list';
  const kind = use === 'start' ? String(request.kind ?? '') : '';
  const id = use === 'start' ? String(request.id ?? '') : '';
  ws.send(JSON.stringify({ ...request, ticket: makeTicket(keyFor(port), use, kind, id).ticket }));
}

// A list request: the reply and every thumbnail until the server closes.
export async function list({ port } = {}) {
  const ws = await connect(port);
  return new Promise((res) => {
    let reply = null;
    const thumbs = [];
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = JSON.parse(data.toString());
      if (!reply) reply = m;
      else thumbs.push(m);
    });
    ws.on('close', () => res({ reply, thumbs }));
    send(ws, { op: 'list' }, port);
  });
}

// A start request: the reply (null when the connection closes first), every picture
// and how the connection ended.
export async function start(kind, id, { port, extra } = {}) {
  const ws = await connect(port);
  const share = { ws, reply: null, pictures: [], closed: false, texts: [] };
  share.replied = new Promise((res) => { share.onReply = res; });
  share.ended = new Promise((res) => ws.on('close', () => { share.closed = true; share.onReply?.(null); res(); }));
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const m = JSON.parse(data.toString());
      if (!share.reply) { share.reply = m; share.onReply(m); } else share.texts.push(m);
      return;
    }
    share.pictures.push({ tag: data[0], jpeg: data.subarray(1), at: Date.now() });
  });
  send(ws, { op: 'start', kind, id, ...extra }, port);
  return share;
}

// The capture server's requests as the Wayland suite makes them. Every request goes out
// through `send`, so a change of the wire protocol is made here once.
import { connect } from '../integration/capture-helpers.mjs';

export function send(ws, request) {
  ws.send(JSON.stringify(request));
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
    send(ws, { op: 'list' });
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
  send(ws, { op: 'start', kind, id, ...extra });
  return share;
}

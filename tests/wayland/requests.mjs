// The capture server's requests as the Wayland suite makes them. Every request goes out
// through `send`, so a change of the wire protocol is made here once.
import { connect, keyFor, PORT } from '../integration/capture-helpers.mjs';
import { makeTicket } from '../tools/capture-tickets.mjs';

// With a ticket made with the key of the host on `port`, as the shell's page makes them.
// Returns the proof the reply must carry.
export function send(ws, request, port = PORT) {
  const use = request.op === 'start' ? 'start' : 'list';
  const kind = use === 'start' ? String(request.kind ?? '') : '';
  const id = use === 'start' ? String(request.id ?? '') : '';
  const { ticket, proof } = makeTicket(keyFor(port), use, kind, id);
  ws.send(JSON.stringify({ ...request, ticket }));
  return proof;
}

// A reply as the tests compare it: its proof checked, then left out.
function proven(reply, proof) {
  if (!reply || reply.proof === undefined) return reply;
  if (reply.proof !== proof) throw new Error(`a reply without the key's proof: ${JSON.stringify(reply)}`);
  const { proof: _, ...rest } = reply;
  return rest;
}

// A list request: the reply and every thumbnail until the server closes.
export async function list({ port } = {}) {
  const ws = await connect(port);
  return new Promise((res) => {
    let reply = null;
    let proof = null;
    const thumbs = [];
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const m = JSON.parse(data.toString());
      if (!reply) reply = proven(m, proof);
      else thumbs.push(m);
    });
    ws.on('close', () => res({ reply, thumbs }));
    proof = send(ws, { op: 'list' }, port);
  });
}

// A start request: the reply (null when the connection closes first), every picture
// and how the connection ended.
export async function start(kind, id, { port, extra } = {}) {
  const ws = await connect(port);
  const share = { ws, reply: null, pictures: [], closed: false, texts: [] };
  share.replied = new Promise((res) => { share.onReply = res; });
  share.ended = new Promise((res) => ws.on('close', () => { share.closed = true; share.onReply?.(null); res(); }));
  let proof = null;
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const m = JSON.parse(data.toString());
      if (!share.reply) { share.reply = proven(m, proof); share.onReply(share.reply); } else share.texts.push(m);
      return;
    }
    share.pictures.push({ tag: data[0], jpeg: data.subarray(1), at: Date.now() });
  });
  proof = send(ws, { op: 'start', kind, id, ...extra }, port);
  return share;
}

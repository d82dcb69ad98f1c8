// A click at a place of KWin's screen through its fake-input protocol
// (org_kde_kwin_fake_input, open to every client when KWin runs with
// KWIN_WAYLAND_NO_PERMISSION_CHECKS=1), spoken on the Wayland wire as pointer.mjs speaks
// the wlr one: KDE's chooser offers its cards no accessible action, so they are clicked.
import net from 'node:net';
import path from 'node:path';

const BTN_LEFT = 0x110;

function message(id, opcode, args) {
  const body = Buffer.concat(args);
  const head = Buffer.alloc(8);
  head.writeUInt32LE(id, 0);
  head.writeUInt32LE(((8 + body.length) << 16) | opcode, 4);
  return Buffer.concat([head, body]);
}
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; };
const fixed = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(Math.round(v * 256)); return b; };
const str = (s) => {
  const text = Buffer.from(`${s}\0`, 'utf8');
  const padded = Buffer.alloc(Math.ceil(text.length / 4) * 4);
  text.copy(padded);
  return Buffer.concat([u32(text.length), padded]);
};

export async function clickAt(x, y) {
  const socket = path.join(process.env.XDG_RUNTIME_DIR, process.env.WAYLAND_DISPLAY);
  const conn = net.createConnection(socket);
  await new Promise((resolve, reject) => { conn.once('connect', resolve); conn.once('error', reject); });
  let buf = Buffer.alloc(0);
  const globals = new Map();
  const waiters = [];
  let failure = null;
  conn.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 8) {
      const id = buf.readUInt32LE(0);
      const word = buf.readUInt32LE(4);
      const size = word >>> 16;
      if (buf.length < size) break;
      const body = buf.subarray(8, size);
      const opcode = word & 0xffff;
      if (id === 2 && opcode === 0) {
        const len = body.readUInt32LE(4);
        globals.set(body.toString('utf8', 8, 8 + len - 1), { name: body.readUInt32LE(0) });
      } else if (id === 1 && opcode === 0) {
        failure = new Error(`wayland error ${body.readUInt32LE(4)} on object ${body.readUInt32LE(0)}`);
      } else if (id >= 3 && opcode === 0) {
        waiters.filter((w) => w.id === id).forEach((w) => w.resolve());
      }
      buf = buf.subarray(size);
    }
  });
  let next = 3;
  const roundTrip = () => new Promise((resolve) => {
    const id = next++;
    waiters.push({ id, resolve });
    conn.write(message(1, 0, [u32(id)]));
  });
  conn.write(message(1, 1, [u32(2)]));
  await roundTrip();
  const global = globals.get('org_kde_kwin_fake_input');
  if (!global) throw new Error('the compositor offers no fake input');
  const input = next++;
  conn.write(message(2, 0, [u32(global.name), str('org_kde_kwin_fake_input'), u32(4), u32(input)]));
  conn.write(message(input, 0, [str('talvoro-tests'), str('answers the chooser')])); // authenticate
  conn.write(message(input, 9, [fixed(x), fixed(y)])); // pointer_motion_absolute
  await roundTrip();
  conn.write(message(input, 2, [u32(BTN_LEFT), u32(1)])); // button pressed
  await roundTrip();
  conn.write(message(input, 2, [u32(BTN_LEFT), u32(0)]));
  await roundTrip();
  conn.end();
  if (failure) throw failure;
}

// A pointer device of the compositor's own, made over the wlr virtual-pointer protocol: presses
// and moves reach clients as a person's would, with the compositor's serials, so a window's
// system move starts as it does under a hand. The Wayland wire format is spoken directly: no
// client library here knows this protocol.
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
const str = (s) => {
  const text = Buffer.from(`${s}\0`, 'utf8');
  const padded = Buffer.alloc(Math.ceil(text.length / 4) * 4);
  text.copy(padded);
  return Buffer.concat([u32(text.length), padded]);
};

// Connects to the compositor of WAYLAND_DISPLAY; resolves { moveTo, press, release, close }.
export async function virtualPointer({ width = 1920, height = 1080 } = {}) {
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
        // wl_registry.global(name, interface, version)
        const len = body.readUInt32LE(4);
        globals.set(body.toString('utf8', 8, 8 + len - 1), body.readUInt32LE(0));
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
    conn.write(message(1, 0, [u32(id)])); // wl_display.sync
  });
  conn.write(message(1, 1, [u32(2)])); // wl_display.get_registry
  await roundTrip();
  const name = globals.get('zwlr_virtual_pointer_manager_v1');
  if (!name) throw new Error('the compositor offers no virtual pointer');
  const manager = next++;
  conn.write(message(2, 0, [u32(name), str('zwlr_virtual_pointer_manager_v1'), u32(1), u32(manager)]));
  const pointer = next++;
  conn.write(message(manager, 0, [u32(0), u32(pointer)])); // create_virtual_pointer(no seat: the default)
  await roundTrip();
  if (failure) throw failure;
  const time = () => u32(Math.floor(performance.now()));
  const send = async (...msgs) => {
    conn.write(Buffer.concat([...msgs, message(pointer, 4, [])])); // frame
    await roundTrip();
    if (failure) throw failure;
  };
  return {
    moveTo: (x, y) => send(message(pointer, 1, [time(), u32(Math.round(x)), u32(Math.round(y)), u32(width), u32(height)])),
    press: () => send(message(pointer, 2, [time(), u32(BTN_LEFT), u32(1)])),
    release: () => send(message(pointer, 2, [time(), u32(BTN_LEFT), u32(0)])),
    close: () => conn.end(),
  };
}

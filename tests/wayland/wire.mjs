// A client of the compositor of WAYLAND_DISPLAY speaking the Wayland wire format directly, for
// the test input devices (pointer.mjs, kde_input.mjs): no client library here knows their
// protocols. Only what they need: the registry's globals, requests, and round trips.
import net from 'node:net';
import path from 'node:path';

export const BTN_LEFT = 0x110;

export function message(id, opcode, args) {
  const body = Buffer.concat(args);
  const head = Buffer.alloc(8);
  head.writeUInt32LE(id, 0);
  head.writeUInt32LE(((8 + body.length) << 16) | opcode, 4);
  return Buffer.concat([head, body]);
}
export const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); return b; };
export const fixed = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(Math.round(v * 256)); return b; };
export const str = (s) => {
  const text = Buffer.from(`${s}\0`, 'utf8');
  const padded = Buffer.alloc(Math.ceil(text.length / 4) * 4);
  text.copy(padded);
  return Buffer.concat([u32(text.length), padded]);
};

// Connects and reads the registry; resolves { bind, newId, write, roundTrip, check, end }.
export async function connectWayland() {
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
  const newId = () => next++;
  const roundTrip = () => new Promise((resolve) => {
    const id = newId();
    waiters.push({ id, resolve });
    conn.write(message(1, 0, [u32(id)])); // wl_display.sync
  });
  conn.write(message(1, 1, [u32(2)])); // wl_display.get_registry
  await roundTrip();
  return {
    // Binds the global of that interface at that version; the new object's id, or null.
    bind(iface, version) {
      const name = globals.get(iface);
      if (!name) return null;
      const id = newId();
      conn.write(message(2, 0, [u32(name), str(iface), u32(version), u32(id)]));
      return id;
    },
    newId,
    write: (...msgs) => conn.write(Buffer.concat(msgs)),
    roundTrip,
    // Throws the compositor's protocol error, if it sent one.
    check() { if (failure) throw failure; },
    end: () => conn.end(),
  };
}

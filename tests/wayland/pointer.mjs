// A pointer device of the compositor's own, made over the wlr virtual-pointer protocol: presses
// and moves reach clients as a person's would, with the compositor's serials, so a window's
// system move starts as it does under a hand.
import { BTN_LEFT, connectWayland, message, u32 } from './wire.mjs';

// Connects to the compositor of WAYLAND_DISPLAY; resolves { moveTo, press, release, close }.
export async function virtualPointer({ width = 1920, height = 1080 } = {}) {
  const wl = await connectWayland();
  const manager = wl.bind('zwlr_virtual_pointer_manager_v1', 1);
  if (!manager) throw new Error('the compositor offers no virtual pointer');
  const pointer = wl.newId();
  wl.write(message(manager, 0, [u32(0), u32(pointer)])); // create_virtual_pointer(no seat: the default)
  await wl.roundTrip();
  wl.check();
  const time = () => u32(Math.floor(performance.now()));
  const send = async (...msgs) => {
    wl.write(...msgs, message(pointer, 4, [])); // frame
    await wl.roundTrip();
    wl.check();
  };
  return {
    moveTo: (x, y) => send(message(pointer, 1, [time(), u32(Math.round(x)), u32(Math.round(y)), u32(width), u32(height)])),
    press: () => send(message(pointer, 2, [time(), u32(BTN_LEFT), u32(1)])),
    release: () => send(message(pointer, 2, [time(), u32(BTN_LEFT), u32(0)])),
    close: () => wl.end(),
  };
}

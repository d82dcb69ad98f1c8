// A click at a place of KWin's screen through its fake-input protocol
// (org_kde_kwin_fake_input, open to every client when KWin runs with
// KWIN_WAYLAND_NO_PERMISSION_CHECKS=1): KDE's chooser offers its cards no accessible action,
// so they are clicked.
import { BTN_LEFT, connectWayland, fixed, message, str, u32 } from './wire.mjs';

export async function clickAt(x, y) {
  const wl = await connectWayland();
  const input = wl.bind('org_kde_kwin_fake_input', 4);
  if (!input) throw new Error('the compositor offers no fake input');
  wl.write(message(input, 0, [str('talvoro-tests'), str('answers the chooser')])); // authenticate
  wl.write(message(input, 9, [fixed(x), fixed(y)])); // pointer_motion_absolute
  await wl.roundTrip();
  wl.write(message(input, 2, [u32(BTN_LEFT), u32(1)])); // button pressed
  await wl.roundTrip();
  wl.write(message(input, 2, [u32(BTN_LEFT), u32(0)]));
  await wl.roundTrip();
  wl.end();
  wl.check();
}

// The integration script's guard and the room helpers every module uses. The shell runs the
// joined script (pages/inject/*.js, joined at build time in the order of src/shell/CMakeLists.txt)
// at document creation in every frame of the main webview; it acts only in room documents:
// microphone forcing and switching (mic.js), the native screen share with its own picker
// (share.js, share-queue.js, decoders.js, picker.js), and the camera and share-button
// intercepts (intercepts.js). install() runs last (start.js), once every module is read.

// The shell serves its own pages at talvoro://talvoro/…; this host name is how we recognise them.
const SHELL_HOST = 'talvoro';

function namedError(message, name) {
  try {
    return new DOMException(message, name);
  } catch (_) {
    const e = new Error(message);
    e.name = name;
    return e;
  }
}

const isRoomFn = (name) => typeof window[name] === 'function';

// The room page is someone else's code: call it only when present, never let it break us.
function callRoom(name, ...args) {
  try {
    if (isRoomFn(name)) return window[name](...args);
  } catch (_) { /* ignored */ }
  return undefined;
}

function stopTracks(stream) {
  try {
    stream.getTracks().forEach((t) => { try { t.stop(); } catch (_) { /* ignored */ } });
  } catch (_) { /* ignored */ }
}

// The page's own enumerateDevices and getUserMedia as they were before we replaced them.
let origEnum = null;
let origGetUserMedia = null;

const safeEnum = () => {
  try {
    return Promise.resolve(origEnum());
  } catch (e) {
    return Promise.reject(e);
  }
};
const safeGetUserMedia = (c) => {
  try {
    return Promise.resolve(origGetUserMedia(c));
  } catch (e) {
    return Promise.reject(e);
  }
};

function install() {
  const loc = window.location;
  if (!loc || !loc.hostname || loc.hostname === SHELL_HOST) return;
  const md = navigator.mediaDevices;
  if (!md || md.__talvoro) return;
  md.__talvoro = true;

  origEnum = typeof md.enumerateDevices === 'function' ? md.enumerateDevices.bind(md) : null;
  origGetUserMedia = typeof md.getUserMedia === 'function' ? md.getUserMedia.bind(md) : null;
  if (!origEnum || !origGetUserMedia) return;

  installMic(md);
  installShare(md);
  installIntercepts();
}

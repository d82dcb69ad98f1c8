// The camera and share-button intercepts: a camera button with no camera warns instead of
// failing, and the share button of a live share picks a new source for the same stream.

const CAMERA_PROBE_MS = 1500;
const TXT_NO_CAMERA = 'Não achei câmera neste PC. O microfone continua ligado.';

let cameraBusy = false;

function cameraIsOn() {
  try {
    if (!isRoomFn('findUpMedia')) return false;
    const rec = window.findUpMedia('camera');
    const stream = rec && rec.stream;
    if (!stream) return false;
    return stream.getVideoTracks().some((t) => t.readyState === 'live' && t.enabled);
  } catch (_) {
    return false;
  }
}

const insideOf = (target, id) =>
  !!target && typeof target.closest === 'function' && !!target.closest('#' + id);

function swallow(e) {
  e.preventDefault();
  e.stopImmediatePropagation();
}

function installIntercepts() {
  document.addEventListener('click', (e) => {
    if (!insideOf(e.target, 'camerabutton')) return;
    if (cameraIsOn()) return;
    swallow(e);
    if (cameraBusy) return;
    cameraBusy = true;
    let settled = false;
    const warn = () => callRoom('displayWarning', TXT_NO_CAMERA);
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      cameraBusy = false;
      warn();
    }, CAMERA_PROBE_MS);
    // The kept getUserMedia: the microphone forcing must not touch a camera probe.
    safeGetUserMedia({ audio: false, video: true }).then((probe) => {
      stopTracks(probe);
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      cameraBusy = false;
      if (!isRoomFn('addLocalMedia')) return;
      const rec = callRoom('findUpMedia', 'camera');
      if (rec && rec.localId != null) callRoom('addLocalMedia', rec.localId);
      else callRoom('addLocalMedia');
    }, () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      cameraBusy = false;
      warn();
    });
  }, true);

  document.addEventListener('click', (e) => {
    if (!insideOf(e.target, 'sharebutton')) return;
    if (!shareIsLive()) return;
    swallow(e);
    askShell().then(retargetShare).then((stream) => {
      // Only a stream built because the share ended meanwhile; a share that became live
      // meanwhile was moved and its stream belongs to the room.
      if (stream && orphanStreams.has(stream)) stopTracks(stream);
    }).catch(() => { /* the live share keeps its source */ });
  }, true);
}

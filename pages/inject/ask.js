// The room's side of the share picker. The picker is the shell's: drawn by its own page over
// the whole window, out of the room's reach, and chosen only by the user's press there. The
// room asks the window above it and gets back the chosen source with a single-use ticket for
// the capture server and the proof that server's reply must carry, or the error to reject with.

const TXT_CANCEL = 'Compartilhamento cancelado';
const TXT_NO_CLICK = 'Compartilhar a tela pede um clique na sala';

const cancelError = () => namedError(TXT_CANCEL, 'NotAllowedError');

// Read when the script starts, before the room's own code could replace them.
const userActivation = (() => {
  try {
    const ua = navigator.userActivation;
    const getter = ua && Object.getOwnPropertyDescriptor(Object.getPrototypeOf(ua), 'isActive').get;
    return getter ? () => getter.call(ua) === true : null;
  } catch (_) {
    return null;
  }
})();

// As a browser does: no screen is asked for without a press in the page.
function pressedLately() {
  return !userActivation || userActivation();
}

let askCount = 0;
const pendingAsks = new Map();

function listenForChoices() {
  window.addEventListener('message', (e) => {
    const data = e.data;
    if (!data || typeof data !== 'object' || data.t !== 'talvoro-share-choice') return;
    // Only the shell's page answers: the top of the window, which the program keeps on it.
    if (e.source !== window.top) return;
    const pending = pendingAsks.get(data.n);
    if (!pending) return;
    pendingAsks.delete(data.n);
    const c = data.choice;
    if (c && typeof c === 'object' && typeof c.ticket === 'string') {
      pending.resolve({ kind: String(c.kind), id: String(c.id), ticket: c.ticket, proof: String(c.proof || '') });
      return;
    }
    const err = data.error || {};
    const name = err.name === 'NotAllowedError' ? 'NotAllowedError' : 'AbortError';
    pending.reject(namedError(err.message ? String(err.message) : TXT_SHARE, name));
  });
}

// The shell's choice: { kind, id, ticket, proof }. Rejects without asking when there was no
// press, or when no shell is above (the room alone in a browser).
function askShell() {
  checkVp8();
  if (!pressedLately()) return Promise.reject(namedError(TXT_NO_CLICK, 'NotAllowedError'));
  if (window.top === window) return Promise.reject(namedError(TXT_SHARE, 'AbortError'));
  return new Promise((resolve, reject) => {
    const n = ++askCount;
    pendingAsks.set(n, { resolve, reject });
    try {
      // The ask carries nothing of the user's; what comes back is checked by its sender. The
      // top window is the shell's, whose postMessage the room cannot replace.
      window.top.postMessage({ t: 'talvoro-share-ask', n }, '*');
    } catch (_) {
      pendingAsks.delete(n);
      reject(namedError(TXT_SHARE, 'AbortError'));
    }
  });
}

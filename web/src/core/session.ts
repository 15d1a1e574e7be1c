// Where the session and the last server address are kept between page loads.

export const SESSION_KEY = 'morvalenta.session';
export const SERVER_KEY = 'morvalenta.server';
export const PUSH_KEY = 'lumbera.pushEnabled';

export interface Session {
  server: string;
  token: string;
}

export interface StartRecord {
  serverURL: string;
  desktop: boolean;
  platform?: string;
  local?: boolean;
  autostart: boolean;
  forceServer?: boolean;
  openPeerId?: string;
  openUpdates?: boolean;
}

function safeGet(store: Storage | undefined, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}
function safeSet(store: Storage | undefined, key: string, value: string | null) {
  try {
    if (value === null) store?.removeItem(key);
    else store?.setItem(key, value);
  } catch {
    // Private modes may refuse storage; the session then lasts for this page only.
  }
}

function parseSession(text: string | null): Session | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    if (v && typeof v.server === 'string' && typeof v.token === 'string' && v.token) return { server: v.server, token: v.token };
  } catch {
    // A damaged entry is the same as none.
  }
  return null;
}

export function installedApp(): boolean {
  try {
    return window.matchMedia?.('(display-mode: standalone)').matches || (navigator as { standalone?: boolean }).standalone === true;
  } catch {
    return false;
  }
}

/** Local storage keeps the session only where a closed tab must not sign the user out. */
export function keepsSessionLocally(start: StartRecord): boolean {
  return start.desktop || installedApp() || safeGet(globalThis.localStorage, PUSH_KEY) === 'true';
}

export function readSession(start: StartRecord): Session | null {
  let s = parseSession(safeGet(globalThis.sessionStorage, SESSION_KEY));
  if (!s && keepsSessionLocally(start)) s = parseSession(safeGet(globalThis.localStorage, SESSION_KEY));
  if (s && start.forceServer && s.server !== start.serverURL) return null;
  return s;
}

export function saveSession(start: StartRecord, s: Session) {
  const text = JSON.stringify({ server: s.server, token: s.token });
  safeSet(globalThis.sessionStorage, SESSION_KEY, text);
  if (start.desktop || installedApp()) safeSet(globalThis.localStorage, SESSION_KEY, text);
  safeSet(globalThis.localStorage, SERVER_KEY, s.server);
}

export function clearSession() {
  safeSet(globalThis.sessionStorage, SESSION_KEY, null);
  safeSet(globalThis.localStorage, SESSION_KEY, null);
}

export function lastServer(): string | null {
  return safeGet(globalThis.localStorage, SERVER_KEY);
}

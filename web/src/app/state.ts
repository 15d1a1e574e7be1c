import { computed, signal } from '@preact/signals';
import { basePath } from '../core/address';
import { Api, ApiError, type User } from '../core/http';
import { clearSession, readSession, saveSession, type Session, type StartRecord } from '../core/session';
import { SocketManager, type Frame, type SocketState } from '../core/socket';

export type Phase = 'starting' | 'restoring' | 'signed-out' | 'signed-in';

interface DesktopBridge {
  Bootstrap?: () => Promise<Partial<StartRecord>>;
}

export const base = basePath(location.pathname);
export const phase = signal<Phase>('starting');
export const start = signal<StartRecord>({ serverURL: location.origin, desktop: false, autostart: false });
export const session = signal<Session | null>(null);
export const me = signal<User | null>(null);
export const users = signal<User[]>([]);
export const contacts = signal<unknown[]>([]);
export const online = signal<Set<string>>(new Set());
export const socketState = signal<SocketState>({ kind: 'idle' });
export const expiredNotice = signal('');
export const lastPongAt = signal(0);

/** The address field is shown only when this page is not the server's own. */
export const asksForServer = computed(
  () => (start.value.desktop && !start.value.forceServer) || !/^https?:$/.test(location.protocol) || import.meta.env.DEV,
);

let api: Api | null = null;
let socket: SocketManager | null = null;

function desktopBridge(): DesktopBridge | undefined {
  return (globalThis as { noltDesktop?: DesktopBridge }).noltDesktop;
}

async function readStartRecord(): Promise<StartRecord> {
  const bridge = desktopBridge();
  if (bridge?.Bootstrap) {
    try {
      const r = await bridge.Bootstrap();
      return {
        serverURL: r.serverURL || location.origin,
        desktop: true,
        platform: r.platform,
        local: r.local,
        autostart: !!r.autostart,
        forceServer: !!r.forceServer,
        openPeerId: r.openPeerId,
        openUpdates: !!r.openUpdates,
      };
    } catch {
      // A broken shell still gets a browser-like start.
    }
  }
  return { serverURL: location.origin, desktop: false, autostart: false };
}

function authedApi(s: Session) {
  return new Api({ server: s.server, token: s.token, onUnauthorized: () => endSession(true) });
}

/** Contacts arrive with a later server release; until then a missing route is an empty list. */
async function loadContacts(a: Api): Promise<unknown[]> {
  try {
    const list = await a.get<unknown>('/api/contacts');
    return Array.isArray(list) ? list : [];
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return [];
    throw e;
  }
}

async function enter(s: Session) {
  const a = authedApi(s);
  const [who, list] = await Promise.all([a.get<{ userId: string; users: User[] }>('/api/me'), loadContacts(a)]);
  api = a;
  session.value = s;
  users.value = who.users ?? [];
  me.value = who.users?.find((u) => u.id === who.userId) ?? { id: who.userId, name: '', username: '' };
  contacts.value = list;
  phase.value = 'signed-in';
  openSocket(a);
}

export async function boot() {
  start.value = await readStartRecord();
  const stored = readSession(start.value);
  if (!stored) {
    phase.value = 'signed-out';
    return;
  }
  phase.value = 'restoring';
  try {
    await enter(stored);
  } catch (e) {
    // Only a refused token drops the session; a server that is down keeps it for the next try.
    if (e instanceof ApiError && e.status === 401) clearSession();
    else expiredNotice.value = e instanceof Error ? e.message : String(e);
    if ((phase.value as Phase) !== 'signed-in') phase.value = 'signed-out';
  }
}

export async function signIn(server: string, username: string, password: string) {
  const plain = new Api({ server });
  const res = await plain.post<{ token: string; user: User }>('/api/login', { username, password });
  const s = { server, token: res.token };
  saveSession(start.value, s);
  expiredNotice.value = '';
  await enter(s);
}

export async function signOut() {
  const a = api;
  endSession(false);
  try {
    await a?.post('/api/logout');
  } catch {
    // The session is gone locally either way.
  }
}

function endSession(expired: boolean) {
  socket?.stop();
  socket = null;
  api = null;
  clearSession();
  session.value = null;
  me.value = null;
  users.value = [];
  contacts.value = [];
  online.value = new Set();
  socketState.value = { kind: 'idle' };
  expiredNotice.value = expired ? 'Сеанс истёк, войдите снова' : '';
  phase.value = 'signed-out';
}

function foreground() {
  return document.visibilityState === 'visible' && document.hasFocus();
}

function onFrame(f: Frame) {
  const d = f.data as Record<string, unknown> | undefined;
  switch (f.type) {
    case 'transport:pong':
      lastPongAt.value = Date.now();
      break;
    case 'presence':
    case 'presence:update':
      // A delta carries the whole online list when it changed.
      if (Array.isArray(d?.online)) online.value = new Set(d!.online as string[]);
      break;
  }
}

function openSocket(a: Api) {
  socket?.stop();
  socket = new SocketManager({
    api: a,
    onState: (s) => (socketState.value = s),
    onFrame,
    onExpired: () => endSession(true),
    context: () => ({ foreground: foreground(), activeChatId: '', activeCallId: '' }),
  });
  socket.start();
}

export function retrySocketNow() {
  socket?.retryNow();
}

let wired = false;
/** Page events that may mean the link changed, and user activity for the context frame. */
export function wirePageEvents() {
  if (wired) return;
  wired = true;
  window.addEventListener('focus', () => {
    socket?.check('focus');
    socket?.sendContext(true);
  });
  window.addEventListener('blur', () => socket?.sendContext(true));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') socket?.check('visible');
    socket?.sendContext(true);
  });
  window.addEventListener('online', () => socket?.check('online'));
  const conn = (navigator as { connection?: EventTarget }).connection;
  conn?.addEventListener?.('change', () => socket?.check('network'));
  for (const ev of ['pointerdown', 'keydown', 'wheel', 'touchstart'])
    window.addEventListener(ev, () => socket?.sendContext(false), { passive: true });
}

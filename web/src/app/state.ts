import { computed, signal } from '@preact/signals';
import { basePath } from '../core/address';
import type { MessageFrame } from '../core/chat';
import { Api, ApiError, type User } from '../core/http';
import { applyPresence, EMPTY_PRESENCE, onlineIds, type Availability, type Presence } from '../core/presence';
import { clearSession, readSession, saveSession, type Session, type StartRecord } from '../core/session';
import { outgoingDB } from '../core/outgoing-db';
import { SocketManager, type Frame, type SocketState } from '../core/socket';
import { ChatStore } from './chat';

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
export interface Contact extends User {
  status: 'friend' | 'outgoing' | 'incoming';
}
export const contacts = signal<Contact[]>([]);
export const presence = signal<Presence>(EMPTY_PRESENCE);
export const online = computed(() => onlineIds(presence.value));
/** The store of the signed-in user's conversations; null while signed out. */
export const chat = signal<ChatStore | null>(null);
/** The chat named by "?chat=" or the shell, opened once signed in. */
const CHAT_ID = /^[A-Za-z0-9_-]{1,128}$/;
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
async function loadContacts(a: Api): Promise<Contact[]> {
  try {
    const list = await a.get<unknown>('/api/contacts');
    return Array.isArray(list) ? (list as Contact[]) : [];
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
  const queue = outgoingDB(s.server, who.userId);
  const store = new ChatStore({
    api: a,
    me: who.userId,
    send: (type, data) => socket?.send(type, data) ?? false,
    looking: foreground,
    persist: queue,
  });
  chat.value = store;
  phase.value = 'signed-in';
  openSocket(a);
  // Conversations with news get their newest page at once, so the chat list can show it.
  void store.loadUnread().then(() => {
    for (const peer of Object.keys(store.unread.value))
      if (contacts.value.some((c) => c.id === peer && c.status === 'friend') && !store.conv(peer).loaded) void store.loadNewest(peer);
  });
  void queue.load().then((items) => chat.value === store && store.requeue(items));
  const wanted = start.value.openPeerId || new URLSearchParams(location.search).get('chat') || '';
  if (CHAT_ID.test(wanted)) void store.open(wanted);
}

/** Contacts, and the profiles they let us see, after a friendship or profile change. */
export async function refreshContacts() {
  const a = api;
  if (!a) return;
  try {
    const [who, list] = await Promise.all([a.get<{ userId: string; users: User[] }>('/api/me'), loadContacts(a)]);
    if (api !== a) return;
    users.value = who.users ?? [];
    const self = users.value.find((u) => u.id === who.userId);
    if (self) me.value = self;
    contacts.value = list;
    // A friendship that ended closes its conversation.
    const c = chat.value;
    if (c?.active.value && !list.some((x) => x.id === c.active.value && x.status === 'friend')) closeChat();
  } catch {
    // The next change or reload tries again.
  }
}

export function authed(): Api {
  if (!api) throw new ApiError('Сеанс истёк, войдите снова', 401);
  return api;
}

export async function setStatus(status: Availability) {
  const res = await authed().request<{ status: Availability }>('PUT', '/api/status', { status });
  presence.value = { ...presence.value, selfStatus: res.status };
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
  chat.value?.stop();
  chat.value = null;
  presence.value = EMPTY_PRESENCE;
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
    case 'transport:ready':
      // Frames may have been missed while the socket was down.
      if (readyOnce) void chat.value?.resync();
      readyOnce = true;
      break;
    case 'presence':
    case 'presence:update':
      if (d) presence.value = applyPresence(presence.value, f.type, d);
      break;
    case 'message':
      chat.value?.onMessage(d as unknown as MessageFrame);
      break;
    case 'messages:read':
      if (d) chat.value?.onRead(d);
      break;
    case 'typing':
      if (d) chat.value?.onTyping(d);
      break;
    case 'contacts':
      void refreshContacts();
      break;
  }
}
let readyOnce = false;

function openSocket(a: Api) {
  socket?.stop();
  readyOnce = false;
  socket = new SocketManager({
    api: a,
    onState: (s) => (socketState.value = s),
    onFrame,
    onExpired: () => endSession(true),
    context: () => ({ foreground: foreground(), activeChatId: chat.value?.active.value ?? '', activeCallId: '' }),
  });
  socket.start();
}

export function retrySocketNow() {
  socket?.retryNow();
}

function markActiveRead() {
  const c = chat.value;
  if (c?.active.value) c.markRead(c.active.value);
}

/** Opens a conversation and tells the server which one is shown. */
export function openChat(peer: string) {
  void chat.value?.open(peer);
  socket?.sendContext(true);
}

export function closeChat() {
  chat.value?.close();
  socket?.sendContext(true);
}

let wired = false;
/** Page events that may mean the link changed, and user activity for the context frame. */
export function wirePageEvents() {
  if (wired) return;
  wired = true;
  window.addEventListener('focus', () => {
    socket?.check('focus');
    socket?.sendContext(true);
    markActiveRead();
  });
  window.addEventListener('blur', () => socket?.sendContext(true));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') socket?.check('visible');
    socket?.sendContext(true);
    markActiveRead();
  });
  window.addEventListener('online', () => socket?.check('online'));
  const conn = (navigator as { connection?: EventTarget }).connection;
  conn?.addEventListener?.('change', () => socket?.check('network'));
  for (const ev of ['pointerdown', 'keydown', 'wheel', 'touchstart'])
    window.addEventListener(ev, () => socket?.sendContext(false), { passive: true });
}

// Message records as the server sends them, and the rules the conversation view follows.

export const PAGE_SIZE = 60;
export const MAX_TEXT = 8_000;
export const TYPING_SHOW_MS = 2_500;
// The server relays at most one notice per socket every 1.5 s; sending faster only wastes frames.
export const TYPING_SEND_MS = 1_500;

/** Reactions the server accepts as they stand: fully qualified, "❤️" with U+FE0F. */
export const REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '🔥', '🎉', '🙏'] as const;

export interface Reaction {
  emoji: string;
  users: string[];
}

export interface Message {
  clientNonce?: string;
  pendingDeleteUntil?: number;
  serverTime?: number;
  callDuration?: number;
  callStartedAt?: string;
  id: number;
  userId: string;
  peerId: string;
  text: string;
  callEvent?: string;
  replyTo?: number;
  createdAt: string;
  edited: boolean;
  deleted: boolean;
  pinned: boolean;
  attachments: unknown[];
  reactions: Reaction[];
  /** Local: when this copy arrived, to run the undo countdown on our own clock. */
  receivedAt?: number;
}

/** The "message" frame: a message plus its event stamp. */
export interface MessageFrame extends Message {
  newMessage: boolean;
  eventId: string;
  eventVersion: number;
}

export function isGroupId(id: string): boolean {
  return /^g_[a-f0-9]{48}$/.test(id);
}

/** The conversation a message belongs to, as this user sees it. */
export function conversationOf(m: Pick<Message, 'userId' | 'peerId'>, me: string): string {
  if (isGroupId(m.peerId)) return m.peerId;
  return m.userId === me ? m.peerId : m.userId;
}

/** A page shorter than a full one means there is nothing older. */
export function historyEnded(page: readonly unknown[]): boolean {
  return page.length < PAGE_SIZE;
}

/** Inserts or replaces by id, keeping the list ordered by id; the later copy of a message wins. */
export function mergeMessages(list: readonly Message[], incoming: readonly Message[]): Message[] {
  if (incoming.length === 0) return list as Message[];
  const byId = new Map<number, Message>();
  for (const m of list) byId.set(m.id, m);
  for (const m of incoming) byId.set(m.id, m);
  return [...byId.values()].sort((a, b) => a.id - b.id);
}

/** Strips the frame stamp and notes the arrival time for a pending deletion. */
export function asStored(m: Message | MessageFrame, now: number): Message {
  const { newMessage: _n, eventId: _e, eventVersion: _v, ...rest } = m as MessageFrame;
  return rest.pendingDeleteUntil ? { ...rest, receivedAt: now } : rest;
}

/**
 * What is left of the undo window. The server's deadline and clock come in the same record, so
 * the window is their difference, counted down on our clock from the moment the record arrived;
 * a skewed local clock does not matter.
 */
export function undoLeftMs(m: Pick<Message, 'pendingDeleteUntil' | 'serverTime' | 'receivedAt'>, now: number): number {
  if (!m.pendingDeleteUntil || !m.serverTime) return 0;
  const window = m.pendingDeleteUntil - m.serverTime;
  const passed = Math.max(0, now - (m.receivedAt ?? now));
  return Math.max(0, window - passed);
}

/** Whether a message counts as unread for this user (before the read marker is considered). */
export function countsAsUnread(m: Message, me: string): boolean {
  return m.userId !== me && !m.deleted && !m.callEvent;
}

/** Length in characters as a person counts them: code points, not UTF-16 units. */
export function textLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

export type TextCheck = { ok: true; text: string } | { ok: false; error: string };

export function checkText(raw: string): TextCheck {
  const text = raw.trim();
  if (!text) return { ok: false, error: 'Пустое сообщение' };
  if (textLength(text) > MAX_TEXT) return { ok: false, error: `Не больше ${MAX_TEXT} символов` };
  return { ok: true, text };
}

/** Pinned list after a change: newest first, only live pinned messages. */
export function updatePinned(pinned: readonly Message[], changed: Message): Message[] {
  const rest = pinned.filter((m) => m.id !== changed.id);
  if (changed.pinned && !changed.deleted) rest.push(changed);
  return rest.sort((a, b) => b.id - a.id);
}

/** Whether this user already holds the reaction (the server toggles it). */
export function hasReacted(m: Message, emoji: string, me: string): boolean {
  return m.reactions.some((r) => r.emoji === emoji && r.users.includes(me));
}

/** "14:05" for today, "12.03 14:05" otherwise. */
export function formatTime(iso: string, now: Date = new Date()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const hm = `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
  const sameDay = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return sameDay ? hm : `${String(d.getDate()).padStart(2, '0')}.${String(d.getMonth() + 1).padStart(2, '0')} ${hm}`;
}

/** The day heading of the message list: "Сегодня", "Вчера" or "12 марта" (with the year when not this one). */
export function dayLabel(iso: string, now: Date = new Date()): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const start = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((start(now) - start(d)) / 86_400_000);
  if (days === 0) return 'Сегодня';
  if (days === 1) return 'Вчера';
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'long' };
  if (d.getFullYear() !== now.getFullYear()) opts.year = 'numeric';
  return new Intl.DateTimeFormat('ru-RU', opts).format(d);
}

/** "4:05" or "1:02:03": the length of an ended call. */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** A one-line preview of a message for the chat list. */
export function preview(m: Message | undefined, me: string): string {
  if (!m) return '';
  if (m.deleted) return 'Сообщение удалено';
  const text = m.text || (m.attachments.length ? 'Вложение' : '');
  return (m.userId === me ? 'Вы: ' : '') + text.replace(/\s+/g, ' ');
}

// Drafts live in session storage per server and conversation, so a reload keeps them and a
// closed tab forgets them.
export function draftKey(server: string, peer: string): string {
  return 'tamrel.draft.' + JSON.stringify([server, peer]);
}

export function readDraft(store: Storage | undefined, server: string, peer: string): string {
  try {
    return store?.getItem(draftKey(server, peer)) ?? '';
  } catch {
    return '';
  }
}

export function writeDraft(store: Storage | undefined, server: string, peer: string, text: string) {
  try {
    if (text.trim()) store?.setItem(draftKey(server, peer), text);
    else store?.removeItem(draftKey(server, peer));
  } catch {
    // A full or refused store only loses the draft.
  }
}

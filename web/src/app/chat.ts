import { signal } from '@preact/signals';
import {
  asStored,
  checkText,
  conversationOf,
  countsAsUnread,
  historyEnded,
  mergeMessages,
  TYPING_SEND_MS,
  TYPING_SHOW_MS,
  updatePinned,
  type Message,
  type MessageFrame,
} from '../core/chat';
import { ApiError } from '../core/http';

export interface ChatApi {
  request<T>(method: string, path: string, body?: unknown): Promise<T>;
}

export interface Conversation {
  messages: Message[];
  /** The newest page has come. */
  loaded: boolean;
  loading: boolean;
  /** Nothing older is left on the server. */
  ended: boolean;
  error: string;
}

export interface Outgoing {
  nonce: string;
  peerId: string;
  text: string;
  replyTo: number;
  state: 'queued' | 'sending' | 'failed';
  error: string;
  /** A refusal that a plain retry will not fix (the user decides). */
  refused: boolean;
  queuedAt: number;
}

export interface ChatDeps {
  api: ChatApi;
  me: string;
  /** Sends a socket frame; false when the socket is not open. */
  send: (type: string, data: unknown) => boolean;
  /** The page is visible and focused, so an open conversation is being read. */
  looking: () => boolean;
  now?: () => number;
  uuid?: () => string;
  /** Keeps the send queue over reloads. */
  persist?: {
    put(o: { id: string; peerId: string; text: string; replyTo: number; queuedAt: number }): void;
    remove(id: string): void;
  };
}

const EMPTY: Conversation = { messages: [], loaded: false, loading: false, ended: false, error: '' };

function randomUUID(): string {
  return crypto.randomUUID();
}

/** Conversations, the send queue, unread counts, pins and typing marks of one signed-in user. */
export class ChatStore {
  readonly convs = signal<Record<string, Conversation>>({});
  readonly outgoing = signal<Outgoing[]>([]);
  readonly unread = signal<Record<string, number>>({});
  readonly pinned = signal<Record<string, Message[]>>({});
  readonly typing = signal<Record<string, number>>({});
  readonly active = signal('');

  // The read marker as far as we know it, per conversation.
  private readMarks: Record<string, number> = {};
  // Messages counted into `unread` from live frames, so a repeat or a later deletion is honoured.
  private counted: Record<string, Set<number>> = {};
  // The newest message up to which the history held has no holes: it came with a history page or
  // a live frame. A reply to our own request does not count, as it may arrive while frames are lost.
  private whole: Record<string, number> = {};
  // Where a catch-up that has not yet succeeded must reach down to; live frames meanwhile do not move it.
  private gapFrom: Record<string, number> = {};
  private typingSent: Record<string, number> = {};
  private typingTimers: Record<string, ReturnType<typeof setTimeout>> = {};
  private closed = false;

  constructor(private readonly deps: ChatDeps) {}

  private now() {
    return (this.deps.now ?? Date.now)();
  }

  get me() {
    return this.deps.me;
  }

  conv(peer: string): Conversation {
    return this.convs.value[peer] ?? EMPTY;
  }

  private patch(peer: string, change: Partial<Conversation>) {
    this.convs.value = { ...this.convs.value, [peer]: { ...this.conv(peer), ...change } };
  }

  private absorb(list: Message[]) {
    const by: Record<string, Message[]> = {};
    const now = this.now();
    for (const m of list) (by[conversationOf(m, this.me)] ??= []).push(asStored(m, now));
    for (const [peer, ms] of Object.entries(by)) {
      this.patch(peer, { messages: mergeMessages(this.conv(peer).messages, ms) });
      const pins = this.pinned.value[peer];
      if (pins) {
        let next = pins;
        for (const m of ms) next = updatePinned(next, m);
        this.pinned.value = { ...this.pinned.value, [peer]: next };
      }
      // Our own message came back: its queue entry is done.
      const nonces = new Set(ms.filter((m) => m.userId === this.me && m.clientNonce).map((m) => m.clientNonce));
      if (nonces.size) this.drop((o) => o.peerId === peer && nonces.has(o.nonce));
    }
  }

  private drop(which: (o: Outgoing) => boolean) {
    const gone = this.outgoing.value.filter(which);
    if (!gone.length) return;
    this.outgoing.value = this.outgoing.value.filter((o) => !which(o));
    for (const o of gone) this.deps.persist?.remove(o.nonce);
  }

  stop() {
    this.closed = true;
    for (const t of Object.values(this.typingTimers)) clearTimeout(t);
  }

  // History.

  async open(peer: string) {
    this.active.value = peer;
    const c = this.conv(peer);
    const jobs: Promise<unknown>[] = [];
    if (!c.loaded && !c.loading) jobs.push(this.loadNewest(peer));
    if (!this.pinned.value[peer]) jobs.push(this.loadPinned(peer));
    await Promise.all(jobs);
    this.markRead(peer);
  }

  close() {
    this.active.value = '';
  }

  async loadNewest(peer: string) {
    const first = !this.conv(peer).loaded;
    this.patch(peer, { loading: true, error: '' });
    try {
      const page = await this.historyPage(peer);
      this.absorb(page);
      this.held(peer, page);
      // A refresh after a reconnect must not forget that older pages were already read.
      this.patch(peer, { loaded: true, loading: false, ...(first ? { ended: historyEnded(page) } : {}) });
      // The page may have come for a conversation opened while it was on its way.
      this.markRead(peer);
    } catch (e) {
      this.patch(peer, { loading: false, error: errorText(e) });
    }
  }

  /** One page of history below `before` (0: the newest), oldest first. */
  private historyPage(peer: string, before = 0): Promise<Message[]> {
    const below = before ? `&before=${before}` : '';
    return this.deps.api.request<Message[]>('GET', `/api/messages?peer=${encodeURIComponent(peer)}${below}`);
  }

  private held(peer: string, ms: readonly Message[]) {
    const newest = ms[ms.length - 1]?.id ?? 0;
    if (newest > (this.whole[peer] ?? 0)) this.whole[peer] = newest;
  }

  /**
   * After a reconnect: pages back from the newest message until a page reaches what was held
   * whole before, or history ends, so that any number of missed messages leaves no gap.
   */
  async catchUp(peer: string) {
    const upTo = (this.gapFrom[peer] ??= this.whole[peer] ?? 0);
    this.patch(peer, { loading: true, error: '' });
    try {
      let before = 0;
      let newest: Message[] = [];
      for (;;) {
        const page = await this.historyPage(peer, before);
        this.absorb(page);
        if (!before) newest = page;
        if (historyEnded(page)) {
          this.patch(peer, { ended: true });
          break;
        }
        if (page[0].id <= upTo) break;
        before = page[0].id;
      }
      // Only now is the gap closed; a failure above leaves its mark for the next try.
      delete this.gapFrom[peer];
      this.held(peer, newest);
      this.patch(peer, { loading: false });
      this.markRead(peer);
    } catch (e) {
      this.patch(peer, { loading: false, error: errorText(e) });
    }
  }

  async loadOlder(peer: string) {
    const c = this.conv(peer);
    if (!c.loaded || c.loading || c.ended) return;
    const before = c.messages[0]?.id;
    if (!before) return this.patch(peer, { ended: true });
    this.patch(peer, { loading: true, error: '' });
    try {
      const page = await this.historyPage(peer, before);
      this.absorb(page);
      this.patch(peer, { loading: false, ended: historyEnded(page) });
    } catch (e) {
      this.patch(peer, { loading: false, error: errorText(e) });
    }
  }

  async loadPinned(peer: string) {
    try {
      const list = await this.deps.api.request<Message[]>('GET', `/api/messages/pinned?peer=${encodeURIComponent(peer)}`);
      this.pinned.value = { ...this.pinned.value, [peer]: Array.isArray(list) ? list : [] };
    } catch (e) {
      // An older server has no pins: show none.
      if (e instanceof ApiError && e.status === 404) this.pinned.value = { ...this.pinned.value, [peer]: [] };
    }
  }

  // Unread counts and read markers.

  async loadUnread() {
    try {
      const counts = await this.deps.api.request<Record<string, number>>('GET', '/api/unread');
      this.counted = {};
      this.unread.value = counts && typeof counts === 'object' ? { ...counts } : {};
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) this.unread.value = {};
    }
  }

  private setUnread(peer: string, n: number) {
    const next = { ...this.unread.value };
    if (n > 0) next[peer] = n;
    else delete next[peer];
    this.unread.value = next;
  }

  /** Moves the read marker to the newest message of an open conversation the user is looking at. */
  markRead(peer: string) {
    if (this.active.value !== peer || !this.deps.looking()) return;
    const ms = this.conv(peer).messages;
    const newest = ms[ms.length - 1]?.id ?? 0;
    const mark = this.readMarks[peer] ?? 0;
    if (!newest || (newest <= mark && !this.unread.value[peer])) return;
    this.readMarks[peer] = Math.max(mark, newest);
    delete this.counted[peer];
    this.setUnread(peer, 0);
    this.deps.api.request('POST', '/api/messages/read', { peerId: peer, throughId: newest }).catch(() => {
      // Try again with the next message or the next look.
      if (this.readMarks[peer] === newest) this.readMarks[peer] = mark;
    });
  }

  /** "messages:read": this user's marker moved, here or on another device. */
  onRead(data: { peerId?: unknown; throughId?: unknown }) {
    const peer = typeof data.peerId === 'string' ? data.peerId : '';
    const through = typeof data.throughId === 'number' ? data.throughId : 0;
    if (!peer || !through) return;
    this.readMarks[peer] = Math.max(this.readMarks[peer] ?? 0, through);
    const ms = this.conv(peer).messages;
    const newest = ms[ms.length - 1]?.id ?? 0;
    if (newest && through >= newest) {
      delete this.counted[peer];
      this.setUnread(peer, 0);
    } else if (this.unread.value[peer]) {
      // Some of the conversation may still be unread; only the server knows how much.
      void this.loadUnread();
    }
  }

  // Live frames.

  onMessage(f: MessageFrame) {
    if (typeof f?.id !== 'number' || typeof f.userId !== 'string' || typeof f.peerId !== 'string') return;
    const peer = conversationOf(f, this.me);
    const known = this.conv(peer).messages.some((m) => m.id === f.id);
    this.absorb([f]);
    if (f.newMessage) this.held(peer, [f]);
    if (f.userId !== this.me && f.newMessage) this.clearTyping(f.userId);
    const counted = (this.counted[peer] ??= new Set());
    if (f.newMessage && !known && countsAsUnread(f, this.me) && f.id > (this.readMarks[peer] ?? 0) && !counted.has(f.id)) {
      if (this.active.value === peer && this.deps.looking()) this.markRead(peer);
      else {
        counted.add(f.id);
        this.setUnread(peer, (this.unread.value[peer] ?? 0) + 1);
      }
    } else if (f.deleted && counted.has(f.id)) {
      counted.delete(f.id);
      this.setUnread(peer, (this.unread.value[peer] ?? 0) - 1);
    }
  }

  /** The socket is back: catch up on what may have been missed meanwhile. */
  async resync() {
    const jobs: Promise<unknown>[] = [this.loadUnread()];
    for (const [peer, c] of Object.entries(this.convs.value)) if (c.loaded) jobs.push(this.catchUp(peer));
    await Promise.all(jobs);
    for (const o of this.outgoing.value) if (o.state === 'failed' && !o.refused) this.retry(o.nonce);
    if (this.active.value) this.markRead(this.active.value);
  }

  // Typing.

  onTyping(data: { userId?: unknown }) {
    const id = typeof data.userId === 'string' ? data.userId : '';
    if (!id) return;
    this.typing.value = { ...this.typing.value, [id]: this.now() + TYPING_SHOW_MS };
    clearTimeout(this.typingTimers[id]);
    this.typingTimers[id] = setTimeout(() => this.clearTyping(id), TYPING_SHOW_MS);
  }

  private clearTyping(id: string) {
    clearTimeout(this.typingTimers[id]);
    delete this.typingTimers[id];
    if (!(id in this.typing.value)) return;
    const next = { ...this.typing.value };
    delete next[id];
    this.typing.value = next;
  }

  /** Called on every keystroke of the composer; the notice goes out at most every 1.5 s. */
  typed(peer: string) {
    const t = this.now();
    if (t - (this.typingSent[peer] ?? -Infinity) < TYPING_SEND_MS) return;
    if (this.deps.send('typing', { peerId: peer })) this.typingSent[peer] = t;
  }

  // Sending.

  /** Queues a text; returns an error text when it cannot be sent at all. */
  send(peer: string, raw: string, replyTo = 0): string {
    const check = checkText(raw);
    if (!check.ok) return check.error;
    const item: Outgoing = {
      nonce: (this.deps.uuid ?? randomUUID)(),
      peerId: peer,
      text: check.text,
      replyTo,
      state: 'queued',
      error: '',
      refused: false,
      queuedAt: this.now(),
    };
    this.outgoing.value = [...this.outgoing.value, item];
    this.deps.persist?.put({ id: item.nonce, peerId: peer, text: item.text, replyTo, queuedAt: item.queuedAt });
    void this.pump(peer);
    return '';
  }

  /** Puts back what a previous page left unsent, under the same nonces. */
  requeue(items: { id: string; peerId: string; text: string; replyTo: number; queuedAt: number }[]) {
    const known = new Set(this.outgoing.value.map((o) => o.nonce));
    const fresh: Outgoing[] = items
      .filter((i) => !known.has(i.id))
      .map((i) => ({ nonce: i.id, peerId: i.peerId, text: i.text, replyTo: i.replyTo, state: 'queued', error: '', refused: false, queuedAt: i.queuedAt }));
    if (!fresh.length) return;
    this.outgoing.value = [...this.outgoing.value, ...fresh].sort((a, b) => a.queuedAt - b.queuedAt);
    for (const peer of new Set(fresh.map((o) => o.peerId))) void this.pump(peer);
  }

  private update(nonce: string, change: Partial<Outgoing>) {
    this.outgoing.value = this.outgoing.value.map((o) => (o.nonce === nonce ? { ...o, ...change } : o));
  }

  /** Sends the conversation's queue in order, one request at a time. */
  private async pump(peer: string) {
    for (;;) {
      if (this.closed) return;
      const mine = this.outgoing.value.filter((o) => o.peerId === peer);
      if (mine.some((o) => o.state === 'sending')) return;
      // A message that could not go for a passing reason holds back the ones after it.
      const head = mine.find((o) => o.state !== 'failed' || !o.refused);
      if (!head || head.state !== 'queued') return;
      this.update(head.nonce, { state: 'sending', error: '' });
      try {
        const m = await this.deps.api.request<Message>('POST', '/api/messages', {
          peerId: head.peerId,
          text: head.text,
          replyTo: head.replyTo,
          attachments: [],
          nonce: head.nonce,
        });
        this.absorb([m]);
        this.drop((o) => o.nonce === head.nonce);
      } catch (e) {
        const refused = e instanceof ApiError && e.status >= 400 && e.status < 500 && e.status !== 429 && e.status !== 408;
        if (this.outgoing.value.some((o) => o.nonce === head.nonce)) this.update(head.nonce, { state: 'failed', error: errorText(e), refused });
        if (!refused) return;
      }
    }
  }

  /** Sends a failed message again under its first nonce, so the server stores it at most once. */
  retry(nonce: string) {
    const o = this.outgoing.value.find((x) => x.nonce === nonce);
    if (!o || o.state === 'sending') return;
    this.update(nonce, { state: 'queued', error: '', refused: false });
    void this.pump(o.peerId);
  }

  discard(nonce: string) {
    const o = this.outgoing.value.find((x) => x.nonce === nonce);
    if (!o || o.state === 'sending') return;
    this.drop((x) => x.nonce === nonce);
    void this.pump(o.peerId);
  }

  // Actions on stored messages; each answer is the changed message.

  private async act(method: string, path: string, body?: unknown): Promise<Message> {
    const m = await this.deps.api.request<Message>(method, path, body);
    this.absorb([m]);
    return m;
  }

  edit(id: number, raw: string): Promise<Message> {
    const check = checkText(raw);
    if (!check.ok) return Promise.reject(new ApiError(check.error, 0));
    return this.act('PATCH', `/api/messages/${id}`, { text: check.text });
  }

  react(id: number, emoji: string) {
    return this.act('POST', `/api/messages/${id}/reactions`, { emoji });
  }

  pin(id: number, pinned: boolean) {
    return this.act('POST', `/api/messages/${id}/pin`, { pinned });
  }

  remove(id: number) {
    return this.act('DELETE', `/api/messages/${id}`);
  }

  restore(id: number) {
    return this.act('POST', `/api/messages/${id}/restore`, {});
  }

  /** The newest message of a conversation, sent or still queued, for the chat list. */
  last(peer: string): Message | undefined {
    const ms = this.conv(peer).messages;
    return ms[ms.length - 1];
  }
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

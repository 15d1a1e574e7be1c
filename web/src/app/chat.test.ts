import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../core/http';
import type { Message, MessageFrame } from '../core/chat';
import { msg } from '../testing/fixtures';
import { ChatStore } from './chat';

interface Call {
  method: string;
  path: string;
  body?: unknown;
}

type Handler = (c: Call) => unknown | Promise<unknown>;

/** Answers requests from a table of handlers, recording every call. */
function fakeApi(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  return {
    calls,
    async request<T>(method: string, path: string, body?: unknown): Promise<T> {
      const c = { method, path, body };
      calls.push(c);
      const route = `${method} ${path.split('?')[0]}`;
      const h = handlers[route] ?? handlers[`${method} *`];
      if (!h) throw new ApiError('метод не найден', 404);
      return (await h(c)) as T;
    },
  };
}

function store(handlers: Record<string, Handler>, over: { looking?: boolean; uuids?: string[] } = {}) {
  const api = fakeApi(handlers);
  const sent: { type: string; data: unknown }[] = [];
  let n = 0;
  const s = new ChatStore({
    api,
    me: 'a',
    send: (type, data) => (sent.push({ type, data }), true),
    looking: () => over.looking ?? true,
    uuid: () => over.uuids?.[n++] ?? `nonce-${++n}`,
  });
  return { s, api, sent };
}

function frame(m: Message, newMessage = true): MessageFrame {
  return { ...m, newMessage, eventId: newMessage ? `message-created:${m.id}` : 'event:x', eventVersion: 1 };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function page(from: number, n: number) {
  return Array.from({ length: n }, (_, i) => msg(from + i));
}

describe('history', () => {
  it('reads older pages before the oldest id held until a short page', async () => {
    const { s, api } = store({
      'GET /api/messages': (c) => {
        const before = new URL(c.path, 'http://x').searchParams.get('before');
        if (!before) return page(101, 60);
        if (before === '101') return page(41, 60);
        return page(1, 40);
      },
      'GET /api/messages/pinned': () => [],
      'POST /api/messages/read': () => ({ ok: true }),
    });
    await s.open('b');
    expect(s.conv('b')).toMatchObject({ loaded: true, ended: false });
    await s.loadOlder('b');
    await s.loadOlder('b');
    expect(s.conv('b').ended).toBe(true);
    await s.loadOlder('b');
    const gets = api.calls.filter((c) => c.path.startsWith('/api/messages?'));
    expect(gets.map((c) => c.path)).toEqual(['/api/messages?peer=b', '/api/messages?peer=b&before=101', '/api/messages?peer=b&before=41']);
    expect(s.conv('b').messages.map((m) => m.id)).toEqual(Array.from({ length: 160 }, (_, i) => i + 1));

    // A refresh after a reconnect keeps what was read and the end of history.
    await s.resync();
    expect(s.conv('b')).toMatchObject({ ended: true });
    expect(s.conv('b').messages).toHaveLength(160);
  });

  it('shows no pins on a server without the pinned route', async () => {
    const { s } = store({ 'GET /api/messages': () => [], 'POST /api/messages/read': () => ({ ok: true }) });
    await s.open('b');
    expect(s.pinned.value.b).toEqual([]);
    expect(s.conv('b').ended).toBe(true);
  });
});

describe('catching up after a reconnect', () => {
  /** The server's side of one conversation: pages of up to 60 before an id, oldest first. */
  function history(n: number) {
    const all = page(1, n);
    let failNext = 0;
    const handlers: Record<string, Handler> = {
      'GET /api/messages': (c) => {
        if (failNext && !--failNext) throw new ApiError('Нет связи с сервером', 0);
        const before = Number(new URL(c.path, 'http://x').searchParams.get('before') ?? Infinity);
        return all.filter((m) => m.id < before).slice(-60);
      },
      'GET /api/messages/pinned': () => [],
      'POST /api/messages/read': () => ({ ok: true }),
      'GET /api/unread': () => ({}),
    };
    const add = (k: number, over: Partial<Message> = {}) => {
      const from = all.length + 1;
      all.push(...page(from, k).map((m) => ({ ...m, ...over })));
      return all.slice(from - 1);
    };
    return { handlers, add, failAt: (n: number) => (failNext = n) };
  }

  const ids = (s: ChatStore) => s.conv('b').messages.map((m) => m.id);
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const gets = (calls: Call[]) => calls.filter((c) => c.path.startsWith('/api/messages?')).map((c) => c.path);

  it.each([
    // held at first, came live before the loss, missed while away, requests on return, history ended
    [30, 0, 150, 3, true],
    [100, 0, 150, 3, false],
    [100, 0, 10, 1, false],
    [100, 0, 0, 1, false],
    [0, 0, 150, 3, true],
    [60, 0, 60, 2, false],
    [30, 10, 150, 3, true],
  ])('%i held, %i live, %i missed: pages back until it meets what it holds', async (first, live, missed, requests, ended) => {
    const h = history(first);
    const { s, api } = store(h.handlers);
    await s.open('b');
    // The first load is the newest page only.
    expect(gets(api.calls)).toHaveLength(1);
    for (const m of h.add(live)) s.onMessage(frame(m));
    h.add(missed);
    const before = api.calls.length;
    await s.resync();
    const back = gets(api.calls.slice(before));
    expect(back).toHaveLength(requests);
    expect(back[0]).toBe('/api/messages?peer=b');
    expect(ids(s)).toEqual(range(first ? Math.max(1, first - 59) : 1, first + live + missed));
    expect(s.conv('b')).toMatchObject({ loaded: true, loading: false, ended, error: '' });
  });

  it('is not stopped by its own message sent meanwhile, and a failed try leaves the gap for the next', async () => {
    const h = history(100);
    const { s } = store({
      ...h.handlers,
      'POST /api/messages': (c) => {
        const b = c.body as { text: string; nonce: string };
        return h.add(1, { userId: 'a', peerId: 'b', text: b.text, clientNonce: b.nonce })[0];
      },
    });
    await s.open('b');
    h.add(80);
    // The socket is down, the requests go: the reply sits in the middle of what was missed.
    s.send('b', 'пока нет связи');
    await flush();
    expect(ids(s).at(-1)).toBe(181);
    h.add(70);
    h.failAt(2);
    await s.resync();
    expect(s.conv('b').error).toBe('Нет связи с сервером');
    // A live frame after the failed try does not close the gap either.
    s.onMessage(frame(h.add(1)[0]));
    await s.resync();
    expect(ids(s)).toEqual(range(41, 252));
    expect(s.conv('b')).toMatchObject({ loading: false, ended: false, error: '' });
    const mine = s.conv('b').messages.find((m) => m.id === 181);
    expect(mine).toMatchObject({ userId: 'a', text: 'пока нет связи' });
  });
});

describe('sending', () => {
  it('keeps one nonce across retries and shows the message once', async () => {
    let tries = 0;
    let answer: (m: Message) => void = () => {};
    const stored = msg(10, { userId: 'a', peerId: 'b', text: 'привет', clientNonce: 'n-1' });
    const { s, api } = store(
      {
        'POST /api/messages': () => {
          if (++tries === 1) throw new ApiError('Нет связи с сервером', 0);
          return new Promise((ok) => (answer = ok));
        },
      },
      { uuids: ['n-1', 'n-2'] },
    );
    expect(s.send('b', '  привет  ')).toBe('');
    await flush();
    expect(s.outgoing.value).toMatchObject([{ nonce: 'n-1', state: 'failed', error: 'Нет связи с сервером' }]);
    s.retry('n-1');
    await flush();
    // The frame of the stored message comes before the answer to the retry.
    s.onMessage(frame(stored));
    expect(s.outgoing.value).toEqual([]);
    answer(stored);
    await flush();
    const posts = api.calls.filter((c) => c.method === 'POST');
    expect(posts.map((c) => c.body)).toEqual([
      { peerId: 'b', text: 'привет', replyTo: 0, attachments: [], nonce: 'n-1' },
      { peerId: 'b', text: 'привет', replyTo: 0, attachments: [], nonce: 'n-1' },
    ]);
    expect(s.conv('b').messages.map((m) => m.id)).toEqual([10]);
    expect(s.outgoing.value).toEqual([]);
    // Its own message is never unread.
    expect(s.unread.value).toEqual({});
    // The next message gets a nonce of its own.
    s.send('b', 'ещё');
    await flush();
    expect((api.calls.at(-1)!.body as { nonce: string }).nonce).toBe('n-2');
  });

  it('sends one conversation in order; a passing failure holds the rest, a refusal does not', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const fails: ((e: unknown) => void)[] = [];
    const { s, api } = store(
      {
        'POST /api/messages': () =>
          new Promise((ok, fail) => {
            answers.push(ok);
            fails.push(fail);
          }),
      },
      { uuids: ['n1', 'n2', 'n3'] },
    );
    s.send('b', 'один');
    s.send('b', 'два');
    s.send('b', 'три');
    await flush();
    expect(api.calls).toHaveLength(1);
    fails[0](new ApiError('Сначала добавьте пользователя в друзья', 400));
    await flush();
    // Refused: kept for the user to decide, and the next one goes.
    expect(api.calls.map((c) => (c.body as { text: string }).text)).toEqual(['один', 'два']);
    fails[1](new ApiError('Ошибка сервера (502)', 502));
    await flush();
    expect(api.calls).toHaveLength(2);
    expect(s.outgoing.value.map((o) => [o.text, o.state])).toEqual([
      ['один', 'failed'],
      ['два', 'failed'],
      ['три', 'queued'],
    ]);
    s.retry('n2');
    await flush();
    answers[2](msg(5, { userId: 'a', peerId: 'b', text: 'два', clientNonce: 'n2' }));
    await flush();
    expect(api.calls.map((c) => (c.body as { nonce: string }).nonce)).toEqual(['n1', 'n2', 'n2', 'n3']);
  });

  it('keeps the queue over a reload: a requeued message goes under its old nonce', async () => {
    const kept: Record<string, unknown> = {};
    const persist = { put: (o: { id: string }) => (kept[o.id] = o), remove: (id: string) => delete kept[id] };
    const api = fakeApi({
      'POST /api/messages': (c) => {
        const b = c.body as { nonce: string; text: string };
        if (b.text === 'второе') throw new ApiError('Нет связи с сервером', 0);
        return msg(b.nonce === 'old' ? 1 : 2, { userId: 'a', peerId: 'b', text: b.text, clientNonce: b.nonce });
      },
    });
    const s = new ChatStore({ api, me: 'a', send: () => true, looking: () => true, persist, uuid: () => 'new' });
    s.requeue([{ id: 'old', peerId: 'b', text: 'первое', replyTo: 0, queuedAt: 1 }]);
    s.send('b', 'второе');
    expect(Object.keys(kept)).toEqual(['new']);
    await flush();
    expect(api.calls.map((c) => (c.body as { nonce: string }).nonce)).toEqual(['old', 'new']);
    // The stored one is forgotten; the one that could not go stays for the next page.
    expect(Object.keys(kept)).toEqual(['new']);
    expect(s.outgoing.value.map((o) => [o.nonce, o.state])).toEqual([['new', 'failed']]);
    s.discard('new');
    expect(kept).toEqual({});
  });

  it('refuses empty and overlong texts without a request', async () => {
    const { s, api } = store({});
    expect(s.send('b', ' \n ')).toBe('Пустое сообщение');
    expect(s.send('b', 'x'.repeat(8001))).toBe('Не больше 8000 символов');
    await expect(s.edit(1, '')).rejects.toThrow('Пустое сообщение');
    expect(api.calls).toEqual([]);
  });
});

describe('live frames and unread counts', () => {
  it('counts a new message once and gives it back when it is deleted', () => {
    const { s, api } = store({}, { looking: false });
    s.onMessage(frame(msg(1)));
    s.onMessage(frame(msg(1)));
    s.onMessage(frame(msg(2)));
    expect(s.unread.value).toEqual({ b: 2 });
    // Changes are no new messages.
    s.onMessage(frame(msg(2, { text: 'правка', edited: true }), false));
    s.onMessage(frame(msg(2, { reactions: [{ emoji: '👍', users: ['a'] }] }), false));
    expect(s.unread.value).toEqual({ b: 2 });
    s.onMessage(frame(msg(1, { deleted: true, text: '', pendingDeleteUntil: 2, serverTime: 1 }), false));
    expect(s.unread.value).toEqual({ b: 1 });
    // Our own messages, also from another device, and call records are never unread.
    s.onMessage(frame(msg(3, { userId: 'a', peerId: 'b' })));
    s.onMessage(frame(msg(4, { callEvent: 'missed' })));
    expect(s.unread.value).toEqual({ b: 1 });
    expect(s.conv('b').messages.map((m) => [m.id, m.text])).toEqual([
      [1, ''],
      [2, 'm2'],
      [3, 'm3'],
      [4, 'm4'],
    ]);
    expect(api.calls).toEqual([]);
  });

  it('reads an open conversation instead of counting, and clears on "messages:read"', async () => {
    const { s, api } = store({
      'GET /api/unread': () => ({ b: 3, c: 1 }),
      'GET /api/messages': () => [msg(1), msg(2), msg(3)],
      'GET /api/messages/pinned': () => [],
      'POST /api/messages/read': () => ({ ok: true }),
    });
    await s.loadUnread();
    expect(s.unread.value).toEqual({ b: 3, c: 1 });
    await s.open('b');
    expect(s.unread.value).toEqual({ c: 1 });
    s.onMessage(frame(msg(4)));
    expect(s.unread.value).toEqual({ c: 1 });
    const reads = api.calls.filter((c) => c.path === '/api/messages/read').map((c) => c.body);
    expect(reads).toEqual([
      { peerId: 'b', throughId: 3 },
      { peerId: 'b', throughId: 4 },
    ]);
    // Another device read conversation c up to its newest message.
    s.onMessage(frame(msg(7, { userId: 'c', peerId: 'a' })));
    expect(s.unread.value).toEqual({ c: 2 });
    s.onRead({ peerId: 'c', throughId: 7, eventId: 'event:y' } as never);
    expect(s.unread.value).toEqual({});
    // A marker that does not reach the newest message asks the server for the count.
    s.onMessage(frame(msg(8, { userId: 'c', peerId: 'a' })));
    s.onMessage(frame(msg(9, { userId: 'c', peerId: 'a' })));
    s.onRead({ peerId: 'c', throughId: 8 });
    expect(api.calls.filter((c) => c.path === '/api/unread')).toHaveLength(2);
  });

  it('reads a conversation opened while its page was already on the way', async () => {
    let answer: (v: Message[]) => void = () => {};
    const { s, api } = store({
      'GET /api/messages': () => new Promise((ok) => (answer = ok)),
      'GET /api/messages/pinned': () => [],
      'POST /api/messages/read': () => ({ ok: true }),
    });
    s.unread.value = { b: 2 };
    const early = s.loadNewest('b');
    await s.open('b');
    answer([msg(1), msg(2)]);
    await early;
    expect(s.unread.value).toEqual({});
    expect(api.calls.filter((c) => c.path === '/api/messages/read').map((c) => c.body)).toEqual([{ peerId: 'b', throughId: 2 }]);
  });

  it('does not mark read while the page is not looked at', async () => {
    const { s, api } = store(
      { 'GET /api/messages': () => [msg(1)], 'GET /api/messages/pinned': () => [], 'POST /api/messages/read': () => ({ ok: true }) },
      { looking: false },
    );
    await s.open('b');
    s.onMessage(frame(msg(2)));
    expect(s.unread.value).toEqual({ b: 1 });
    expect(api.calls.some((c) => c.path === '/api/messages/read')).toBe(false);
  });

  it('applies changes to the pinned list and stamps pending deletions', async () => {
    const { s } = store({
      'GET /api/messages': () => [msg(1), msg(2)],
      'GET /api/messages/pinned': () => [msg(1, { pinned: true })],
      'POST /api/messages/read': () => ({ ok: true }),
    });
    await s.open('b');
    s.onMessage(frame(msg(2, { pinned: true }), false));
    expect(s.pinned.value.b.map((m) => m.id)).toEqual([2, 1]);
    const before = Date.now();
    s.onMessage(frame(msg(1, { deleted: true, text: '', pendingDeleteUntil: 20_000, serverTime: 10_000 }), false));
    expect(s.pinned.value.b.map((m) => m.id)).toEqual([2]);
    const deleted = s.conv('b').messages[0];
    expect(deleted.receivedAt).toBeGreaterThanOrEqual(before);
    expect(deleted).not.toHaveProperty('eventId');
  });
});

describe('typing', () => {
  afterEach(() => vi.useRealTimers());

  it('shows a peer typing for 2.5 s and sends at most one notice per 1.5 s', () => {
    vi.useFakeTimers();
    const { s, sent } = store({});
    s.onTyping({ userId: 'b' });
    vi.advanceTimersByTime(2_400);
    expect(s.typing.value).toHaveProperty('b');
    s.onTyping({ userId: 'b' });
    vi.advanceTimersByTime(2_400);
    expect(s.typing.value).toHaveProperty('b');
    vi.advanceTimersByTime(100);
    expect(s.typing.value).toEqual({});
    // A message from the typist ends the mark at once.
    s.onTyping({ userId: 'b' });
    s.onMessage(frame(msg(1)));
    expect(s.typing.value).toEqual({});

    s.typed('b');
    vi.advanceTimersByTime(1_000);
    s.typed('b');
    vi.advanceTimersByTime(500);
    s.typed('b');
    s.typed('c');
    expect(sent).toEqual([
      { type: 'typing', data: { peerId: 'b' } },
      { type: 'typing', data: { peerId: 'b' } },
      { type: 'typing', data: { peerId: 'c' } },
    ]);
  });
});

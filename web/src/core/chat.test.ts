import { describe, expect, it } from 'vitest';
import {
  checkText,
  conversationOf,
  dayLabel,
  formatDuration,
  draftKey,
  historyEnded,
  mergeMessages,
  readDraft,
  undoLeftMs,
  updatePinned,
  writeDraft,
} from './chat';
import { applyPresence, EMPTY_PRESENCE, onlineIds, shownStatus } from './presence';
import { msg } from '../testing/fixtures';


describe('history pages', () => {
  it.each([
    [0, true],
    [1, true],
    [59, true],
    [60, false],
  ])('a page of %i ends the history: %s', (n, ended) => {
    expect(historyEnded(Array(n).fill(0))).toBe(ended);
  });

  it('merges by id in id order, the later copy winning', () => {
    const list = [msg(3), msg(7)];
    const merged = mergeMessages(list, [msg(5), msg(7, { text: 'edited', edited: true }), msg(1)]);
    expect(merged.map((m) => m.id)).toEqual([1, 3, 5, 7]);
    expect(merged[3].text).toBe('edited');
    // Merging the same copy again changes nothing.
    expect(mergeMessages(merged, [msg(5)]).map((m) => m.id)).toEqual([1, 3, 5, 7]);
  });

  it('files a message under the other party, or the group', () => {
    expect(conversationOf({ userId: 'a', peerId: 'b' }, 'a')).toBe('b');
    expect(conversationOf({ userId: 'b', peerId: 'a' }, 'a')).toBe('b');
    const g = 'g_' + 'ab'.repeat(24);
    expect(conversationOf({ userId: 'a', peerId: g }, 'a')).toBe(g);
    expect(conversationOf({ userId: 'c', peerId: g }, 'a')).toBe(g);
  });
});

describe('undo countdown', () => {
  // The server's clock is an hour off ours: only the difference of its two numbers counts.
  const server = 1_700_000_000_000;
  const local = server - 3_600_000;
  const m = { pendingDeleteUntil: server + 10_000, serverTime: server, receivedAt: local };
  it.each([
    [0, 10_000],
    [2_500, 7_500],
    [9_999, 1],
    [10_000, 0],
    [60_000, 0],
  ])('%i ms after arrival leaves %i ms', (passed, left) => {
    expect(undoLeftMs(m, local + passed)).toBe(left);
  });
  it('has nothing to count without a pending deadline', () => {
    expect(undoLeftMs({ serverTime: server }, local)).toBe(0);
    expect(undoLeftMs({ pendingDeleteUntil: server + 10_000 }, local)).toBe(0);
  });
});

describe('day headings', () => {
  const now = new Date(2026, 2, 12, 0, 30);
  it.each([
    [new Date(2026, 2, 12, 0, 1), 'Сегодня'],
    [new Date(2026, 2, 11, 23, 59), 'Вчера'],
    [new Date(2026, 2, 10, 12, 0), '10 марта'],
    [new Date(2025, 11, 31, 12, 0), '31 декабря 2025 г.'],
  ])('%s', (d, want) => {
    expect(dayLabel(d.toISOString(), now)).toBe(want);
  });
});

it.each([
  [0, '0:00'],
  [65, '1:05'],
  [3723, '1:02:03'],
])('a call of %i s lasts %s', (s, want) => {
  expect(formatDuration(s)).toBe(want);
});

describe('message text', () => {
  it.each([
    ['  привет  ', { ok: true, text: 'привет' }],
    ['   \n ', { ok: false, error: 'Пустое сообщение' }],
    ['я'.repeat(8000), { ok: true, text: 'я'.repeat(8000) }],
    // Characters, not UTF-16 units: 8,000 emoji are 16,000 units and still fit.
    ['😀'.repeat(8000), { ok: true, text: '😀'.repeat(8000) }],
    ['я'.repeat(8001), { ok: false, error: 'Не больше 8000 символов' }],
  ])('%#', (raw, want) => {
    expect(checkText(raw)).toEqual(want);
  });
});

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, v);
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

describe('drafts', () => {
  it('are kept per server and conversation, and an empty one is dropped', () => {
    const s = new MemoryStorage() as unknown as Storage;
    expect(draftKey('http://a:1', 'u2')).toBe('tamrel.draft.["http://a:1","u2"]');
    writeDraft(s, 'http://a:1', 'u2', 'недописанное');
    writeDraft(s, 'http://b:1', 'u2', 'другой сервер');
    expect(readDraft(s, 'http://a:1', 'u2')).toBe('недописанное');
    expect(readDraft(s, 'http://a:1', 'u3')).toBe('');
    expect(readDraft(s, 'http://b:1', 'u2')).toBe('другой сервер');
    writeDraft(s, 'http://a:1', 'u2', '  ');
    expect((s as unknown as MemoryStorage).data.has(draftKey('http://a:1', 'u2'))).toBe(false);
  });
  it('survive a store that refuses', () => {
    const broken = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('full');
      },
      removeItem() {},
    } as unknown as Storage;
    expect(() => writeDraft(broken, 's', 'p', 'x')).not.toThrow();
    expect(readDraft(broken, 's', 'p')).toBe('');
  });
});

describe('pinned list', () => {
  it('keeps live pinned messages newest first', () => {
    let pins = [msg(2, { pinned: true })];
    pins = updatePinned(pins, msg(5, { pinned: true }));
    pins = updatePinned(pins, msg(3, { pinned: true }));
    expect(pins.map((m) => m.id)).toEqual([5, 3, 2]);
    pins = updatePinned(pins, msg(3, { pinned: false }));
    // A deletion in progress shows the message unpinned and hides it from the list.
    pins = updatePinned(pins, msg(5, { deleted: true, pinned: false }));
    expect(pins.map((m) => m.id)).toEqual([2]);
    expect(updatePinned(pins, msg(9)).map((m) => m.id)).toEqual([2]);
  });
});

describe('presence', () => {
  it('takes a snapshot whole and a delta only for what it names', () => {
    let p = applyPresence(EMPTY_PRESENCE, 'presence', {
      online: ['a', 'b'],
      statuses: { a: 'online', b: 'dnd', c: 'offline' },
      selfStatus: 'online',
    });
    expect([...onlineIds(p)].sort()).toEqual(['a', 'b']);
    p = applyPresence(p, 'presence:update', { statuses: { b: 'offline', c: 'online' }, removed: ['a'] });
    expect([shownStatus(p, 'a'), shownStatus(p, 'b'), shownStatus(p, 'c')]).toEqual(['offline', 'offline', 'online']);
    expect(p.selfStatus).toBe('online');
    p = applyPresence(p, 'presence:update', { selfStatus: 'invisible' });
    expect(p.selfStatus).toBe('invisible');
    expect(shownStatus(p, 'c')).toBe('online');
    // A new snapshot forgets everyone it does not name.
    p = applyPresence(p, 'presence', { statuses: { d: 'online' }, selfStatus: 'dnd' });
    expect([...onlineIds(p)]).toEqual(['d']);
    expect(p.selfStatus).toBe('dnd');
  });
});

import type { Message } from '../core/chat';

/** A stored message from b to a unless told otherwise. */
export function msg(id: number, over: Partial<Message> = {}): Message {
  return {
    id,
    userId: 'b',
    peerId: 'a',
    text: `m${id}`,
    createdAt: '2026-01-01T10:00:00Z',
    edited: false,
    deleted: false,
    pinned: false,
    attachments: [],
    reactions: [],
    ...over,
  };
}


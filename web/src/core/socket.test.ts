import { describe, expect, it } from 'vitest';
import { ApiError, type Api } from './http';
import { SocketManager, type SocketState } from './socket';

describe('socket reconnect', () => {
  it.each([
    [0, 1000],
    [0.5, 1500],
    [0.999, 1999],
  ])('with the random source at %d waits %i ms after the first failure', async (r, wait) => {
    const states: SocketState[] = [];
    const api = { server: 'http://localhost:1', post: () => Promise.reject(new ApiError('Ошибка сервера (502)', 502)) };
    const socket = new SocketManager({
      api: api as unknown as Api,
      onState: (s) => states.push(s),
      onFrame: () => {},
      onExpired: () => {},
      context: () => ({ foreground: true, activeChatId: '', activeCallId: '' }),
      now: () => 10_000,
      random: () => r,
    });
    socket.start();
    await new Promise((ok) => setTimeout(ok, 0));
    socket.stop();
    expect(states.slice(0, 2)).toEqual([{ kind: 'connecting' }, { kind: 'retrying', at: 10_000 + wait, failures: 1 }]);
  });
});

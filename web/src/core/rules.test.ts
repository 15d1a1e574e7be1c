import { describe, expect, it } from 'vitest';
import { basePath, cutToOrigin, HTTPS_ERROR, PATH_ERROR, socketURL } from './address';
import { fallbackAvatar, fnv1a } from './avatar';
import { errorOf } from './http';
import { parseRetryAfter, reconnectDelayMs } from './retry';

describe('server address', () => {
  it.each([
    ['http://localhost:8080', { origin: 'http://localhost:8080' }],
    ['http://127.0.0.1:7321/', { origin: 'http://127.0.0.1:7321' }],
    ['http://[::1]:9000', { origin: 'http://[::1]:9000' }],
    ['  https://Chat.Example.org  ', { origin: 'https://chat.example.org' }],
    ['https://chat.example.org:443', { origin: 'https://chat.example.org' }],
    ['chat.example.org', { origin: 'https://chat.example.org' }],
    ['https://chat.example.org/app/', { error: PATH_ERROR }],
    ['https://chat.example.org/?', { error: PATH_ERROR }],
    ['https://chat.example.org/#x', { error: PATH_ERROR }],
    ['https://chat.example.org?a=1', { error: PATH_ERROR }],
    ['https://user:pw@chat.example.org', { error: PATH_ERROR }],
    ['https://user@chat.example.org', { error: PATH_ERROR }],
    ['http://192.168.1.10:7321', { error: HTTPS_ERROR }],
    ['http://chat.example.org', { error: HTTPS_ERROR }],
    ['http://localhost.evil.org', { error: HTTPS_ERROR }],
    ['ftp://chat.example.org', { error: HTTPS_ERROR }],
  ])('%s', (typed, want) => {
    expect(cutToOrigin(typed)).toEqual(want);
  });

  it('refuses an empty address', () => {
    expect(cutToOrigin('   ')).toHaveProperty('error');
  });

  it('base path and socket address follow the page', () => {
    expect(basePath('/app/')).toBe('/app/');
    expect(basePath('/app/index.html')).toBe('/app/');
    expect(basePath('/')).toBe('/');
    expect(basePath('/application')).toBe('/');
    expect(socketURL('https://a.example', { ticket: 't', protocol: '2' })).toBe('wss://a.example/ws?ticket=t&protocol=2');
    expect(socketURL('http://localhost:1', {})).toBe('ws://localhost:1/ws');
  });
});

describe('Retry-After', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  it.each([
    ['120', 120],
    ['0', 0],
    ['86400', 86_400],
    ['999999', 86_400],
    ['Sat, 01 Mar 2025 12:01:30 GMT', 90],
    ['Sat, 01 Mar 2025 11:00:00 GMT', 0],
    ['Wed, 01 Mar 2028 12:00:00 GMT', 86_400],
    ['soon', undefined],
    ['-5', undefined],
    ['', undefined],
    [null, undefined],
  ])('%s → %s', (value, want) => {
    expect(parseRetryAfter(value, now)).toBe(want);
  });

  it('travels with the server error text, else the status', async () => {
    const limited = new Response(JSON.stringify({ error: 'слишком много попыток' }), { status: 429, headers: { 'Retry-After': '60' } });
    const e1 = await errorOf(limited);
    expect([e1.message, e1.status, e1.retryAfter]).toEqual(['слишком много попыток', 429, 60]);
    const e2 = await errorOf(new Response('<html>', { status: 502 }));
    expect([e2.message, e2.status, e2.retryAfter]).toEqual(['Ошибка сервера (502)', 502, undefined]);
  });
});

describe('fallback avatar', () => {
  it('hashes UTF-16 code units with FNV-1a', () => {
    expect(fnv1a('')).toBe(0x811c9dc5);
    expect(fnv1a('a')).toBe(0xe40c292c);
    // A character outside the BMP is two code units, not one code point.
    expect(fnv1a('😀')).toBe(fnv1a('\ud83d\ude00'));
  });
  it.each([
    [null, 'avatars/pigeon-04.webp'],
    [{}, 'avatars/pigeon-04.webp'],
    [{ username: 'guest' }, 'avatars/pigeon-04.webp'],
    [{ username: 'a' }, 'avatars/pigeon-13.webp'],
    [{ id: 'a', username: 'guest' }, 'avatars/pigeon-13.webp'],
    [{ id: '', username: 'a' }, 'avatars/pigeon-13.webp'],
  ])('%j → %s', (user, want) => {
    expect(fallbackAvatar(user)).toBe(want);
  });
  it('uses all sixteen files', () => {
    const seen = new Set(Array.from({ length: 400 }, (_, i) => fallbackAvatar({ id: `u${i}` })));
    expect(seen.size).toBe(16);
  });
});

describe('reconnect back-off', () => {
  it.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 15_000],
    [30, 15_000],
  ])('after %i failures waits between half of %i ms and all of it', (n, ms) => {
    expect(reconnectDelayMs(n, () => 0)).toBe(ms / 2);
    expect(reconnectDelayMs(n, () => 0.5)).toBe(ms * 0.75);
    expect(reconnectDelayMs(n, () => 0.999_999)).toBeLessThanOrEqual(ms);
    expect(reconnectDelayMs(n, () => 0.999_999)).toBeGreaterThan(ms * 0.99);
    // Math.random by default.
    expect(reconnectDelayMs(n)).toBeGreaterThanOrEqual(ms / 2);
    expect(reconnectDelayMs(n)).toBeLessThanOrEqual(ms);
  });
});

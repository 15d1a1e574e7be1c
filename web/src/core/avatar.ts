/** 32-bit FNV-1a over UTF-16 code units, as JavaScript strings hold them. */
export function fnv1a(text: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

/** The drawn avatar of a user without a picture, relative to the base path. */
export function fallbackAvatar(user: { id?: string; username?: string } | null | undefined): string {
  const key = user?.id || user?.username || 'guest';
  const n = (fnv1a(key) % 16) + 1;
  return `avatars/pigeon-${String(n).padStart(2, '0')}.webp`;
}

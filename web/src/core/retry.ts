export const MAX_RETRY_AFTER = 86_400;

/** Retry-After as whole seconds from `now`: a number of seconds or an HTTP date, capped at a day. */
export function parseRetryAfter(value: string | null | undefined, now: number = Date.now()): number | undefined {
  if (value == null) return undefined;
  const text = value.trim();
  if (!text) return undefined;
  let seconds: number;
  if (/^\d+$/.test(text)) {
    seconds = Number(text);
  } else {
    // Date.parse takes "-5" for a year; an HTTP date always names its day and month.
    if (!/[A-Za-z]{3}/.test(text)) return undefined;
    const at = Date.parse(text);
    if (Number.isNaN(at)) return undefined;
    seconds = Math.max(0, Math.ceil((at - now) / 1000));
  }
  return Math.min(seconds, MAX_RETRY_AFTER);
}

/**
 * Reconnect wait after the n-th failure since the last good connection: somewhere between half and
 * all of 1, 2, 4, 8, 15 s, so that clients dropped together by a restart do not all come back at once.
 */
export function reconnectDelayMs(failures: number, random: () => number = Math.random): number {
  const full = Math.min(15, 2 ** Math.max(0, failures)) * 1000;
  const r = Math.min(1, Math.max(0, random()));
  return Math.round(full / 2 + (full / 2) * r);
}

/** "5 с", "2 мин", "1 ч 5 мин": a short Russian wait. */
export function formatWait(seconds: number): string {
  if (seconds < 60) return `${seconds} с`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} мин`;
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return m ? `${h} ч ${m} мин` : `${h} ч`;
}

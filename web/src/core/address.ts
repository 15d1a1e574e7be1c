// Where the page lives and which server it talks to.

export const PATH_ERROR = 'Укажите только адрес сервера без пути';
export const HTTPS_ERROR = 'Для удалённого сервера нужен HTTPS';
export const EMPTY_ERROR = 'Укажите адрес сервера';

const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

export type AddressResult = { origin: string } | { error: string };

/** The base path the tree is served under: "/app/" or "/". */
export function basePath(pathname: string): string {
  return pathname.startsWith('/app/') ? '/app/' : '/';
}

/**
 * Cuts a typed server address down to its origin. A bare host gets "https://" so that
 * "chat.example.org" works; anything beyond the origin is refused rather than dropped, so the
 * user never signs in to a server they did not mean.
 */
export function cutToOrigin(typed: string): AddressResult {
  const text = typed.trim();
  if (!text) return { error: EMPTY_ERROR };
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `https://${text}`;
  let url: URL;
  try {
    url = new URL(withScheme);
  } catch {
    return { error: PATH_ERROR };
  }
  // URL drops an empty "?" or "#", so look at the text too.
  const afterScheme = withScheme.slice(withScheme.indexOf('//') + 2);
  if (url.username || url.password || afterScheme.includes('@')) return { error: PATH_ERROR };
  if (url.search || url.hash || /[?#]/.test(afterScheme)) return { error: PATH_ERROR };
  if (url.pathname !== '/' && url.pathname !== '') return { error: PATH_ERROR };
  if (url.protocol === 'https:') return { origin: url.origin };
  if (url.protocol === 'http:' && LOCAL_HOSTS.has(url.hostname)) return { origin: url.origin };
  return { error: HTTPS_ERROR };
}

/** The socket address of a server origin. */
export function socketURL(origin: string, query: Record<string, string>): string {
  const url = new URL('/ws', origin);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  for (const [k, v] of Object.entries(query)) url.searchParams.set(k, v);
  return url.toString();
}

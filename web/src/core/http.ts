import { parseRetryAfter } from './retry';

export const REQUEST_TIMEOUT_MS = 60_000;

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly retryAfter?: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** The error of a failed answer: the server's own text when it gave one. */
export async function errorOf(res: Response, now = Date.now()): Promise<ApiError> {
  let text = '';
  try {
    const body = await res.json();
    if (body && typeof body.error === 'string' && body.error) text = body.error;
  } catch {
    // Not JSON: fall back to the status.
  }
  return new ApiError(text || `Ошибка сервера (${res.status})`, res.status, parseRetryAfter(res.headers.get('Retry-After'), now));
}

export interface ApiOptions {
  server: string;
  token?: string;
  /** Called once a signed-in request is refused with 401. */
  onUnauthorized?: () => void;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

export class Api {
  constructor(private readonly opts: ApiOptions) {}

  get server() {
    return this.opts.server;
  }

  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (this.opts.token) headers.Authorization = `Bearer ${this.opts.token}`;
    let payload: BodyInit | undefined;
    if (body instanceof FormData) payload = body;
    else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      payload = JSON.stringify(body);
    }
    const ctrl = new AbortController();
    const timer = setTimeout(() => ctrl.abort(), this.opts.timeoutMs ?? REQUEST_TIMEOUT_MS);
    let res: Response;
    try {
      res = await (this.opts.fetch ?? fetch)(this.opts.server + path, { method, headers, body: payload, signal: ctrl.signal, credentials: 'omit' });
    } catch {
      throw new ApiError(ctrl.signal.aborted ? 'Сервер не ответил вовремя' : 'Нет связи с сервером', 0);
    } finally {
      clearTimeout(timer);
    }
    if (!res.ok) {
      const err = await errorOf(res);
      if (res.status === 401 && this.opts.token) this.opts.onUnauthorized?.();
      throw err;
    }
    if (res.status === 204) return undefined as T;
    const text = await res.text();
    return (text ? JSON.parse(text) : undefined) as T;
  }

  get<T>(path: string) {
    return this.request<T>('GET', path);
  }
  post<T>(path: string, body?: unknown) {
    return this.request<T>('POST', path, body ?? {});
  }
}

export interface User {
  id: string;
  name: string;
  username: string;
  avatar?: string;
}

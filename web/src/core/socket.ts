import { socketURL } from './address';
import { ApiError, type Api } from './http';
import { reconnectDelayMs } from './retry';

export const READY_TIMEOUT_MS = 8_000;
export const PONG_TIMEOUT_MS = 5_000;
export const PING_INTERVAL_MS = 5_000;
export const CHECK_DELAY_MS = 200;
export const CONTEXT_THROTTLE_MS = 30_000;

export type SocketState =
  | { kind: 'idle' }
  | { kind: 'connecting' }
  | { kind: 'waiting' }
  | { kind: 'ready' }
  | { kind: 'retrying'; at: number; failures: number };

export interface Frame {
  type: string;
  data?: unknown;
}

// Frames that mean something even without data.
const DATALESS = new Set(['call:elsewhere', 'session:revoked', 'auth:revoked']);

export interface SocketDeps {
  api: Api;
  onState: (s: SocketState) => void;
  onFrame: (f: Frame) => void;
  /** The session has expired: 4001, a 401 ticket or a revoke frame. */
  onExpired: () => void;
  context: () => { foreground: boolean; activeChatId: string; activeCallId: string };
  WebSocket?: typeof WebSocket;
  now?: () => number;
  /** Spreads the reconnect waits; Math.random unless a test fixes it. */
  random?: () => number;
}

/** One socket per signed-in page, kept alive with application pings and reconnected with back-off. */
export class SocketManager {
  private ws: WebSocket | null = null;
  private state: SocketState = { kind: 'idle' };
  private attempt = 0;
  private counter = 0;
  private failures = 0;
  private pendingPing: string | null = null;
  private readyTimer: ReturnType<typeof setTimeout> | undefined;
  private pongTimer: ReturnType<typeof setTimeout> | undefined;
  private pingTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private checkTimer: ReturnType<typeof setTimeout> | undefined;
  private lastContext = 0;
  private stopped = true;

  constructor(private readonly deps: SocketDeps) {}

  private now() {
    return (this.deps.now ?? Date.now)();
  }

  private setState(s: SocketState) {
    this.state = s;
    this.deps.onState(s);
  }

  get current() {
    return this.state;
  }

  start() {
    this.stopped = false;
    void this.connect();
  }

  stop() {
    this.stopped = true;
    this.teardown();
    clearTimeout(this.retryTimer);
    clearTimeout(this.checkTimer);
    this.setState({ kind: 'idle' });
  }

  private teardown() {
    clearTimeout(this.readyTimer);
    clearTimeout(this.pongTimer);
    clearTimeout(this.pingTimer);
    this.pendingPing = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try {
        ws.close(1000);
      } catch {
        // Already closed.
      }
    }
  }

  private async connect() {
    if (this.stopped) return;
    clearTimeout(this.retryTimer);
    this.teardown();
    const attempt = ++this.attempt;
    this.counter = 0;
    this.setState({ kind: 'connecting' });
    // The 8 s run from the start of the attempt, ticket included.
    this.readyTimer = setTimeout(() => attempt === this.attempt && this.fail(), READY_TIMEOUT_MS);
    let ticket: string;
    try {
      ticket = (await this.deps.api.post<{ ticket: string }>('/api/ws-ticket')).ticket;
    } catch (e) {
      if (attempt !== this.attempt || this.stopped) return;
      if (e instanceof ApiError && e.status === 401) return this.expire();
      return this.fail();
    }
    if (attempt !== this.attempt || this.stopped) return;
    const WS = this.deps.WebSocket ?? WebSocket;
    let ws: WebSocket;
    try {
      ws = new WS(
        socketURL(this.deps.api.server, {
          ticket,
          protocol: '2',
          streams: 'selective-v2',
          voice: 'livekit-v1',
          heartbeat: 'app-v1',
          resumeCallId: '',
        }),
      );
    } catch {
      return this.fail();
    }
    this.ws = ws;
    this.setState({ kind: 'waiting' });
    ws.onmessage = (ev) => this.onMessage(ev.data);
    ws.onerror = () => this.ws === ws && this.fail();
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      if (ev.code === 4001) this.expire();
      else this.fail();
    };
  }

  private onMessage(raw: unknown) {
    if (typeof raw !== 'string') return;
    let frame: Frame;
    try {
      frame = JSON.parse(raw);
    } catch {
      return;
    }
    if (!frame || typeof frame.type !== 'string') return;
    if (frame.data == null && !DATALESS.has(frame.type)) return;
    const data = frame.data as Record<string, unknown> | undefined;
    switch (frame.type) {
      case 'transport:ready':
        if (data?.heartbeat !== 'app-v1' || this.state.kind !== 'waiting') break;
        clearTimeout(this.readyTimer);
        this.failures = 0;
        this.setState({ kind: 'ready' });
        this.sendContext(true);
        this.ping();
        break;
      case 'transport:pong':
        if (data?.id !== this.pendingPing || this.pendingPing === null) break;
        this.pendingPing = null;
        clearTimeout(this.pongTimer);
        this.pingTimer = setTimeout(() => this.ping(), PING_INTERVAL_MS);
        break;
      case 'session:revoked':
      case 'auth:revoked':
        this.expire();
        return;
    }
    this.deps.onFrame(frame);
  }

  private ping() {
    if (this.state.kind !== 'ready' || this.pendingPing !== null) return;
    clearTimeout(this.pingTimer);
    const id = `${this.attempt}:${++this.counter}`;
    this.pendingPing = id;
    this.pongTimer = setTimeout(() => this.fail(), PONG_TIMEOUT_MS);
    this.send('transport:ping', { id });
  }

  send(type: string, data?: unknown): boolean {
    if (!this.ws || this.ws.readyState !== 1) return false;
    this.ws.send(JSON.stringify(data === undefined ? { type } : { type, data }));
    return true;
  }

  private fail() {
    if (this.stopped) return;
    this.teardown();
    this.failures++;
    const delay = reconnectDelayMs(this.failures, this.deps.random);
    this.setState({ kind: 'retrying', at: this.now() + delay, failures: this.failures });
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => void this.connect(), delay);
  }

  private expire() {
    this.stop();
    this.deps.onExpired();
  }

  /** Reconnect now instead of waiting out the back-off. */
  retryNow() {
    if (this.state.kind === 'retrying') void this.connect();
  }

  /**
   * Something suggests the link may have changed (focus, visible again, online, network change).
   * A ready socket proves itself with a ping; a waiting reconnect runs at once.
   */
  check(reason: 'focus' | 'visible' | 'online' | 'network') {
    clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => {
      if (this.stopped) return;
      const k = this.state.kind;
      if (k === 'ready') this.ping();
      else if (k === 'retrying') void this.connect();
      else if (k === 'waiting' && (reason === 'online' || reason === 'network')) void this.connect();
    }, CHECK_DELAY_MS);
  }

  /** Tells the server whether the user is looking; activity updates are throttled. */
  sendContext(force: boolean) {
    const t = this.now();
    if (!force && t - this.lastContext < CONTEXT_THROTTLE_MS) return;
    if (this.send('client:context', this.deps.context())) this.lastContext = t;
  }
}

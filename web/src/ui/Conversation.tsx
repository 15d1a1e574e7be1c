import { useSignal, useSignalEffect } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { ChatStore, Outgoing } from '../app/chat';
import { closeChat, contacts, presence, session, users } from '../app/state';
import {
  dayLabel,
  formatDuration,
  formatTime,
  hasReacted,
  MAX_TEXT,
  REACTIONS,
  readDraft,
  textLength,
  undoLeftMs,
  writeDraft,
  type Message,
} from '../core/chat';
import { SHOWN_LABEL, shownStatus } from '../core/presence';
import { Avatar } from './Avatar';

interface Props {
  store: ChatStore;
  peer: string;
}

function errorText(e: unknown) {
  return e instanceof Error ? e.message : String(e);
}

/** Counts the undo window down and hides itself when it closes. */
function UndoButton({ m, onUndo }: { m: Message; onUndo: () => void }) {
  const now = useSignal(Date.now());
  const left = undoLeftMs(m, now.value);
  useEffect(() => {
    const t = setInterval(() => {
      now.value = Date.now();
      if (undoLeftMs(m, now.value) <= 0) clearInterval(t);
    }, 250);
    return () => clearInterval(t);
  }, [m]);
  if (left <= 0) return null;
  return (
    <button type="button" class="undo" onClick={onUndo}>
      Отменить · {Math.ceil(left / 1000)} с
    </button>
  );
}

function PinMark() {
  return (
    <svg class="pin-mark" width="12" height="12" viewBox="0 0 24 24" role="img" aria-label="Закреплено">
      <path d="M15 3l6 6-3 1-4 4 1 5-2 2-4-4-5 5-1-1 5-5-4-4 2-2 5 1 4-4z" fill="currentColor" />
    </svg>
  );
}

function snippet(m: Message | undefined) {
  if (!m) return 'Более раннее сообщение';
  if (m.deleted) return 'Сообщение удалено';
  return m.text.length > 80 ? m.text.slice(0, 80) + '…' : m.text;
}

export function Conversation({ store, peer }: Props) {
  const c = store.conv(peer);
  const me = store.me;
  const person = contacts.value.find((x) => x.id === peer) ?? users.value.find((u) => u.id === peer);
  const name = person ? person.name || person.username : 'Собеседник';
  const typing = !!store.typing.value[peer];
  const shown = shownStatus(presence.value, peer);
  const pins = store.pinned.value[peer] ?? [];
  const pending = store.outgoing.value.filter((o) => o.peerId === peer);
  const server = session.value?.server ?? '';

  const menu = useSignal(0);
  const menuAt = useSignal<Record<string, string>>({});
  const replyTo = useSignal(0);
  const editing = useSignal<{ id: number; text: string } | null>(null);
  const draft = useSignal(readDraft(globalThis.sessionStorage, server, peer));
  const error = useSignal('');
  const pinIndex = useSignal(0);

  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const atBottom = useRef(true);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  const lastId = c.messages[c.messages.length - 1]?.id ?? 0;

  // Stay at the newest message while the user is there; keep the view still when older ones load.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    if (anchor.current) {
      el.scrollTop = anchor.current.top + (el.scrollHeight - anchor.current.height);
      anchor.current = null;
    } else if (atBottom.current) el.scrollTop = el.scrollHeight;
  }, [c.messages.length, lastId, pending.length]);

  useLayoutEffect(() => {
    inputRef.current?.focus();
  }, [peer]);

  // An open menu closes on a press elsewhere, Escape or scrolling.
  useSignalEffect(() => {
    if (!menu.value) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent && e.key !== 'Escape') return;
      if (e.type === 'pointerdown' && (e.target as Element).closest?.('.menu, .more')) return;
      menu.value = 0;
    };
    const list = listRef.current;
    document.addEventListener('pointerdown', close);
    document.addEventListener('keydown', close);
    list?.addEventListener('scroll', close);
    return () => {
      document.removeEventListener('pointerdown', close);
      document.removeEventListener('keydown', close);
      list?.removeEventListener('scroll', close);
    };
  });

  /** Places the menu beside its button, above it in the lower half, inside the window. */
  function toggleMenu(id: number, button: HTMLElement, mine: boolean) {
    if (menu.value === id) {
      menu.value = 0;
      return;
    }
    const r = button.getBoundingClientRect();
    const width = 216;
    const left = Math.min(Math.max(8, mine ? r.right - width : r.left), window.innerWidth - width - 8);
    menuAt.value =
      r.top > window.innerHeight / 2
        ? { left: `${left}px`, bottom: `${window.innerHeight - r.top + 4}px` }
        : { left: `${left}px`, top: `${r.bottom + 4}px` };
    menu.value = id;
  }

  function onScroll() {
    const el = listRef.current;
    if (!el) return;
    atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    if (el.scrollTop < 80) loadOlder();
  }

  function loadOlder() {
    const el = listRef.current;
    const now = store.conv(peer);
    if (!now.loaded || now.loading || now.ended) return;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    void store.loadOlder(peer);
  }

  async function act(job: () => Promise<unknown>) {
    error.value = '';
    menu.value = 0;
    try {
      await job();
    } catch (e) {
      error.value = errorText(e);
    }
  }

  const value = editing.value ? editing.value.text : draft.value;
  const length = textLength(value);
  const tooLong = length > MAX_TEXT;

  function submit() {
    if (tooLong) return;
    const ed = editing.value;
    if (ed) {
      void act(async () => {
        await store.edit(ed.id, ed.text);
        editing.value = null;
      });
      return;
    }
    const err = store.send(peer, draft.value, replyTo.value);
    if (err) {
      error.value = err;
      return;
    }
    error.value = '';
    draft.value = '';
    replyTo.value = 0;
    writeDraft(globalThis.sessionStorage, server, peer, '');
    atBottom.current = true;
  }

  function onInput(text: string) {
    if (editing.value) editing.value = { ...editing.value, text };
    else {
      draft.value = text;
      writeDraft(globalThis.sessionStorage, server, peer, text);
      if (text.trim()) store.typed(peer);
    }
  }

  function onKey(e: KeyboardEvent) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit();
    } else if (e.key === 'Escape') {
      if (editing.value) editing.value = null;
      else replyTo.value = 0;
    }
  }

  const byId = new Map(c.messages.map((m) => [m.id, m]));
  const pin = pins[Math.min(pinIndex.value, pins.length - 1)];

  function jump(id: number) {
    const el = listRef.current?.querySelector(`[data-id="${id}"]`);
    el?.scrollIntoView({ block: 'center', behavior: 'smooth' });
  }

  function renderMessage(m: Message) {
    const mine = m.userId === me;
    const call = !!m.callEvent;
    const open = menu.value === m.id;
    return (
      <div key={m.id} class={`msg${mine ? ' mine' : ''}${m.deleted ? ' deleted' : ''}${call ? ' call' : ''}`} data-id={m.id}>
        <div class="bubble">
          {m.replyTo ? (
            <button type="button" class="reply-ref" onClick={() => jump(m.replyTo!)}>
              {snippet(byId.get(m.replyTo))}
            </button>
          ) : null}
          <div class="text">
            {m.deleted ? <em class="muted">Сообщение удалено</em> : m.text}
            {call && !m.deleted && m.callEvent === 'ended' && m.callDuration ? <span class="muted"> · {formatDuration(m.callDuration)}</span> : null}
          </div>
          <div class="meta">
            {m.pinned && !m.deleted && <PinMark />}
            {m.edited && !m.deleted && <span class="edited">изменено</span>}
            <time dateTime={m.createdAt}>{formatTime(m.createdAt)}</time>
          </div>
          {m.deleted && mine && m.pendingDeleteUntil ? <UndoButton m={m} onUndo={() => void act(() => store.restore(m.id))} /> : null}
        </div>
        {!m.deleted && m.reactions.length > 0 && (
          <div class="reactions">
            {m.reactions.map((r) => (
              <button
                type="button"
                key={r.emoji}
                class={`chip${r.users.includes(me) ? ' on' : ''}`}
                aria-label={`${r.emoji} ${r.users.length}`}
                aria-pressed={r.users.includes(me)}
                onClick={() => void act(() => store.react(m.id, r.emoji))}
              >
                {r.emoji} {r.users.length}
              </button>
            ))}
          </div>
        )}
        {!m.deleted && (
          <div class="msg-actions">
            <button type="button" class="icon-btn more" aria-label="Действия с сообщением" aria-expanded={open} onClick={(e) => toggleMenu(m.id, e.currentTarget, mine)}>
              ⋯
            </button>
            {open && (
              <div class="menu" role="menu" style={menuAt.value}>
                <div class="menu-reactions">
                  {REACTIONS.map((e) => (
                    <button
                      type="button"
                      key={e}
                      role="menuitem"
                      class={hasReacted(m, e, me) ? 'on' : ''}
                      aria-label={`Реакция ${e}`}
                      onClick={() => void act(() => store.react(m.id, e))}
                    >
                      {e}
                    </button>
                  ))}
                </div>
                <button type="button" role="menuitem" onClick={() => ((replyTo.value = m.id), (menu.value = 0), inputRef.current?.focus())}>
                  Ответить
                </button>
                {mine && !call && (
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      editing.value = { id: m.id, text: m.text };
                      menu.value = 0;
                      inputRef.current?.focus();
                    }}
                  >
                    Изменить
                  </button>
                )}
                {!call && (
                  <button type="button" role="menuitem" onClick={() => void act(() => store.pin(m.id, !m.pinned))}>
                    {m.pinned ? 'Открепить' : 'Закрепить'}
                  </button>
                )}
                {mine && (
                  <button type="button" role="menuitem" class="danger" onClick={() => void act(() => store.remove(m.id))}>
                    Удалить
                  </button>
                )}
              </div>
            )}
          </div>
        )}
      </div>
    );
  }

  function renderPending(o: Outgoing) {
    return (
      <div key={o.nonce} class={`msg mine pending${o.state === 'failed' ? ' failed' : ''}`} data-nonce={o.nonce}>
        <div class="bubble">
          <div class="text">{o.text}</div>
          <div class="meta">
            {o.state === 'failed' ? <span class="error">Не отправлено{o.error ? `: ${o.error}` : ''}</span> : <span>Отправляется…</span>}
          </div>
          {o.state === 'failed' && (
            <div class="pending-actions">
              <button type="button" class="link" onClick={() => store.retry(o.nonce)}>
                Повторить
              </button>
              <button type="button" class="link" onClick={() => store.discard(o.nonce)}>
                Удалить
              </button>
            </div>
          )}
        </div>
      </div>
    );
  }

  const replying = replyTo.value ? byId.get(replyTo.value) : undefined;

  return (
    <section class="conversation" aria-label={`Переписка с ${name}`}>
      <header class="conv-head">
        <button type="button" class="icon-btn back" aria-label="Назад" onClick={closeChat}>
          ←
        </button>
        <Avatar user={person ?? { id: peer, name: '', username: '' }} size={40} />
        <div class="who">
          <strong class="conv-name">{name}</strong>
          <span class={`conv-status muted${typing ? ' typing' : ''}`}>{typing ? 'печатает…' : SHOWN_LABEL[shown]}</span>
        </div>
      </header>
      {pin && (
        <div class="pinned-bar">
          <button type="button" class="pinned-main" onClick={() => jump(pin.id)}>
            <span class="pinned-label">Закреплённое{pins.length > 1 ? ` ${Math.min(pinIndex.value, pins.length - 1) + 1}/${pins.length}` : ''}</span>
            <span class="pinned-text">{snippet(pin)}</span>
          </button>
          {pins.length > 1 && (
            <button type="button" class="icon-btn" aria-label="Следующее закреплённое" onClick={() => (pinIndex.value = (pinIndex.value + 1) % pins.length)}>
              ↓
            </button>
          )}
        </div>
      )}
      <div class="messages" ref={listRef} onScroll={onScroll}>
        {c.loaded && c.ended && <p class="history-start muted">Начало переписки</p>}
        {c.loaded && !c.ended && (
          <button type="button" class="link older" disabled={c.loading} onClick={loadOlder}>
            {c.loading ? 'Загрузка…' : 'Показать ранние сообщения'}
          </button>
        )}
        {!c.loaded && c.loading && <p class="muted center">Загрузка…</p>}
        {c.error && <p class="error center">{c.error}</p>}
        {c.messages.map((m, i) => {
          const day = dayLabel(m.createdAt);
          const heading = i === 0 || dayLabel(c.messages[i - 1].createdAt) !== day;
          return heading ? [<div key={`day-${m.id}`} class="day">{day}</div>, renderMessage(m)] : renderMessage(m);
        })}
        {pending.map(renderPending)}
      </div>
      {error.value && (
        <p class="error conv-error" role="alert">
          {error.value}
        </p>
      )}
      <form
        class="composer"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        {(editing.value || replying) && (
          <div class="compose-note">
            <span>{editing.value ? 'Редактирование' : `Ответ: ${snippet(replying)}`}</span>
            <button
              type="button"
              class="icon-btn"
              aria-label="Отменить"
              onClick={() => {
                editing.value = null;
                replyTo.value = 0;
              }}
            >
              ✕
            </button>
          </div>
        )}
        <div class="compose-row">
          <textarea
            ref={inputRef}
            rows={1}
            aria-label="Сообщение"
            placeholder="Сообщение"
            value={value}
            onInput={(e) => onInput(e.currentTarget.value)}
            onKeyDown={onKey}
          />
          <button type="submit" class="send" disabled={!value.trim() || tooLong}>
            {editing.value ? 'Сохранить' : 'Отправить'}
          </button>
        </div>
        {length > MAX_TEXT - 500 && (
          <span class={`counter${tooLong ? ' error' : ' muted'}`}>
            {length} / {MAX_TEXT}
          </span>
        )}
      </form>
    </section>
  );
}

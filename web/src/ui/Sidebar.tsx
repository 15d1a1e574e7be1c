import { useSignal } from '@preact/signals';
import { authed, chat, contacts, me, openChat, presence, refreshContacts, setStatus, signOut, type Contact } from '../app/state';
import { preview } from '../core/chat';
import { ApiError } from '../core/http';
import { AVAILABILITY, SHOWN_LABEL, shownStatus, type Availability } from '../core/presence';
import { formatWait } from '../core/retry';
import { Avatar } from './Avatar';
import { Mark } from './Mark';
import { ConnectionPill } from './Shell';

type Tab = 'chats' | 'friends' | 'requests';

function errorMessage(e: unknown): string {
  let text = e instanceof Error ? e.message : String(e);
  if (e instanceof ApiError && e.retryAfter) text += ` Повторите через ${formatWait(e.retryAfter)}.`;
  return text;
}

function StatusPicker() {
  const error = useSignal('');
  const self = presence.value.selfStatus;
  async function pick(v: Availability) {
    error.value = '';
    try {
      await setStatus(v);
    } catch (e) {
      error.value = errorMessage(e);
    }
  }
  return (
    <div class="status-picker">
      <label class="status-select">
        <span class={`status-dot s-${self}`} />
        <select aria-label="Статус" value={self} onChange={(e) => void pick(e.currentTarget.value as Availability)}>
          {AVAILABILITY.map((a) => (
            <option key={a.value} value={a.value}>
              {a.label}
            </option>
          ))}
        </select>
      </label>
      {error.value && <span class="error small">{error.value}</span>}
    </div>
  );
}

function PresenceDot({ id }: { id: string }) {
  const s = shownStatus(presence.value, id);
  return <span class={`status-dot s-${s}`} title={SHOWN_LABEL[s]} />;
}

function ChatList({ friends }: { friends: Contact[] }) {
  const store = chat.value;
  if (!store) return null;
  const unread = store.unread.value;
  const typing = store.typing.value;
  const active = store.active.value;
  store.convs.value; // Rows follow new messages.
  const rows = friends
    .map((f) => ({ f, last: store.last(f.id) }))
    .sort((a, b) => (b.last?.id ?? 0) - (a.last?.id ?? 0) || (a.f.name || a.f.username).localeCompare(b.f.name || b.f.username, 'ru'));
  if (rows.length === 0) return <p class="muted empty">Добавьте друзей во вкладке «Запросы», чтобы начать переписку.</p>;
  return (
    <ul class="rows" aria-label="Чаты">
      {rows.map(({ f, last }) => {
        const n = unread[f.id] ?? 0;
        return (
          <li key={f.id}>
            <button type="button" class={`row chat-row${active === f.id ? ' active' : ''}`} data-peer={f.id} onClick={() => openChat(f.id)}>
              <span class="avatar-wrap">
                <Avatar user={f} size={40} />
                <PresenceDot id={f.id} />
              </span>
              <span class="row-main">
                <span class="row-name">{f.name || f.username}</span>
                <span class="row-sub muted">{typing[f.id] ? <em class="typing">печатает…</em> : preview(last, store.me)}</span>
              </span>
              {n > 0 && (
                <span class="badge" aria-label={`Непрочитанных: ${n}`}>
                  {n > 99 ? '99+' : n}
                </span>
              )}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

function FriendList({ friends }: { friends: Contact[] }) {
  const busy = useSignal('');
  const error = useSignal('');
  async function remove(f: Contact) {
    if (!confirm(`Удалить ${f.name || f.username} из друзей?`)) return;
    busy.value = f.id;
    error.value = '';
    try {
      await authed().request('DELETE', `/api/contacts/${encodeURIComponent(f.id)}`);
      if (chat.value?.active.value === f.id) chat.value.close();
      await refreshContacts();
    } catch (e) {
      error.value = errorMessage(e);
    } finally {
      busy.value = '';
    }
  }
  if (friends.length === 0) return <p class="muted empty">Пока нет друзей</p>;
  return (
    <>
      {error.value && <p class="error small">{error.value}</p>}
      <ul class="rows" aria-label="Друзья">
        {friends.map((f) => {
          const s = shownStatus(presence.value, f.id);
          return (
            <li key={f.id} class="row">
              <span class="avatar-wrap">
                <Avatar user={f} size={36} />
                <PresenceDot id={f.id} />
              </span>
              <span class="row-main">
                <span class="row-name">{f.name || f.username}</span>
                <span class="row-sub muted">
                  @{f.username} · {SHOWN_LABEL[s]}
                </span>
              </span>
              <button type="button" class="small-btn" onClick={() => openChat(f.id)}>
                Написать
              </button>
              <button type="button" class="icon-btn" aria-label="Удалить из друзей" title="Удалить из друзей" disabled={busy.value === f.id} onClick={() => void remove(f)}>
                ✕
              </button>
            </li>
          );
        })}
      </ul>
    </>
  );
}

interface Found extends Omit<Contact, 'status'> {
  status: Contact['status'] | 'self' | 'none';
}

function Requests({ list }: { list: Contact[] }) {
  const query = useSignal('');
  const found = useSignal<Found[] | null>(null);
  const busy = useSignal(false);
  const error = useSignal('');
  const incoming = list.filter((c) => c.status === 'incoming');
  const outgoing = list.filter((c) => c.status === 'outgoing');

  async function run<T>(job: () => Promise<T>): Promise<T | undefined> {
    busy.value = true;
    error.value = '';
    try {
      return await job();
    } catch (e) {
      error.value = errorMessage(e);
    } finally {
      busy.value = false;
    }
  }

  async function search(e: Event) {
    e.preventDefault();
    const q = query.value.trim();
    if (!q) return;
    const r = await run(() => authed().get<Found[]>(`/api/contacts/search?username=${encodeURIComponent(q)}`));
    if (r) found.value = r;
  }

  async function ask(username: string) {
    const ok = await run(() => authed().post('/api/contacts', { username }));
    if (ok !== undefined) {
      found.value = found.value?.map((f) => (f.username === username ? { ...f, status: 'outgoing' } : f)) ?? null;
      await refreshContacts();
    }
  }

  async function answer(id: string, accept: boolean) {
    const ok = await run(() => authed().request(accept ? 'PUT' : 'DELETE', `/api/contacts/${encodeURIComponent(id)}`));
    if (ok !== undefined) {
      found.value = found.value?.map((f) => (f.id === id ? { ...f, status: accept ? 'friend' : 'none' } : f)) ?? null;
      await refreshContacts();
    }
  }

  function foundAction(f: Found) {
    switch (f.status) {
      case 'self':
        return <span class="muted small">Это вы</span>;
      case 'friend':
        return (
          <button type="button" class="small-btn" onClick={() => openChat(f.id)}>
            Написать
          </button>
        );
      case 'outgoing':
        return <span class="muted small">Запрос отправлен</span>;
      case 'incoming':
        return (
          <button type="button" class="small-btn" disabled={busy.value} onClick={() => void answer(f.id, true)}>
            Принять
          </button>
        );
      default:
        return (
          <button type="button" class="small-btn accent" disabled={busy.value} onClick={() => void ask(f.username)}>
            Добавить в друзья
          </button>
        );
    }
  }

  return (
    <div class="requests">
      <form class="search" onSubmit={search} role="search">
        <input
          name="contact-search"
          aria-label="Логин пользователя"
          placeholder="Найти по логину"
          autoCapitalize="none"
          spellcheck={false}
          value={query.value}
          onInput={(e) => {
            query.value = e.currentTarget.value;
            found.value = null;
          }}
        />
        <button type="submit" class="small-btn" disabled={busy.value || !query.value.trim()}>
          Найти
        </button>
      </form>
      {error.value && (
        <p class="error small" role="alert">
          {error.value}
        </p>
      )}
      {found.value && found.value.length === 0 && <p class="muted empty">Пользователь не найден</p>}
      {found.value?.map((f) => (
        <div class="row found" key={f.id}>
          <Avatar user={f} size={36} />
          <span class="row-main">
            <span class="row-name">{f.name || f.username}</span>
            <span class="row-sub muted">@{f.username}</span>
          </span>
          {foundAction(f)}
        </div>
      ))}
      <h2>Входящие</h2>
      {incoming.length === 0 && <p class="muted empty">Нет новых запросов</p>}
      <ul class="rows" aria-label="Входящие запросы">
        {incoming.map((c) => (
          <li class="row request" key={c.id}>
            <Avatar user={c} size={36} />
            <span class="row-main">
              <span class="row-name">{c.name || c.username}</span>
              <span class="row-sub muted">@{c.username}</span>
            </span>
            <button type="button" class="small-btn accent" disabled={busy.value} onClick={() => void answer(c.id, true)}>
              Принять
            </button>
            <button type="button" class="small-btn" disabled={busy.value} onClick={() => void answer(c.id, false)}>
              Отклонить
            </button>
          </li>
        ))}
      </ul>
      {outgoing.length > 0 && (
        <>
          <h2>Исходящие</h2>
          <ul class="rows" aria-label="Исходящие запросы">
            {outgoing.map((c) => (
              <li class="row" key={c.id}>
                <Avatar user={c} size={36} />
                <span class="row-main">
                  <span class="row-name">{c.name || c.username}</span>
                  <span class="row-sub muted">ждём ответа</span>
                </span>
                <button type="button" class="small-btn" disabled={busy.value} onClick={() => void answer(c.id, false)}>
                  Отменить
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function Sidebar() {
  const tab = useSignal<Tab>('chats');
  const user = me.value;
  const list = contacts.value;
  const friends = list.filter((c) => c.status === 'friend');
  const incoming = list.filter((c) => c.status === 'incoming').length;
  const unreadTotal = Object.values(chat.value?.unread.value ?? {}).reduce((a, b) => a + b, 0);
  const tabs: { id: Tab; label: string; count: number }[] = [
    { id: 'chats', label: 'Чаты', count: unreadTotal },
    { id: 'friends', label: 'Друзья', count: 0 },
    { id: 'requests', label: 'Запросы', count: incoming },
  ];
  return (
    <aside class="sidebar">
      <header class="side-head">
        <Mark size={32} />
        <span class="title">Тамрел</span>
      </header>
      <section class="profile">
        <Avatar user={user} size={44} />
        <div class="who">
          <strong class="user-name">{user?.name || user?.username}</strong>
          <span class="muted">@{user?.username}</span>
          <StatusPicker />
        </div>
      </section>
      <ConnectionPill />
      <div class="tabs" role="tablist">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={tab.value === t.id}
            class={`tab${tab.value === t.id ? ' on' : ''}`}
            onClick={() => (tab.value = t.id)}
          >
            {t.label}
            {t.count > 0 && <span class="tab-count">{t.count}</span>}
          </button>
        ))}
      </div>
      <nav class="list">
        {tab.value === 'chats' && <ChatList friends={friends} />}
        {tab.value === 'friends' && <FriendList friends={friends} />}
        {tab.value === 'requests' && <Requests list={list} />}
      </nav>
      <footer class="side-foot">
        <button class="ghost" type="button" onClick={() => void signOut()}>
          Выйти
        </button>
      </footer>
    </aside>
  );
}

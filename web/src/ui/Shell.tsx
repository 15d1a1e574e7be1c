import { useSignal, useSignalEffect } from '@preact/signals';
import { contacts, me, online, retrySocketNow, signOut, socketState, users } from '../app/state';
import type { SocketState } from '../core/socket';
import { Avatar } from './Avatar';
import { Mark } from './Mark';

function stateLabel(s: SocketState, now: number): string {
  switch (s.kind) {
    case 'ready':
      return 'В сети';
    case 'connecting':
      return 'Подключение…';
    case 'waiting':
      return 'Ждём сервер…';
    case 'retrying': {
      const left = Math.max(0, Math.ceil((s.at - now) / 1000));
      return left > 0 ? `Нет связи, повтор через ${left} с` : 'Нет связи, повторяем…';
    }
    default:
      return 'Не подключено';
  }
}

function ConnectionPill() {
  const now = useSignal(Date.now());
  // Tick only while a countdown is shown.
  useSignalEffect(() => {
    if (socketState.value.kind !== 'retrying') return;
    const t = setInterval(() => (now.value = Date.now()), 500);
    return () => clearInterval(t);
  });
  const s = socketState.value;
  return (
    <div class={`pill pill-${s.kind}`} data-state={s.kind} role="status" aria-live="polite">
      <span class="dot" />
      <span class="pill-text">{stateLabel(s, now.value)}</span>
      {s.kind === 'retrying' && (
        <button class="link" type="button" onClick={retrySocketNow}>
          Повторить
        </button>
      )}
    </div>
  );
}

export function Shell() {
  const user = me.value;
  const others = users.value.filter((u) => u.id !== user?.id);
  return (
    <div class="shell">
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
          </div>
        </section>
        <ConnectionPill />
        <nav class="list" aria-label="Люди">
          <h2>Люди</h2>
          {others.length === 0 && contacts.value.length === 0 && <p class="muted empty">Пока никого нет</p>}
          {others.map((u) => (
            <div class="row" key={u.id}>
              <Avatar user={u} size={36} />
              <span class="row-name">{u.name || u.username}</span>
              {online.value.has(u.id) && <span class="online" title="В сети" />}
            </div>
          ))}
        </nav>
        <footer class="side-foot">
          <button class="ghost" type="button" onClick={() => void signOut()}>
            Выйти
          </button>
        </footer>
      </aside>
      <main class="stage">
        <div class="welcome">
          <Mark size={72} />
          <h1>Здравствуйте, {user?.name || user?.username}!</h1>
          <p class="muted">Выберите собеседника слева, чтобы начать разговор.</p>
        </div>
      </main>
    </div>
  );
}

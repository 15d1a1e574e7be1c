import { useSignal, useSignalEffect } from '@preact/signals';
import { chat, me, retrySocketNow, socketState } from '../app/state';
import type { SocketState } from '../core/socket';
import { Conversation } from './Conversation';
import { Mark } from './Mark';
import { Sidebar } from './Sidebar';

function stateLabel(s: SocketState, now: number): string {
  switch (s.kind) {
    case 'ready':
      return 'Подключено';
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

export function ConnectionPill() {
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
  // Unread messages show in the tab's title.
  useSignalEffect(() => {
    const total = Object.values(chat.value?.unread.value ?? {}).reduce((a, b) => a + b, 0);
    document.title = total ? `(${total}) Тамрел` : 'Тамрел';
    return () => void (document.title = 'Тамрел');
  });
  const user = me.value;
  const store = chat.value;
  const active = store?.active.value ?? '';
  return (
    <div class={`shell${active ? ' has-chat' : ''}`}>
      <Sidebar />
      <main class="stage">
        {store && active ? (
          <Conversation key={active} store={store} peer={active} />
        ) : (
          <div class="welcome">
            <Mark size={72} />
            <h1>Здравствуйте, {user?.name || user?.username}!</h1>
            <p class="muted">Выберите собеседника слева, чтобы начать разговор.</p>
          </div>
        )}
      </main>
    </div>
  );
}

import { type Signal, useSignal } from '@preact/signals';
import type { InputHTMLAttributes } from 'preact';
import { asksForServer, expiredNotice, signIn, start } from '../app/state';
import { cutToOrigin } from '../core/address';
import { ApiError } from '../core/http';
import { formatWait } from '../core/retry';
import { lastServer } from '../core/session';
import { Mark } from './Mark';

type FieldProps = { label: string; value: Signal<string> } & Omit<InputHTMLAttributes<HTMLInputElement>, 'value'>;

/** A labelled text input that edits a signal. */
function Field({ label, value, ...input }: FieldProps) {
  return (
    <label>
      <span>{label}</span>
      <input {...input} value={value.value} onInput={(e) => (value.value = e.currentTarget.value)} />
    </label>
  );
}

export function SignIn() {
  const server = useSignal(lastServer() ?? '');
  const username = useSignal('');
  const password = useSignal('');
  const busy = useSignal(false);
  const error = useSignal('');

  async function submit(e: Event) {
    e.preventDefault();
    if (busy.value) return;
    error.value = '';
    let origin = start.value.serverURL;
    if (asksForServer.value) {
      const cut = cutToOrigin(server.value);
      if ('error' in cut) {
        error.value = cut.error;
        return;
      }
      origin = cut.origin;
    }
    if (!username.value.trim() || !password.value) {
      error.value = 'Введите имя пользователя и пароль';
      return;
    }
    busy.value = true;
    try {
      await signIn(origin, username.value.trim(), password.value);
    } catch (err) {
      let text = err instanceof Error ? err.message : String(err);
      if (err instanceof ApiError && err.retryAfter) text += ` Повторите через ${formatWait(err.retryAfter)}.`;
      error.value = text;
    } finally {
      busy.value = false;
    }
  }

  return (
    <main class="signin">
      <form class="card" onSubmit={submit} noValidate>
        <div class="brand">
          <Mark size={56} />
          <div>
            <h1>Тамрел</h1>
            <p class="muted">Сообщения, звонки и экран для своих.</p>
          </div>
        </div>
        {expiredNotice.value && <p class="notice">{expiredNotice.value}</p>}
        {asksForServer.value && (
          <Field
            label="Адрес сервера"
            name="server"
            inputMode="url"
            autoComplete="url"
            placeholder="https://chat.example.org"
            value={server}
          />
        )}
        <Field
          label="Имя пользователя или e-mail"
          name="username"
          autoComplete="username"
          autoCapitalize="none"
          spellcheck={false}
          autoFocus
          value={username}
        />
        <Field label="Пароль" name="password" type="password" autoComplete="current-password" value={password} />
        <p class="error" role="alert" aria-live="polite">
          {error.value}
        </p>
        <button class="primary" type="submit" disabled={busy.value}>
          {busy.value ? 'Входим…' : 'Войти'}
        </button>
      </form>
    </main>
  );
}

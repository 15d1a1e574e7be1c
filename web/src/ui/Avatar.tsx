import { useSignal } from '@preact/signals';
import { base, session } from '../app/state';
import { fallbackAvatar } from '../core/avatar';
import type { User } from '../core/http';

export function Avatar({ user, size = 40 }: { user: User | null; size?: number }) {
  const failed = useSignal('');
  const drawn = base + fallbackAvatar(user);
  // A picture the server cannot give (an older server, a removed file) falls back to the drawn one.
  const own = user?.avatar ? `${session.value?.server ?? ''}/api/avatars/${encodeURIComponent(user.avatar)}` : '';
  const src = own && failed.value !== own ? own : drawn;
  return (
    <img
      class="avatar"
      src={src}
      width={size}
      height={size}
      alt=""
      decoding="async"
      onError={() => {
        if (src === own) failed.value = own;
      }}
    />
  );
}

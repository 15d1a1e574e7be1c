import { phase } from '../app/state';
import { Shell } from './Shell';
import { SignIn } from './SignIn';
import { Mark } from './Mark';

export function App() {
  switch (phase.value) {
    case 'signed-in':
      return <Shell />;
    case 'signed-out':
      return <SignIn />;
    default:
      return (
        <div class="splash" aria-busy="true">
          <Mark size={64} />
          <p>{phase.value === 'restoring' ? 'Восстанавливаем сеанс…' : 'Загрузка…'}</p>
        </div>
      );
  }
}

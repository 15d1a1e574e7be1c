import { render } from 'preact';
import { App } from './ui/App';
import { boot, wirePageEvents } from './app/state';
import './styles.css';

wirePageEvents();
render(<App />, document.getElementById('root')!);
void boot();

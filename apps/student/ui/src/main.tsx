import { createRoot } from 'react-dom/client';
import { App } from './App';
import { LocaleStore } from './locale';
import { ThemeStore } from './theme';
import './index.css';

LocaleStore.init();
ThemeStore.start();

const root = document.getElementById('root');
if (root) createRoot(root).render(<App />);

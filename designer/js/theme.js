// The theme: the system's, or one chosen here (kept for the next visit).
// `redraw` draws again what a canvas shows in the theme's colours.
import { $ } from './dom.js';

const THEMES = ['system', 'light', 'dark'];

const storedTheme = () => { try { return localStorage.getItem('designer-theme'); } catch { return null; } };

function setTheme(name, redraw) {
  if (name === 'light' || name === 'dark') document.documentElement.dataset.theme = name;
  else delete document.documentElement.dataset.theme;
  $('theme').textContent = `Theme: ${name}`;
  $('theme').setAttribute('aria-label', `Theme: ${name}${name === 'system' ? ', as the system\'s' : ''}; press for the next`);
  try { localStorage.setItem('designer-theme', name); } catch { /* a page from disk may have no storage */ }
  redraw();
}

export function wireTheme(redraw) {
  setTheme(THEMES.includes(storedTheme()) ? storedTheme() : 'system', redraw);
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', redraw);
  $('theme').addEventListener('click', () => {
    const now = document.documentElement.dataset.theme || 'system';
    setTheme(THEMES[(THEMES.indexOf(now) + 1) % THEMES.length], redraw);
  });
}

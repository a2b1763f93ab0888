// The page's own tooltips: the browser's show late, or not at all over a
// canvas or in some windows. An element's `title` becomes its `data-tip`,
// shown beside it a moment after the pointer comes to rest on it, or at
// once when the keyboard brings it focus; Escape or leaving hides it.
import { $ } from './dom.js';

const SHOW_MS = 250;

export function wireTips() {
  const tip = $('tip');
  let timer = 0, shownFor = null;
  const hide = () => { clearTimeout(timer); tip.hidden = true; shownFor = null; };
  const show = (el) => {
    tip.textContent = el.dataset.tip;
    tip.hidden = false;
    shownFor = el;
    const r = el.getBoundingClientRect(), t = tip.getBoundingClientRect();
    const left = Math.min(Math.max(4, r.left), window.innerWidth - t.width - 4);
    const below = r.bottom + 6 + t.height <= window.innerHeight;
    tip.style.left = `${left}px`;
    tip.style.top = `${below ? r.bottom + 6 : Math.max(4, r.top - t.height - 6)}px`;
  };
  const adopt = () => {
    for (const el of document.querySelectorAll('[title]')) {
      el.dataset.tip = el.title;
      el.removeAttribute('title');
    }
  };
  adopt();
  const tipOf = (t) => (t instanceof Element ? t.closest('[data-tip]') : null);
  document.addEventListener('pointerover', (e) => {
    const el = tipOf(e.target);
    if (el === shownFor) return;
    hide();
    if (el) timer = setTimeout(() => show(el), SHOW_MS);
  });
  document.addEventListener('pointerout', (e) => { if (!tipOf(e.relatedTarget)) hide(); });
  document.addEventListener('focusin', (e) => { const el = tipOf(e.target); if (el && e.target.matches(':focus-visible')) show(el); else hide(); });
  document.addEventListener('focusout', hide);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') hide(); });
  document.addEventListener('scroll', hide, true);
}

// Loops, for an envelope with "Loop Start" and "Loop End": set on the plot
// from a stage's label. Its context menu (the right button, or the menu key
// while the plot has the focus on a selected point) loops that stage alone,
// starts or ends the loop there, or takes the loop away. The plot draws the
// loops the module's model went round (plot.drawLoops), so what it shows is
// what ran.
import { $ } from './dom.js';

export class LoopEditor {
  constructor(state, plot, controls) {
    this.state = state;
    this.plot = plot;
    this.controls = controls;
    const pin = (name) => state.info.pins.findIndex((p) => p.input && p.enum && p.name === name);
    this.start = pin('Loop Start');
    this.end = pin('Loop End');
    this.enabled = this.start >= 0 && this.end >= 0;
    this.menu = null;
    if (!this.enabled) return;
    const canvas = $('plot');
    canvas.addEventListener('contextmenu', (e) => {
      const stage = plot.badgeAt(e.offsetX, e.offsetY);
      if (stage < 1 || stage > 8) return;
      e.preventDefault();
      this.open(stage, e.clientX, e.clientY);
    });
    canvas.addEventListener('keydown', (e) => {
      if ((e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10')) && plot.selectedPoint) {
        e.preventDefault();
        const r = canvas.getBoundingClientRect();
        const b = plot.badges.find((q) => q.stage === plot.selectedPoint);
        this.open(plot.selectedPoint, r.left + (b ? b.x0 : 0), r.top + (b ? b.y1 : 0));
      }
    });
    document.addEventListener('pointerdown', (e) => { if (this.menu && !this.menu.contains(e.target)) this.close(); }, true);
  }

  // The loop as the pins hold it: {from, to} (0 for Off).
  current() {
    const v = this.state.settings.values;
    return { from: v[this.start], to: v[this.end] };
  }

  set(from, to) {
    const { settings } = this.state;
    settings.values[this.start] = from;
    settings.values[this.end] = to;
    this.controls.refresh(settings);
    this.state.requestUpdate(true);
  }

  // The choices for stage n, each [label, {from, to}].
  choices(n) {
    const { from, to } = this.current();
    const list = from === n && to === n ? [] : [[`Loop stage ${n} alone`, { from: n, to: n }]];
    if (from !== n) list.push([`Loop from stage ${n}` + (to >= n ? ` to ${to}` : ''), { from: n, to: to >= n ? to : n }]);
    if (to !== n) list.push([`Loop back at the end of stage ${n}` + (from && from <= n ? ` (to ${from})` : ''), { from: from && from <= n ? from : n, to: n }]);
    if (from || to) list.push(['No loop', { from: 0, to: 0 }]);
    return list;
  }

  open(n, x, y) {
    this.close();
    const menu = document.createElement('div');
    menu.className = 'loop-menu';
    menu.setAttribute('role', 'menu');
    menu.setAttribute('aria-label', `Loop, stage ${n}`);
    for (const [label, loop] of this.choices(n)) {
      const b = document.createElement('button');
      b.setAttribute('role', 'menuitem');
      b.textContent = label;
      b.addEventListener('click', () => { this.close(); this.set(loop.from, loop.to); $('plot').focus({ preventScroll: true }); });
      menu.append(b);
    }
    menu.addEventListener('keydown', (e) => {
      const items = [...menu.querySelectorAll('button')];
      const at = items.indexOf(document.activeElement);
      if (e.key === 'Escape') { this.close(); $('plot').focus({ preventScroll: true }); }
      else if (e.key === 'ArrowDown') items[(at + 1) % items.length].focus();
      else if (e.key === 'ArrowUp') items[(at - 1 + items.length) % items.length].focus();
      else return;
      e.preventDefault();
    });
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    document.body.append(menu);
    this.menu = menu;
    menu.querySelector('button').focus({ preventScroll: true });
  }

  close() {
    if (this.menu) { this.menu.remove(); this.menu = null; }
  }
}

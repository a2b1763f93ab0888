// The plot's input: the wheel zooms around the pointer, a drag pans, the
// gate lane takes clicks (a new gate pulse) and drags (an edge moved), a
// stage's end point is dragged; keys act on the selected edge or point;
// the pointer's place is read out under the plot. And the buttons beside
// it: zoom, fit, and A/B.
import { onGrid, gridFrames } from './settings.js';
import { formatMs, stretchAt } from './plot.js';
import { $ } from './dom.js';
import { moveGateEdge, addGatePulse, removeGatePulse } from './gates.js';

const POINT_KEYS = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'];

export class PlotInput {
  constructor(state, plot, points, curves = null) {
    this.state = state;
    this.plot = plot;
    this.points = points;
    this.curves = curves && curves.enabled ? curves : null;
    this.canvas = $('plot');
    this.drag = null;
    const on = (type, f, options) => this.canvas.addEventListener(type, f.bind(this), options);
    on('wheel', this.wheel, { passive: false });
    on('pointerdown', this.down);
    on('pointermove', this.move);
    on('pointerup', this.up);
    on('dblclick', () => { plot.fit(); plot.draw(); });
    on('pointerleave', () => { if (plot.hoverPoint) { plot.hoverPoint = 0; plot.draw(); } });
    on('keydown', this.key);
  }

  pointerFrame(e) { return this.plot.frameAt(e.offsetX); }

  // With Shift the wheel zooms the volts instead (some systems turn a
  // shifted wheel into a sideways one).
  wheel(e) {
    const plot = this.plot;
    e.preventDefault();
    const delta = e.deltaY || e.deltaX;
    if (e.shiftKey) plot.zoomVolts(delta > 0 ? 1.25 : 0.8, e.offsetY < plot.plotBottom ? plot.sampleAt(e.offsetY) : undefined);
    else plot.zoom(delta > 0 ? 1.25 : 0.8, this.pointerFrame(e));
    plot.draw();
  }

  down(e) {
    const plot = this.plot;
    // With loops to set, the right button is the stage labels' menu.
    if (this.curves && e.button === 2) return;
    // Where the press was, before anything can scroll the page.
    const inLane = e.offsetY >= plot.laneTop;
    const edge = inLane ? plot.edgeAt(e.offsetX) : -1;
    const point = inLane ? 0 : plot.pointAt(e.offsetX, e.offsetY);
    const curve = !inLane && !point && this.curves ? this.curves.at(e.offsetX, e.offsetY) : null;
    this.canvas.focus({ preventScroll: true });
    this.canvas.setPointerCapture(e.pointerId);
    if (edge >= 0) { plot.selected = edge; plot.selectedPoint = 0; }
    if (point) { plot.selectedPoint = point; plot.selected = -1; }
    this.drag = { x: e.offsetX, y: e.offsetY, start: plot.view.start, edge, point, curve, inLane, moved: false };
    if (point || edge >= 0 || curve) this.canvas.classList.add('dragging');
    if (curve) plot.hoverCurve = curve.stage;
    // The volts stay where they are under a moving point, even as the
    // render's range changes with it.
    if ((point || curve) && !plot.yView) { plot.yView = { ...plot.fullY }; this.drag.heldVolts = true; }
    plot.draw();
  }

  move(e) {
    const { plot, drag } = this;
    this.showReadout(e);
    if (!drag) { this.hoverAt(e); return; }
    if (Math.abs(e.offsetX - drag.x) > 2 || Math.abs(e.offsetY - drag.y) > 2) drag.moved = true;
    if (!drag.moved) return;
    // While Shift is held the grid shows.
    plot.snapStep = e.shiftKey && (drag.point || drag.edge >= 0) ? gridFrames(this.state.settings) : 0;
    if (drag.curve) {
      this.curves.drag(drag.curve, e.offsetY);
      $('point-note').textContent = `Curve ${drag.curve.stage}: ${drag.curve.volts} V`;
    } else if (drag.point) {
      drag.want = this.points.wanted(e, drag.point);
      this.points.set(drag.point, drag.want, false);
    } else if (drag.edge >= 0) {
      const frame = Math.round(this.pointerFrame(e));
      moveGateEdge(this.state, drag.edge, e.shiftKey ? onGrid(this.state.settings, frame) : frame);
    } else {
      plot.view.start = drag.start - ((e.offsetX - drag.x) / (this.canvas.clientWidth - 72)) * plot.view.span;
      plot.clampView();
      // Zoomed in on the volts, a drag moves them too.
      if (!drag.inLane) plot.panVolts(e.offsetY - (drag.lastY ?? drag.y));
      drag.lastY = e.offsetY;
      plot.draw();
    }
  }

  // Over a stage's end point the cursor grabs and the handle grows; over
  // a gate edge it shows the edge moves sideways.
  hoverAt(e) {
    const plot = this.plot;
    if (!this.state.current) return;
    const inLane = e.offsetY >= plot.laneTop;
    const point = inLane ? 0 : plot.pointAt(e.offsetX, e.offsetY);
    const edge = inLane ? plot.edgeAt(e.offsetX) : -1;
    this.canvas.classList.toggle('over-point', point !== 0);
    this.canvas.classList.toggle('over-edge', edge >= 0);
    const curve = !inLane && !point && this.curves ? this.curves.at(e.offsetX, e.offsetY) : null;
    this.canvas.classList.toggle('over-curve', curve !== null);
    const curveStage = curve ? curve.stage : 0;
    if (plot.hoverPoint !== point || plot.hoverCurve !== curveStage) { plot.hoverPoint = point; plot.hoverCurve = curveStage; plot.draw(); }
  }

  up(e) {
    const { plot, drag } = this;
    this.canvas.classList.remove('dragging');
    if (drag && !drag.moved && drag.inLane && drag.edge < 0) addGatePulse(this.state, plot, Math.round(this.pointerFrame(e)));
    // Let go, the Rate is made exact by rendering.
    if (drag && drag.point && drag.want) this.points.set(drag.point, drag.want, true);
    if (drag && drag.heldVolts) plot.yView = null;
    if (plot.snapStep) { plot.snapStep = 0; plot.draw(); }
    this.drag = null;
  }

  key(e) {
    const { plot, state } = this;
    const current = state.current;
    const point = plot.selectedPoint && current.points.find((q) => q.stage === plot.selectedPoint);
    if (point && POINT_KEYS.includes(e.key)) this.points.set(point.stage, this.points.keyWanted(point, e.key, e.shiftKey), true);
    else if ((e.key === 'Delete' || e.key === 'Backspace') && plot.selected >= 0) removeGatePulse(state, plot, plot.selected);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') this.arrow(e.key === 'ArrowLeft' ? -1 : 1, e.shiftKey);
    else if (e.key === '+' || e.key === '=') { plot.zoom(0.5); plot.draw(); }
    else if (e.key === '-') { plot.zoom(2); plot.draw(); }
    else if (e.key === '0') { plot.fit(); plot.draw(); }
    else if (e.key === 'Escape') { plot.selected = -1; plot.selectedPoint = 0; this.points.note = null; plot.pointInfo = null; plot.draw(); }
    else if (e.key === 'Tab' && (current.gates.length || current.points.length)) { if (!this.tab(e)) return; }
    else return;
    e.preventDefault();
  }

  // Left and right: the selected gate edge by a frame, or (Shift) to the
  // next line of the snap grid; with none selected, the view pans.
  arrow(dir, shift) {
    const plot = this.plot;
    if (plot.selected >= 0) {
      const frame = this.state.current.gates[plot.selected].frame;
      moveGateEdge(this.state, plot.selected, shift ? onGrid(this.state.settings, frame, dir) : frame + dir);
    } else { plot.pan(dir * (shift ? 10 : 1) * Math.max(1, plot.view.span / 50)); plot.draw(); }
  }

  // Tab steps through the gate edges and then the stages' end points,
  // then on out of the plot. True if the key is the plot's.
  tab(e) {
    const plot = this.plot;
    const current = this.state.current;
    const items = [...current.gates.map((g, i) => ({ edge: i })), ...current.points.map((q) => ({ point: q.stage }))];
    const at = items.findIndex((it) => (it.edge !== undefined ? it.edge === plot.selected : it.point === plot.selectedPoint));
    const next = at + (e.shiftKey ? -1 : 1);
    if (at < 0 && e.shiftKey) return false;
    plot.selected = -1;
    plot.selectedPoint = 0;
    this.points.note = null;
    plot.pointInfo = null;
    $('point-note').textContent = '';
    if (next < 0 || next >= items.length) { plot.draw(); if (next < 0) e.preventDefault(); return false; }
    if (items[next].edge !== undefined) plot.selected = items[next].edge;
    else {
      plot.selectedPoint = items[next].point;
      this.points.set(plot.selectedPoint, {}, false);
    }
    plot.draw();
    return true;
  }

  showReadout(e) {
    const { current, engine } = this.state;
    if (!current) return;
    const frame = Math.floor(this.pointerFrame(e));
    if (frame < 0 || frame >= current.frames) return;
    const s = stretchAt(current.stretches, frame);
    const stage = s >= 0 ? current.stretches[s * 6 + 1] : 0;
    const holding = s >= 0 && current.stretches[s * 6 + 2] === 1;
    // The hold has one name, as pxhost's SVG plot gives it: the sustain.
    $('readout').textContent = `frame ${frame} · ${formatMs(frame / current.sampleRate)} · ` +
      `${engine.formatVolts(current.samples[frame])} V · ` + (!stage ? 'at rest' : holding ? `sustain at ${stage}` : `stage ${stage}`);
  }
}

// A/B: the current render kept and drawn under the next ones. And the
// view's buttons.
export function wirePlotButtons(state, plot) {
  $('keep-b').addEventListener('click', () => {
    const current = state.current;
    if (!current) return;
    plot.setB({ samples: current.samples.slice(), summary: current.summary, label: $('b-label').value || 'kept' });
    $('clear-b').disabled = false;
    state.requestUpdate(true);
  });
  $('clear-b').addEventListener('click', () => {
    plot.setB(null);
    $('clear-b').disabled = true;
    state.requestUpdate(true);
  });
  $('fit').addEventListener('click', () => { plot.fit(); plot.draw(); });
  $('zoom-in').addEventListener('click', () => { plot.zoom(0.5); plot.draw(); });
  $('zoom-out').addEventListener('click', () => { plot.zoom(2); plot.draw(); });
  $('zoom-volts-in').addEventListener('click', () => { plot.zoomVolts(0.5); plot.draw(); });
  $('zoom-volts-out').addEventListener('click', () => { plot.zoomVolts(2); plot.draw(); });
}

// The plot: "Env Out" in volts over time, each stage's stretch labelled with
// its number, where it begins, how long it takes and its target, the gate
// lane under it, and a second render (B) laid under the first. A canvas
// scaled by devicePixelRatio; each pixel column draws the minimum and the
// maximum of the frames it covers, and once a column holds less than a
// frame every sample is drawn as a step with a dot.

const STAGE_COLOURS = ['#8a8f98', '#d9480f', '#e67700', '#2b8a3e', '#1971c2', '#6741d9', '#c2255c', '#0c8599', '#5c7cfa'];
const LANE_HEIGHT = 62;
const AXIS_HEIGHT = 20;
const TOP = 52;
const LEFT = 58;
const RIGHT = 14;
// The plot spreads a range of samples over its height only if it is at
// least a millionth of their size and above 1e-30 (1e-29 V): a smaller one
// (a level of 1e-39 V, the last bits of a float) is drawn flat in a range
// of 1 V.
const MIN_RANGE = 1e-30;
const MIN_RELATIVE_RANGE = 1e-6;
// Grid lines drawn at most, whatever the numbers: every drawing loop
// has a bounded number of steps.
const MAX_GRID_LINES = 40;
// A point's note: the text's margin, left and right together, and its line height.
const NOTE_PAD = 10;
const NOTE_LINE = 15;
// Its distance from the point's centre (a handle is 6 px and its stroke at
// most), and from the plot's frame line.
const NOTE_GAP = 10;
const NOTE_INSET = 2;
// The narrowest its lines are made to keep the point in view.
const NOTE_NARROWEST = 160;

// The page's colours for the plot, from its CSS (the theme): read at each
// draw, so a change of theme shows at the next.
let T = {};
function readTheme(canvas) {
  const css = getComputedStyle(canvas);
  const v = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  T = {
    bg: v('--plot-bg', '#fff'), grid: v('--plot-grid', '#e6e6e9'), grid2: v('--plot-grid2', '#eee'), text: v('--plot-text', '#555'),
    label: v('--plot-label', '#333'), frame: v('--plot-frame', '#999'), trace: v('--plot-trace', '#111'), b: v('--plot-b', 'rgba(120,120,130,0.75)'),
    labelBg: v('--plot-label-bg', 'rgba(255,255,255,0.82)'), lane: v('--plot-lane', '#f4f4f6'), edge: v('--plot-edge', '#1b1b1f'),
    kept: v('--plot-kept', '#999'), error: v('--error', '#c92a2a'), snap: v('--plot-snap', 'rgba(25,113,194,0.4)'),
  };
}

export class Plot {
  constructor(canvas, engine) {
    this.canvas = canvas;
    this.engine = engine;
    this.ctx = canvas.getContext('2d');
    this.data = null;
    this.b = null;
    this.view = { start: 0, span: 1 };
    this.selected = -1; // index into the gate edges
    this.selectedPoint = 0; // the stage whose end point is selected, or 0
    this.hoverPoint = 0; // the stage whose end point the pointer is over, or 0
    this.pointInfo = null; // {stage, lines}: said beside a point being moved
    this.noteDrawn = null; // {lines, x0, y0, x1, y1, frame}: that note's box as last drawn on the page
    this.hover = null;
    this.snapStep = 0; // frames between the snap grid's lines, drawn while not 0
    // {frame, stage, gate, liveFrom}: where the sound being heard is, while
    // it plays (liveFrom: the frame the live gate rose at, or -1).
    this.playhead = null;
    // The picture under the playhead as last painted on the page, {canvas,
    // ctx, w, h, dpr}, or null: a render of millions of stretches takes longer
    // to paint than a display frame lasts, and only the playhead moves.
    this.under = null;
    // What is ready of a long render still in the worker, or null.
    this.preview = null;
    // The engineer's view: frame counts beside the times.
    this.engineer = false;
    // An envelope with curves: its stages' middle handles, [{stage, frame,
    // sample}] (curves.js), and the one the pointer is over or drags.
    this.curveHandles = () => [];
    this.hoverCurve = 0;
    // The stage labels as last drawn: [{stage, x0, x1, y0, y1}].
    this.badges = [];
    // A stage's time as the labels give it (the page adds the note value).
    this.timeText = (frames, rate) => formatMs(frames / rate);
  }

  // {samples, summary, stretches, frames, sampleRate, gates: [{frame, value, event}], matches};
  // the summary is the engine's: {chunks (the least and the greatest
  // sample of each `chunk` frames), chunk, range ([least, greatest] with 0,
  // without the infinities, which are drawn at the edge)}.
  setData(data, keepView) {
    const first = !this.data;
    this.data = data;
    let [lo, hi] = data.summary.range;
    if (this.b) {
      if (this.b.summary.range[0] < lo) lo = this.b.summary.range[0];
      if (this.b.summary.range[1] > hi) hi = this.b.summary.range[1];
    }
    // A ghost's handle is where the stage would have gone: in view.
    for (const p of data.points || []) if (p.ghost && Number.isFinite(p.target)) { lo = Math.min(lo, p.target); hi = Math.max(hi, p.target); }
    // A curve within the panel's 0 to 10 V, and not a tiny one, is shown
    // on all of it, as the levels are set.
    if (lo >= 0 && hi <= 1 && hi >= 0.1) hi = 1;
    if (!(hi - lo > MIN_RANGE && hi - lo > MIN_RELATIVE_RANGE * Math.max(Math.abs(lo), Math.abs(hi))))
      hi = lo + Math.max(0.1, Math.abs(lo) * 0.1);
    const pad = (hi - lo) * 0.08;
    this.fullY = { lo: lo < 0 ? lo - pad : 0, hi: hi + pad };
    if (first || !keepView) this.fit();
    else this.clampView();
  }

  setB(b) { this.b = b; }

  // The volts in view, as sample values: all of the render's, unless
  // zoomed vertically (yView).
  get yRange() { return this.yView ?? this.fullY; }

  fit() {
    this.view = { start: 0, span: this.data ? this.data.frames : 1 };
    this.yView = null;
  }

  // Vertical zoom around a sample value (the middle of the view if none),
  // from a ten-thousandth of the render's range to four times it.
  zoomVolts(factor, aroundSample) {
    const { lo, hi } = this.yRange, full = this.fullY.hi - this.fullY.lo;
    const span = Math.min(Math.max((hi - lo) * factor, full * 1e-4), full * 4);
    const at = aroundSample ?? (lo + hi) / 2;
    const newLo = at - ((at - lo) * span) / (hi - lo);
    this.yView = { lo: newLo, hi: newLo + span };
  }

  // Moves the picture `pixels` down (negative: up), the volts in view with it.
  panVolts(pixels) {
    if (!this.yView) return;
    const { lo, hi } = this.yView;
    const d = (pixels / (this.plotBottom - TOP)) * (hi - lo);
    this.yView = { lo: lo + d, hi: hi + d };
  }

  clampView() {
    const frames = this.data ? this.data.frames : 1;
    this.view.span = Math.min(Math.max(this.view.span, 8), frames);
    this.view.start = Math.min(Math.max(this.view.start, 0), frames - this.view.span);
  }

  zoom(factor, aroundFrame) {
    const at = aroundFrame ?? this.view.start + this.view.span / 2;
    const span = this.view.span * factor;
    this.view.start = at - ((at - this.view.start) * span) / this.view.span;
    this.view.span = span;
    this.clampView();
  }

  pan(frames) {
    this.view.start += frames;
    this.clampView();
  }

  // The canvas's size in CSS pixels; while a picture is painted, the size
  // it is painted at (the mapping below asks for it at every point, and
  // the element's own size is a layout query each time).
  get width() { return this.painting ? this.painting.w : this.canvas.clientWidth; }
  get height() { return this.painting ? this.painting.h : this.canvas.clientHeight; }
  get plotBottom() { return this.height - LANE_HEIGHT - AXIS_HEIGHT; }
  get laneTop() { return this.height - LANE_HEIGHT; }
  frameAt(x) { return this.view.start + ((x - LEFT) / (this.width - LEFT - RIGHT)) * this.view.span; }
  xOf(frame) { return LEFT + ((frame - this.view.start) / this.view.span) * (this.width - LEFT - RIGHT); }
  sampleAt(y) {
    const { lo, hi } = this.yRange;
    return lo + ((this.plotBottom - y) / (this.plotBottom - TOP)) * (hi - lo);
  }
  yOf(sample) {
    const { lo, hi } = this.yRange;
    return this.plotBottom - ((sample - lo) / (hi - lo)) * (this.plotBottom - TOP);
  }

  // Each stage's end point: its last sample, at its target.
  pointXY(p) { return { x: this.xOf(p.end - 1 + 0.5), y: this.yOf(p.target) }; }

  // The stage whose end point is near (x, y), or 0.
  pointAt(x, y) {
    if (!this.data || !this.data.points) return 0;
    let best = 0, dist = 9;
    for (const p of this.data.points) {
      const q = this.pointXY(p);
      const d = Math.hypot(q.x - x, q.y - y);
      if (d < dist) { dist = d; best = p.stage; }
    }
    return best;
  }

  // The gate edge near x in the lane, or -1.
  edgeAt(x) {
    if (!this.data) return -1;
    let best = -1, dist = 7;
    this.data.gates.forEach((g, i) => {
      const d = Math.abs(this.xOf(g.frame) - x);
      if (d < dist) { dist = d; best = i; }
    });
    return best;
  }

  draw() {
    const dpr = window.devicePixelRatio || 1;
    const w = this.width, h = this.height;
    if (this.canvas.width !== Math.round(w * dpr) || this.canvas.height !== Math.round(h * dpr)) {
      this.canvas.width = Math.round(w * dpr);
      this.canvas.height = Math.round(h * dpr);
    }
    this.paint(this.ctx, w, h, dpr);
  }

  // The picture on any 2D context (the canvas's, or the SVG file's).
  paint(ctx, w, h, dpr = 1) {
    this.painting = { w, h };
    try {
      this.paintAll(ctx, w, h, dpr);
    } finally {
      this.painting = null;
    }
  }

  paintAll(ctx, w, h, dpr) {
    readTheme(this.canvas);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.fillStyle = T.bg;
    ctx.fillRect(0, 0, w, h);
    if (ctx === this.ctx) this.noteDrawn = null;
    if (!this.data) return;
    ctx.font = '12px system-ui, sans-serif';
    this.drawGrid(ctx);
    this.drawStretches(ctx);
    if (this.b) this.drawTrace(ctx, this.b, T.b, 3);
    this.drawTrace(ctx, this.data, T.trace, 1.6);
    if (this.preview && ctx === this.ctx) this.drawPreview(ctx);
    this.drawLoops(ctx);
    this.drawStageLabels(ctx);
    const note = this.drawPoints(ctx);
    if (ctx === this.ctx) this.drawCurveHandles(ctx);
    this.drawLane(ctx);
    this.drawLegend(ctx);
    // Over the other handles and the lane, so that none hides a word of it.
    if (note) this.drawPointNote(ctx, note.p, note.x, note.y);
    // On the page only: a file shows the picture, not the moment.
    if (ctx !== this.ctx) return;
    if (!this.playhead) { this.under = null; return; }
    this.keepUnder(w, h, dpr);
    this.drawPlayhead(ctx);
  }

  // The canvas as painted so far (all but the playhead), kept.
  keepUnder(w, h, dpr) {
    if (!this.under || this.under.canvas.width !== this.canvas.width || this.under.canvas.height !== this.canvas.height) {
      const canvas = document.createElement('canvas');
      canvas.width = this.canvas.width;
      canvas.height = this.canvas.height;
      this.under = { canvas, ctx: canvas.getContext('2d') };
    }
    Object.assign(this.under, { w, h, dpr });
    this.under.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    this.under.ctx.drawImage(this.canvas, 0, 0);
  }

  // A display frame while something sounds: the playhead moved over the
  // picture kept from the last paint (every change to the picture paints
  // it with draw()); painted whole where none is kept for the canvas's size.
  drawPlayheadFrame() {
    const u = this.under, dpr = window.devicePixelRatio || 1;
    const w = this.width, h = this.height;
    if (!u || !this.data || u.w !== w || u.h !== h || u.dpr !== dpr || this.canvas.width !== u.canvas.width || this.canvas.height !== u.canvas.height) {
      this.draw();
      return;
    }
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(u.canvas, 0, 0);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (!this.playhead) { this.under = null; return; }
    this.painting = { w, h };
    try {
      this.drawPlayhead(ctx);
    } finally {
      this.painting = null;
    }
  }

  // The playhead: a line through the plot and the gate lane at the frame
  // being heard, the stage it is in lit, and the live gate in the lane.
  drawPlayhead(ctx) {
    const { frame, stage, gate, liveFrom } = this.playhead;
    const w = this.width, x = this.xOf(frame + 0.5);
    const laneTop = this.laneTop + 24, laneBottom = this.height - 6;
    const n = Math.abs(stage);
    // The stage lit: its stretch around the playhead, in its colour.
    const st = this.data.stretches, i = stretchAt(st, frame);
    if (i >= 0 && st[i * 6 + 1] === n) {
      const begin = st[i * 6], end = i + 1 < st.length / 6 ? st[(i + 1) * 6] : this.data.frames;
      const x0 = Math.max(this.xOf(begin), LEFT), x1 = Math.min(this.xOf(end), w - RIGHT);
      if (frame < end && x1 > x0) {
        ctx.fillStyle = STAGE_COLOURS[n] + '40';
        ctx.fillRect(x0, TOP, x1 - x0, this.plotBottom - TOP);
      }
    }
    if (liveFrom >= 0) {
      // The gate played, from its rise to now.
      const xa = Math.max(this.xOf(liveFrom), LEFT), xb = Math.min(x, w - RIGHT);
      ctx.fillStyle = gate ? '#e8590c' : 'rgba(232,89,12,0.45)';
      if (xb > xa) ctx.fillRect(xa, laneTop + 10, xb - xa, laneBottom - laneTop - 20);
    }
    if (x < LEFT || x > w - RIGHT) return;
    ctx.strokeStyle = '#e8590c';
    ctx.lineWidth = 2;
    ctx.beginPath();
    ctx.moveTo(x, TOP);
    ctx.lineTo(x, laneBottom);
    ctx.stroke();
    ctx.lineWidth = 1;
    const name = n === 0 ? 'at rest' : stage < 0 ? `sustain at ${n}` : `stage ${n}`;
    ctx.font = 'bold 12px system-ui, sans-serif';
    const tw = ctx.measureText(name).width + 10;
    const bx = Math.min(Math.max(x - tw / 2, LEFT), w - RIGHT - tw);
    ctx.fillStyle = STAGE_COLOURS[n];
    ctx.fillRect(bx, this.plotBottom - 20, tw, 18);
    ctx.fillStyle = '#fff';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    ctx.fillText(name, bx + 5, this.plotBottom - 11);
  }

  drawGrid(ctx) {
    const w = this.width;
    ctx.strokeStyle = T.grid;
    ctx.fillStyle = T.text;
    ctx.lineWidth = 1;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    const { lo, hi } = this.yRange;
    const vLo = this.engine.voltsFromSample(lo), vHi = this.engine.voltsFromSample(hi);
    for (const v of gridValues(vLo, vHi, 5)) {
      const y = this.yOf(this.engine.sampleFromVolts(v.value));
      ctx.beginPath();
      ctx.moveTo(LEFT, y + 0.5);
      ctx.lineTo(w - RIGHT, y + 0.5);
      ctx.stroke();
      ctx.fillText(`${v.text} V`, LEFT - 6, y);
    }
    // Time axis: seconds, and frames too once single samples show.
    const rate = this.data.sampleRate;
    const y = this.plotBottom;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    const framesPerPx = this.view.span / (w - LEFT - RIGHT);
    const showFrames = framesPerPx < 0.5;
    const stepFrames = showFrames ? niceStep(this.view.span / 8) : niceStep(this.view.span / rate / 8) * rate;
    const first = Math.ceil(this.view.start / stepFrames) * stepFrames;
    for (let k = 0; k <= MAX_GRID_LINES; k++) {
      const f = first + k * stepFrames;
      if (!(f <= this.view.start + this.view.span)) break;
      const x = this.xOf(f);
      if (x > w - RIGHT - 24 && f > first) continue;
      ctx.strokeStyle = T.grid2;
      ctx.beginPath();
      ctx.moveTo(x + 0.5, TOP);
      ctx.lineTo(x + 0.5, y);
      ctx.stroke();
      ctx.fillStyle = T.text;
      // Beside the volts' lowest label, the first time starts at the edge.
      ctx.textAlign = x < LEFT + 16 ? 'left' : 'center';
      ctx.fillText(showFrames ? `frame ${Math.round(f)}` : formatSeconds(f / rate, stepFrames / rate), x < LEFT + 16 ? LEFT + 2 : x, y + 4);
    }
    ctx.strokeStyle = T.frame;
    ctx.strokeRect(LEFT + 0.5, TOP + 0.5, w - LEFT - RIGHT, y - TOP);
    // The snap grid (while Shift is held on a point or an edge being
    // dragged), down through the gate lane; where its lines would be
    // closer than 4 px, none.
    if (this.snapStep > 0 && this.snapStep / framesPerPx >= 4) {
      ctx.strokeStyle = T.snap;
      const k0 = Math.ceil(this.view.start / this.snapStep);
      for (let k = k0; k < k0 + 2000; k++) {
        const f = Math.round(k * this.snapStep);
        if (f > this.view.start + this.view.span) break;
        const x = Math.round(this.xOf(f)) + 0.5;
        ctx.beginPath();
        ctx.moveTo(x, TOP);
        ctx.lineTo(x, this.height - 6);
        ctx.stroke();
      }
    }
  }

  // The stretches in view: [{i, begin, end, x0, x1}], from the one the
  // view begins in.
  visibleStretches() {
    const st = this.data.stretches, n = st.length / 6, out = [];
    const viewEnd = this.view.start + this.view.span;
    for (let i = Math.max(stretchAt(st, this.view.start), 0); i < n && st[i * 6] < viewEnd; i++) {
      const begin = st[i * 6], end = i + 1 < n ? st[(i + 1) * 6] : this.data.frames;
      if (end <= this.view.start) continue;
      out.push({ i, begin, end, x0: Math.max(this.xOf(begin), LEFT), x1: Math.min(this.xOf(end), this.width - RIGHT) });
    }
    return out;
  }

  drawStretches(ctx) {
    const st = this.data.stretches;
    // Thousands of stretches in view fall many to a pixel column: one
    // column is painted once (by the first stretch in it), and a line that
    // would go where the last one went is left out.
    let paintedTo = -Infinity, lineAt = -Infinity;
    for (const s of this.visibleStretches()) {
      const stage = st[s.i * 6 + 1];
      if (s.x1 - s.x0 >= 1 || Math.floor(s.x0) > paintedTo) {
        ctx.fillStyle = STAGE_COLOURS[stage] + '14';
        ctx.fillRect(s.x0, TOP, s.x1 - s.x0, this.plotBottom - TOP);
        paintedTo = Math.floor(s.x1);
      }
      if (s.x1 - s.x0 < 1 && Math.round(s.x0) === lineAt) continue;
      const targetY = this.yOf(st[s.i * 6 + 3]);
      if (stage >= 1 && stage <= 7 && targetY >= TOP && targetY <= this.plotBottom) {
        const y = targetY;
        ctx.strokeStyle = STAGE_COLOURS[stage] + '99';
        ctx.setLineDash([3, 3]);
        ctx.beginPath();
        ctx.moveTo(s.x0, y + 0.5);
        ctx.lineTo(s.x1, y + 0.5);
        ctx.stroke();
        ctx.setLineDash([]);
      }
      if (this.xOf(s.begin) >= LEFT) {
        lineAt = Math.round(s.x0);
        ctx.strokeStyle = STAGE_COLOURS[stage] + 'aa';
        ctx.beginPath();
        ctx.moveTo(s.x0 + 0.5, TOP);
        ctx.lineTo(s.x0 + 0.5, this.plotBottom);
        ctx.stroke();
      }
    }
  }

  // The loops the model marked: a bar over the frames each went round,
  // above the stage labels, with its stages and an arrow back to its start.
  drawLoops(ctx) {
    const l = this.data.loops;
    if (!l || !l.length) return;
    // Between the legend (its line about 10 px down) and the labels.
    const y = TOP - 30;
    ctx.save();
    ctx.font = 'bold 10px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    for (let i = 0; i < l.length / 4; i++) {
      const begin = l[i * 4], end = l[i * 4 + 1], from = l[i * 4 + 2], to = l[i * 4 + 3];
      const x0 = Math.max(this.xOf(begin), LEFT), x1 = Math.min(this.xOf(end), this.width - RIGHT);
      if (x1 <= x0) continue;
      ctx.strokeStyle = T.edge;
      ctx.fillStyle = T.edge;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(x0 + 0.5, y + 5);
      ctx.lineTo(x0 + 0.5, y);
      ctx.lineTo(x1 - 0.5, y);
      ctx.lineTo(x1 - 0.5, y + 5);
      ctx.stroke();
      // The arrowhead at the start: each pass goes on from there.
      ctx.beginPath();
      ctx.moveTo(x0 + 0.5, y + 6);
      ctx.lineTo(x0 - 3, y + 1);
      ctx.lineTo(x0 + 4, y + 1);
      ctx.fill();
      const label = from === to ? `loop ${from}` : `loop ${from}–${to}`;
      const tw = ctx.measureText(label).width;
      if (tw + 12 < x1 - x0) {
        const cx = (x0 + x1) / 2;
        ctx.fillStyle = T.bg;
        ctx.fillRect(cx - tw / 2 - 4, y - 6, tw + 8, 12);
        ctx.fillStyle = T.edge;
        ctx.textAlign = 'center';
        ctx.fillText(label, cx, y);
      }
    }
    ctx.restore();
  }

  // The bendable stages' handles: a diamond at each middle.
  drawCurveHandles(ctx) {
    for (const h of this.curveHandles()) {
      const x = this.xOf(h.frame + 0.5), y = this.yOf(h.sample);
      if (x < LEFT || x > this.width - RIGHT || y < TOP - 6 || y > this.plotBottom + 6) continue;
      const r = h.stage === this.hoverCurve ? 6 : 4.5;
      ctx.fillStyle = T.bg;
      ctx.strokeStyle = STAGE_COLOURS[h.stage];
      ctx.lineWidth = h.stage === this.hoverCurve ? 2.5 : 1.5;
      ctx.beginPath();
      ctx.moveTo(x, y - r);
      ctx.lineTo(x + r, y);
      ctx.lineTo(x, y + r);
      ctx.lineTo(x - r, y);
      ctx.closePath();
      ctx.fill();
      ctx.stroke();
      ctx.lineWidth = 1;
    }
  }

  // The stage whose label is at (x, y), or -1.
  badgeAt(x, y) {
    const b = this.badges.find((r) => x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1);
    return b ? b.stage : -1;
  }

  drawStageLabels(ctx) {
    const st = this.data.stretches, rate = this.data.sampleRate;
    if (ctx === this.ctx) this.badges = [];
    ctx.textBaseline = 'middle';
    for (const s of this.visibleStretches()) {
      const stage = st[s.i * 6 + 1], holding = st[s.i * 6 + 2] === 1, target = st[s.i * 6 + 3];
      const width = s.x1 - s.x0;
      if (width < 16) continue;
      const cx = (s.x0 + s.x1) / 2;
      const name = stage === 0 ? 'rest' : holding ? `sustain at ${stage}` : String(stage);
      ctx.font = 'bold 12px system-ui, sans-serif';
      const bw = Math.max(ctx.measureText(name).width + 10, 18);
      ctx.fillStyle = STAGE_COLOURS[stage];
      roundRect(ctx, cx - bw / 2, TOP - 24, bw, 18, 8);
      ctx.fill();
      if (ctx === this.ctx) this.badges.push({ stage, x0: cx - bw / 2, x1: cx + bw / 2, y0: TOP - 24, y1: TOP - 6 });
      ctx.fillStyle = '#fff';
      ctx.textAlign = 'center';
      ctx.fillText(name, cx, TOP - 15);
      ctx.font = '11px system-ui, sans-serif';
      const frames = s.end - s.begin;
      const time = this.timeText(frames, rate);
      let lines = [`at ${formatMs(s.begin / rate)}`, this.engineer ? `${time} · ${frames} fr` : time];
      const goal = stage >= 1 && stage <= 7 && !holding ? `→ ${this.engine.formatVolts(target)} V` : stage === 8 ? '→ 0 V' : '';
      if (goal) lines.push(goal);
      const widest = (ls) => Math.max(...ls.map((l) => ctx.measureText(l).width));
      // A narrow stretch keeps its length and goal; the rest is in the readout.
      if (widest(lines) + 10 > width) lines = [formatMs(frames / rate), this.engineer ? `${frames} fr` : '', goal].filter(Boolean);
      const textWidth = widest(lines);
      if (textWidth + 10 > width) continue;
      ctx.fillStyle = T.labelBg;
      ctx.fillRect(s.x0 + 2, TOP + 2, textWidth + 5, lines.length * 13 + 3);
      ctx.fillStyle = T.label;
      ctx.textAlign = 'left';
      lines.forEach((l, k) => ctx.fillText(l, s.x0 + 4, TOP + 10 + k * 13));
    }
  }

  drawTrace(ctx, { samples, summary }, colour, width) {
    const w = this.width, x0 = LEFT, x1 = w - RIGHT, cols = x1 - x0;
    const perPx = this.view.span / cols;
    ctx.strokeStyle = colour;
    ctx.lineWidth = width;
    ctx.save();
    ctx.beginPath();
    ctx.rect(LEFT, TOP, cols, this.plotBottom - TOP);
    ctx.clip();
    ctx.beginPath();
    if (perPx >= 1) {
      const path = new ThinPath(ctx);
      for (let c = 0; c < cols; c++) {
        const a = Math.floor(this.view.start + c * perPx);
        const b = Math.max(a + 1, Math.floor(this.view.start + (c + 1) * perPx));
        const from = Math.max(a, 0), to = Math.min(b, samples.length);
        const { lo, hi } = columnRange(samples, summary, from, to);
        if (!(lo <= hi)) continue;
        const first = samples[from], last = samples[to - 1];
        if ((first === lo && last === hi) || (first === hi && last === lo)) {
          // A column that only rises or only falls (a ramp, a level) goes
          // from its first sample at its left edge to its last at its
          // right, so that a ramp over many columns is one straight line
          // rather than a staircase of them.
          path.add(x0 + c, this.yOf(first));
          path.add(x0 + c + 1, this.yOf(last));
          continue;
        }
        // A turn inside the column: its least and its greatest, in the
        // order its samples go.
        const falling = first > last;
        const x = x0 + c + 0.5;
        path.add(x, this.yOf(falling ? hi : lo));
        path.add(x, this.yOf(falling ? lo : hi));
      }
      path.end();
      ctx.stroke();
    } else {
      const first = Math.max(Math.floor(this.view.start), 0);
      const last = Math.min(Math.ceil(this.view.start + this.view.span), samples.length - 1);
      for (let i = first; i <= last; i++) {
        const y = this.yOf(samples[i]);
        if (i === first) ctx.moveTo(this.xOf(i), y);
        else ctx.lineTo(this.xOf(i), y);
        ctx.lineTo(this.xOf(i + 1), y);
      }
      ctx.stroke();
      ctx.fillStyle = colour;
      for (let i = first; i <= last; i++) {
        ctx.beginPath();
        ctx.arc(this.xOf(i), this.yOf(samples[i]), 2.5, 0, 2 * Math.PI);
        ctx.fill();
      }
    }
    ctx.restore();
    ctx.lineWidth = 1;
  }

  // What is ready of a render still in the worker ({chunks, chunk,
  // frames}: the least and greatest of each chunk done): each column's
  // range of the chunks it covers, in the snap grid's colour, as far as
  // it goes.
  drawPreview(ctx) {
    const { chunks, chunk, frames } = this.preview;
    // A render of another length is spread over the picture's width.
    const scale = this.data.frames / frames;
    const cols = this.width - LEFT - RIGHT, perPx = this.view.span / cols, n = chunks.length / 2;
    ctx.save();
    ctx.beginPath();
    ctx.rect(LEFT, TOP, cols, this.plotBottom - TOP);
    ctx.clip();
    ctx.strokeStyle = T.snap;
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    for (let c = 0; c < cols; c++) {
      const a = Math.floor((this.view.start + c * perPx) / scale / chunk), b = Math.max(a + 1, Math.floor((this.view.start + (c + 1) * perPx) / scale / chunk));
      if (a >= n) break;
      let lo = Infinity, hi = -Infinity;
      for (let k = Math.max(a, 0); k < Math.min(b, n); k++) { if (chunks[2 * k] < lo) lo = chunks[2 * k]; if (chunks[2 * k + 1] > hi) hi = chunks[2 * k + 1]; }
      if (!(lo <= hi)) continue;
      const x = LEFT + c + 0.5;
      ctx.moveTo(x, this.yOf(hi) - 0.5);
      ctx.lineTo(x, this.yOf(lo) + 0.5);
    }
    ctx.stroke();
    ctx.restore();
  }

  // The stages' end points, to drag; the one whose values are to be said
  // beside it, where it is drawn ({p, x, y}), or null.
  drawPoints(ctx) {
    const w = this.width;
    let note = null;
    for (const p of this.data.points || []) {
      const { x, y } = this.pointXY(p);
      if (x < LEFT - 6 || x > w - RIGHT + 6 || y < TOP - 6 || y > this.plotBottom + 6) continue;
      const chosen = p.stage === this.selectedPoint;
      if (p.ghost) {
        // Where the stage would have ended had the gate stayed: a dashed
        // path from where the gate cut it, and a dashed handle.
        ctx.strokeStyle = STAGE_COLOURS[p.stage];
        ctx.setLineDash([4, 3]);
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.moveTo(this.xOf(p.cut - 0.5), this.yOf(this.data.samples[p.cut - 1]));
        ctx.lineTo(x, y);
        ctx.stroke();
      }
      ctx.fillStyle = T.bg;
      ctx.strokeStyle = STAGE_COLOURS[p.stage];
      const big = chosen || p.stage === this.hoverPoint;
      ctx.lineWidth = big ? 3 : 2;
      ctx.beginPath();
      ctx.arc(x, y, big ? 6 : 4.5, 0, 2 * Math.PI);
      ctx.fill();
      ctx.stroke();
      ctx.setLineDash([]);
      ctx.lineWidth = 1;
      if (this.pointInfo && this.pointInfo.stage === p.stage) note = { p, x, y };
    }
    return note;
  }

  // The values beside the point being moved, wholly inside the plot's
  // frame wherever the point is: above and to its right, or where that
  // leaves the frame, the first of the other places that keeps it in, its
  // lines wrapped where the frame is narrower than they are. Kept (on the
  // page) as drawn, for the scripts' call.
  drawPointNote(ctx, p, x, y) {
    ctx.font = '12px system-ui, sans-serif';
    const plotFrame = { x0: LEFT, y0: TOP, x1: this.width - RIGHT, y1: this.plotBottom };
    const last = this.pointInfo.lines.length - 1;
    // The note with its lines at most `width` wide (its margins within it).
    const layout = (width) => {
      const lines = [];
      this.pointInfo.lines.forEach((text, k) => {
        for (const part of wrapText(ctx, text, width - NOTE_PAD)) lines.push({ text: part, limit: k === last && this.pointInfo.limit });
      });
      const tw = Math.max(...lines.map((l) => ctx.measureText(l.text).width)) + NOTE_PAD;
      const th = lines.length * NOTE_LINE + 6;
      // Taller than a short plot, it may cover the labels and the lane too.
      const frame = th > plotFrame.y1 - plotFrame.y0 ? { ...plotFrame, y0: 0, y1: this.height } : plotFrame;
      // Clear of the frame's own line by a pixel or two, where it fits.
      const inset = Math.max(0, Math.min(NOTE_INSET, (frame.x1 - frame.x0 - tw) / 2, (frame.y1 - frame.y0 - th) / 2));
      const place = placeNote(x, y, tw, th, { x0: frame.x0 + inset, y0: frame.y0 + inset, x1: frame.x1 - inset, y1: frame.y1 - inset });
      return { lines, tw, th, frame, ...place };
    };
    let note = layout(plotFrame.x1 - plotFrame.x0 - 2 * NOTE_INSET);
    // No room for it above, below or beside the point (a short plot): its
    // lines narrowed to the point's wider side may leave the point in view.
    if (!note.clear) {
      const side = Math.max(plotFrame.x1 - x, x - plotFrame.x0) - NOTE_GAP - 2 * NOTE_INSET;
      const narrower = side >= NOTE_NARROWEST ? layout(side) : null;
      if (narrower && narrower.clear) note = narrower;
    }
    const { lines, tw, th, bx, by, frame } = note;
    ctx.fillStyle = T.labelBg;
    ctx.strokeStyle = STAGE_COLOURS[p.stage];
    ctx.fillRect(bx, by, tw, th);
    ctx.strokeRect(bx + 0.5, by + 0.5, tw - 1, th - 1);
    ctx.textAlign = 'left';
    ctx.textBaseline = 'top';
    lines.forEach((l, k) => {
      ctx.fillStyle = l.limit ? T.error : T.edge;
      ctx.fillText(l.text, bx + NOTE_PAD / 2, by + 4 + k * NOTE_LINE);
    });
    if (ctx === this.ctx) this.noteDrawn = { lines: lines.map((l) => l.text), x0: bx, y0: by, x1: bx + tw, y1: by + th, frame: { ...frame } };
  }

  drawLane(ctx) {
    const w = this.width, top = this.laneTop + 24, bottom = this.height - 6;
    ctx.fillStyle = T.lane;
    ctx.fillRect(LEFT, top, w - LEFT - RIGHT, bottom - top);
    ctx.fillStyle = T.text;
    ctx.textAlign = 'right';
    ctx.textBaseline = 'middle';
    ctx.fillText('Gate', LEFT - 6, (top + bottom) / 2);
    const gates = this.data.gates;
    const level0 = this.data.gateInitial > 0;
    ctx.fillStyle = '#2f9e44';
    let high = level0, from = 0;
    const segments = [];
    for (const g of gates) {
      if (high) segments.push([from, g.frame]);
      high = g.value > 0;
      from = g.frame;
    }
    if (high) segments.push([from, this.data.frames]);
    // Many to a pixel are painted as one.
    let paintedTo = -Infinity;
    for (const [a, b] of segments) {
      const xa = Math.max(this.xOf(a), LEFT), xb = Math.min(this.xOf(b), w - RIGHT);
      if (xb > xa && (xb - xa >= 1 || xa >= paintedTo)) {
        ctx.fillRect(xa, top + 4, Math.max(xb - xa, 1), bottom - top - 8);
        paintedTo = Math.max(xa, xb) + 1;
      }
    }
    // Changes of other pins, named where they happen.
    ctx.font = '11px system-ui, sans-serif';
    ctx.textAlign = 'left';
    for (const e of this.data.otherEvents || []) {
      const x = this.xOf(e.frame);
      if (x < LEFT || x > w - RIGHT) continue;
      ctx.fillStyle = '#1971c2';
      ctx.beginPath();
      ctx.moveTo(x, top - 8);
      ctx.lineTo(x - 5, top - 16);
      ctx.lineTo(x + 5, top - 16);
      ctx.fill();
      ctx.fillText(e.label, x + 7, top - 12);
    }
    // Said in the lane: a gate that never rises, and events kept past the end.
    if (!segments.length) {
      ctx.fillStyle = T.text;
      ctx.textAlign = 'left';
      ctx.fillText('the gate never rises: click here to add a pulse', LEFT + 8, (top + bottom) / 2);
    }
    const kept = this.data.kept || [];
    if (kept.length && this.view.start + this.view.span >= this.data.frames) {
      ctx.fillStyle = T.kept;
      ctx.textAlign = 'right';
      ctx.fillRect(w - RIGHT - 3, top, 3, bottom - top);
      ctx.fillText(`${kept.length} past the end, kept ▸`, w - RIGHT - 8, (top + bottom) / 2);
    }
    let edgeAt = -Infinity;
    gates.forEach((g, i) => {
      const x = this.xOf(g.frame);
      if (x < LEFT - 4 || x > w - RIGHT + 4) return;
      if (i !== this.selected && Math.abs(x - edgeAt) < 1) return;
      edgeAt = x;
      ctx.fillStyle = i === this.selected ? '#e8590c' : T.edge;
      ctx.fillRect(x - 3, top, 6, bottom - top);
    });
  }

  drawLegend(ctx) {
    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'left';
    ctx.textBaseline = 'middle';
    let x = LEFT;
    const y = 10;
    const item = (colour, text) => {
      ctx.fillStyle = colour;
      ctx.fillRect(x, y - 1, 14, 3);
      ctx.fillStyle = T.label;
      ctx.fillText(text, x + 18, y);
      x += ctx.measureText(text).width + 34;
    };
    item(T.trace, 'A: Env Out');
    if (this.b) item(T.b, `B: ${this.b.label}`);
    if (!this.data.matches) {
      ctx.fillStyle = T.error;
      ctx.fillText('stage labels unavailable: the model and the module differ', x, y);
    }
  }
}

// A line through points given from left to right, with the points that
// do not show left out: each column gives two (its least and greatest
// sample), but along a ramp or a level over many columns they lie within
// a fraction of a pixel of one straight line, and a stroke costs the
// canvas by its vertices. A point is left out while the line from the
// last one kept to the newest passes within TOLERANCE px of it and of
// every point left out before it (their cones of directions, from the
// kept one, still meet), and the line goes on away from the kept one (a
// spike back along itself keeps its tip).
const TOLERANCE = 0.3;
class ThinPath {
  constructor(ctx) {
    this.ctx = ctx;
    this.count = 0; // 0: nothing yet, 1: the kept point alone, 2: a last point too
  }

  add(x, y) {
    if (this.count === 0) {
      this.ctx.moveTo(x, y);
      this.ax = x; this.ay = y;
      this.count = 1;
      return;
    }
    if (this.count === 2) {
      if (x === this.ex && y === this.ey) return;
      const dir = Math.atan2(y - this.ay, x - this.ax);
      const onward = (x - this.ex) * (this.ex - this.ax) + (y - this.ey) * (this.ey - this.ay) >= 0;
      if (onward && dir >= this.lo && dir <= this.hi) {
        this.ex = x; this.ey = y;
        this.narrow(dir, Math.hypot(x - this.ax, y - this.ay));
        return;
      }
      this.ctx.lineTo(this.ex, this.ey);
      this.ax = this.ex; this.ay = this.ey;
    } else if (x === this.ax && y === this.ay) return;
    this.ex = x; this.ey = y;
    this.lo = -Infinity; this.hi = Infinity;
    this.narrow(Math.atan2(y - this.ay, x - this.ax), Math.hypot(x - this.ax, y - this.ay));
    this.count = 2;
  }

  narrow(dir, distance) {
    const half = distance > TOLERANCE ? Math.asin(TOLERANCE / distance) : Math.PI;
    this.lo = Math.max(this.lo, dir - half);
    this.hi = Math.min(this.hi, dir + half);
  }

  end() {
    if (this.count === 2) this.ctx.lineTo(this.ex, this.ey);
    else if (this.count === 1) this.ctx.lineTo(this.ax, this.ay);
  }
}

// The least and the greatest of samples[from] to samples[to - 1], NaN
// passed over: the whole chunks in between from the summary, which holds
// the same scan's result for each, the frames at either end one by one.
export function columnRange(samples, summary, from, to) {
  let lo = Infinity, hi = -Infinity;
  const { chunk, chunks } = summary;
  let i = from;
  const firstWhole = Math.ceil(from / chunk), end = Math.floor(to / chunk);
  if (end > firstWhole) {
    for (; i < firstWhole * chunk; i++) {
      const v = samples[i];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    for (let k = firstWhole; k < end; k++) {
      const a = chunks[2 * k], b = chunks[2 * k + 1];
      if (a < lo) lo = a;
      if (b > hi) hi = b;
    }
    i = end * chunk;
  }
  for (; i < to; i++) {
    const v = samples[i];
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  return { lo, hi };
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function niceStep(raw) {
  if (!(raw > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * p) return m * p;
  return 10 * p;
}

// The grid's values from lo to hi, about `lines` of them and never more
// than MAX_GRID_LINES: [{value, text}]. Counted in whole steps, so that
// neither a step too small to add (1e-39 on 1e-30) nor one too large to
// count with loops for ever.
export function gridValues(lo, hi, lines) {
  if (!(Number.isFinite(lo) && Number.isFinite(hi) && hi > lo)) return [];
  const step = niceStep((hi - lo) / lines);
  const k0 = Math.ceil(lo / step), k1 = Math.floor(hi / step);
  if (!Number.isFinite(k0) || !Number.isFinite(k1) || k1 - k0 > MAX_GRID_LINES) return [];
  const digits = Math.max(0, -Math.floor(Math.log10(step)));
  const small = step < 1e-4 || step >= 1e7;
  const out = [];
  for (let k = k0; k <= k1; k++) {
    const value = k * step;
    out.push({ value, text: value === 0 ? '0' : small ? value.toPrecision(Math.max(1, Math.floor(Math.log10(Math.abs(value) / step)) + 1)).replace(/\.?0+e/, 'e') : value.toFixed(digits) });
  }
  return out;
}

function trimNumber(v) { return String(Math.round(v * 1e6) / 1e6); }

export function formatMs(seconds) {
  if (seconds >= 10) return `${trimNumber(Math.round(seconds * 100) / 100)} s`;
  if (seconds >= 1) return `${trimNumber(Math.round(seconds * 1000) / 1000)} s`;
  const ms = seconds * 1000;
  return `${trimNumber(ms >= 10 ? Math.round(ms * 10) / 10 : Math.round(ms * 1000) / 1000)} ms`;
}

function formatSeconds(seconds, step) {
  if (step >= 0.1) return `${trimNumber(Math.round(seconds * 10) / 10)} s`;
  if (step >= 0.001) return `${trimNumber(Math.round(seconds * 1e6) / 1e3)} ms`;
  return `${trimNumber(Math.round(seconds * 1e9) / 1e6)} ms`;
}

// The stretch a frame is in: the last (six numbers each, in order of
// their first frames) that begins at or before it, or -1 before the
// first. A halving search, since a long loop of short stages makes
// millions of them, and the playhead asks at every display frame.
export function stretchAt(stretches, frame) {
  let lo = 0, hi = stretches.length / 6;
  // The stretches [0, lo) begin at or before the frame, [hi, n) after it.
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (stretches[mid * 6] <= frame) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// Where a note `tw` by `th` goes beside a point at (x, y): the first of
// these that lies in `frame` ({x0, y0, x1, y1}): above and to the right,
// above and to the left, below and to the right, below and to the left;
// then, as wide as the frame allows, above or below it slid sideways, or
// beside it slid up or down. Each leaves the point in view ({bx, by,
// clear: true}); where none fits, the note is slid into the frame as far
// as it goes, over the point ({bx, by, clear: false}).
export function placeNote(x, y, tw, th, frame) {
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));
  const right = x + NOTE_GAP, left = x - NOTE_GAP - tw, above = y - NOTE_GAP - th, below = y + NOTE_GAP;
  const slidX = clamp(right, frame.x0, frame.x1 - tw), slidY = clamp(y - th / 2, frame.y0, frame.y1 - th);
  const places = [[right, above], [left, above], [right, below], [left, below], [slidX, above], [slidX, below], [right, slidY], [left, slidY]];
  const inside = ([bx, by]) => bx >= frame.x0 && by >= frame.y0 && bx + tw <= frame.x1 && by + th <= frame.y1;
  const place = places.find(inside);
  return place ? { bx: place[0], by: place[1], clear: true } : { bx: slidX, by: slidY, clear: false };
}

// A line of text broken at spaces (or, a word wider than the width,
// within it) into lines no wider than `width` in the context's font.
export function wrapText(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return [text];
  const out = [];
  let line = '';
  for (const word of text.split(' ')) {
    const tried = line ? `${line} ${word}` : word;
    if (ctx.measureText(tried).width <= width) { line = tried; continue; }
    if (line) out.push(line);
    line = word;
    // A word wider than the width on its own is broken where it must be.
    while (ctx.measureText(line).width > width && line.length > 1) {
      let n = line.length - 1;
      while (n > 1 && ctx.measureText(line.slice(0, n)).width > width) n--;
      out.push(line.slice(0, n));
      line = line.slice(n);
    }
  }
  if (line) out.push(line);
  return out;
}

// Curves, for an envelope with "Curve 1" … "Curve 8": dragging the middle
// of a moving stage bends it. The stage keeps its time and its ends; the
// pointer's height sets how far along its way the stage is at the frame
// the drag took hold of, and the Curve that gives that is solved from the
// module's shape (docs/pins-env2.md): at x through the stage, with
// k = 0.95 c / 10 V, the fraction of the way done is
// f(x) = (1 + k) x / (1 - k + 2 k x), so k = (f - x) / (x + f - 2 f x).
// What is drawn is the module's render of the Curve set, never this
// formula.
import { stretchAt } from './plot.js';

const K_LIMIT = 0.95; // k at 10 V
// Only the middle of a stage takes a drag; its ends are the points'.
const MIDDLE = [0.2, 0.8];
const NEAR_PIXELS = 8;

// The Curve (volts, -10 to 10) under which a stage `x` through its way is
// `f` of it along.
export function curveFor(x, f) {
  const denominator = x + f - 2 * f * x;
  if (!(denominator > 0)) return 0;
  const k = Math.min(K_LIMIT, Math.max(-K_LIMIT, (f - x) / denominator));
  return Math.min(10, Math.max(-10, (k / K_LIMIT) * 10));
}

export class CurveEditor {
  constructor(state, plot, controls) {
    this.state = state;
    this.plot = plot;
    this.controls = controls;
    this.pins = [];
    for (let n = 1; n <= 8; n++) this.pins[n] = state.info.pins.findIndex((p) => p.input && p.name === `Curve ${n}`);
    this.enabled = this.pins.slice(1).every((i) => i >= 0);
    const pin = (name) => state.info.pins.findIndex((p) => p.input && p.name === name);
    this.levels = [0, 1, 2, 3, 4, 5, 6, 7].map((n) => (n ? pin(`Level ${n}`) : -1));
    this.overall = pin('Overall Level');
    this.velocity = pin('Velocity In');
  }

  // The level stretch i's stage starts from. The model's `from` is the
  // sample before the stretch; where the stages before it passed within
  // that frame (a jump: Rate 10 V), the stage starts from the last one's
  // level instead, as the module's levels scale it (near enough for the
  // solve; the render is what is drawn).
  startOf(i) {
    const st = this.state.current.stretches, stage = st[i * 6 + 1];
    const before = i > 0 ? st[(i - 1) * 6 + 1] : 0;
    if (stage < 2 || stage > 7 || before >= stage - 1) return st[i * 6 + 5];
    const v = (index) => this.state.engine.voltsFromSample(this.state.settings.values[index]);
    const volts = (v(this.levels[stage - 1]) * v(this.overall) * v(this.velocity)) / 100;
    return this.state.engine.sampleFromVolts(volts);
  }

  // The stage whose middle is near (x, y), as a drag's hold on it:
  // {stage, begin, end, from, target, x (its place through the stage)}; or null.
  at(px, py) {
    const current = this.state.current, plot = this.plot;
    if (!this.enabled || !current || this.state.renderFailed) return null;
    const st = current.stretches, n = st.length / 6;
    const frame = plot.frameAt(px);
    const i = stretchAt(st, frame);
    if (i < 0) return null;
    const begin = st[i * 6], end = i + 1 < n ? st[(i + 1) * 6] : current.frames;
    if (frame >= end) return null;
    const stage = st[i * 6 + 1], holding = st[i * 6 + 2] === 1;
    const from = this.startOf(i), target = st[i * 6 + 3];
    if (stage < 1 || holding || from === target || end - begin < 3) return null;
    const x = (frame - begin) / (end - begin);
    if (x < MIDDLE[0] || x > MIDDLE[1]) return null;
    const at = Math.min(current.frames - 1, Math.max(0, Math.floor(frame)));
    if (Math.abs(plot.yOf(current.samples[at]) - py) > NEAR_PIXELS) return null;
    return { stage, begin, end, from, target, x };
  }

  // The pointer at height `py` while holding `hold`: its stage's Curve.
  drag(hold, py) {
    const { settings, engine } = this.state;
    const f = (this.plot.sampleAt(py) - hold.from) / (hold.target - hold.from);
    const volts = Math.round(curveFor(hold.x, Math.min(1, Math.max(0, f))) * 100) / 100;
    const index = this.pins[hold.stage];
    const sample = engine.sampleFromVolts(volts);
    hold.volts = volts;
    if (settings.values[index] === sample) return;
    settings.values[index] = sample;
    this.controls.refresh(settings);
    this.state.requestUpdate(true);
  }

  // Each bendable stage's handle, at its middle frame on the curve:
  // [{stage, frame, sample}], for the plot to draw.
  handles() {
    const current = this.state.current;
    if (!this.enabled || !current || !current.samples) return [];
    const st = current.stretches, n = st.length / 6, out = [];
    for (const s of this.plot.visibleStretches()) {
      const i = s.i, stage = st[i * 6 + 1];
      if (stage < 1 || st[i * 6 + 2] === 1 || this.startOf(i) === st[i * 6 + 3] || s.x1 - s.x0 < 24) continue;
      const end = i + 1 < n ? st[(i + 1) * 6] : current.frames;
      const frame = Math.floor((st[i * 6] + end) / 2);
      out.push({ stage, frame, sample: current.samples[frame] });
    }
    return out;
  }
}

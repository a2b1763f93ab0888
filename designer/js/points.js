// A stage's end point moved on the plot. Its Level is the point's height:
// the stage goes to Level x Overall Level / 10 V (and x Velocity In / 10 V,
// for an envelope with that input). Its Rate comes from the
// point's time by the module's time rule,
//   time = Rate Scale x (1 - Rate / 10 V) x (distance / 10 V),
// for the panel's Rates, -10 to 10 V; and since the module steps in
// 32-bit floats the real stage is a few samples off that, so when the
// point is let go the Rate is corrected by rendering until the rendered
// stage ends on the frame asked for (or the nearest it can).
import { toScenario, onGrid } from './settings.js';
import { formatMs } from './plot.js';
import { $ } from './dom.js';
import { stagePoints } from './picture.js';

const RATE_MIN = -10, RATE_MAX = 10;
// Shift moves a Level by this much, and a drag with Shift snaps it to it.
const SNAP_VOLTS = 0.5;

export class StageEditor {
  constructor(state, plot, controls) {
    this.state = state;
    this.plot = plot;
    this.controls = controls;
    // Beside the point being moved: {stage, limit}, the limit it is held at.
    this.note = null;
  }

  pinIndex(name) { return this.state.info.pins.findIndex((p) => p.name === name); }
  voltsOf(index) { return this.state.engine.voltsFromSample(this.state.settings.values[index]); }
  // What a Level is scaled by, in volts: Overall Level, and where the
  // envelope has one, its Velocity In (read as the module reads it: 0 to
  // 10 V, 10 V where it is not a number), so that a point's height is the
  // level the stage goes to.
  scaleVolts() {
    const overall = this.voltsOf(this.pinIndex('Overall Level'));
    const velocityPin = this.pinIndex('Velocity In');
    if (velocityPin < 0) return overall;
    const v = this.voltsOf(velocityPin);
    return overall * (Number.isNaN(v) || v > 10 ? 1 : v < 0 ? 0 : v / 10);
  }
  rateScaleSeconds() {
    const v = this.voltsOf(this.pinIndex('Rate Scale (Secs)'));
    return v >= 0.5 ? v : 0.5;
  }
  // The stage's samples for a Rate, by the rule; and the Rate for samples.
  ruleSamples(rate, distance) {
    return this.rateScaleSeconds() * (1 - Math.min(rate, RATE_MAX) / 10) * (distance / 10) * this.state.settings.sampleRate;
  }
  ruleRate(samples, distance) {
    return 10 * (1 - (10 * samples) / (this.state.settings.sampleRate * this.rateScaleSeconds() * distance));
  }

  // want: {last (the stage's last frame), level (volts)}, either left out
  // to keep it; refine makes the Rate exact by rendering.
  set(stage, want, refine) {
    const { engine, settings } = this.state;
    const p = this.state.current.points.find((q) => q.stage === stage);
    if (!p) return;
    let limit = '';
    const overall = this.scaleVolts();
    let targetVolts = engine.voltsFromSample(p.target);
    if (want.level !== undefined && stage <= 7) {
      const level = overall !== 0 && Number.isFinite(overall) ? (want.level * 10) / overall : want.level;
      settings.values[this.pinIndex(`Level ${stage}`)] = engine.sampleFromVolts(level);
      targetVolts = engine.voltsFromSample(engine.sampleFromVolts((level * overall) / 10));
    }
    const rateIndex = this.pinIndex(`Rate ${stage}`);
    const distance = Math.abs(targetVolts - engine.voltsFromSample(p.start));
    if (want.last !== undefined) {
      if (!(distance > 0)) limit = `the stage starts at its level: it passes in one sample, whatever Rate ${stage} is`;
      else limit = this.setRate(stage, rateIndex, want.last - p.begin + 1, distance, p.begin, refine, p.ghost);
    }
    this.note = { stage, limit };
    this.controls.refresh(settings);
    this.state.requestUpdate(true);
  }

  // The Rate for a stage of `samples`, held to the panel's Rates; the
  // limit it was held at, or ''.
  setRate(stage, rateIndex, samples, distance, begin, refine, ghost) {
    const { engine, settings } = this.state;
    let limit = '';
    const longest = this.ruleSamples(RATE_MIN, distance);
    if (samples <= 1) { samples = 1; limit = `Rate ${stage} at ${RATE_MAX} V, a jump, is the fastest: one sample, whatever Rate Scale (Secs) is`; }
    if (samples > longest) {
      samples = longest;
      // What would let it go further: a longer Rate Scale, up to the
      // panel's 10 s; past that, a shorter distance to go.
      const scale = this.rateScaleSeconds();
      const further = scale < 10
        ? `; a longer Rate Scale (Secs), now ${engine.formatVolts(engine.sampleFromVolts(scale))} s, lets it go further`
        : stage <= 7 ? `; Rate Scale (Secs) is at the panel's 10 s: a Level ${stage} nearer where the stage starts makes it shorter, or type a Rate Scale above 10`
          : '; Rate Scale (Secs) is at the panel\'s 10 s: type one above 10 to go further';
      limit = `the slowest Rate on the panel, ${RATE_MIN} V, takes ${formatMs(longest / settings.sampleRate)} for ${engine.formatVolts(engine.sampleFromVolts(distance))} V${further}`;
    }
    const rate = Math.min(Math.max(this.ruleRate(samples, distance), RATE_MIN), RATE_MAX);
    settings.values[rateIndex] = engine.sampleFromVolts(rate);
    if (refine) this.refineRate(stage, rateIndex, Math.round(samples), begin, ghost);
    return limit;
  }

  // Its Level, where it ends in the render and the Rate, and the limit.
  showNote() {
    const { engine, settings, current } = this.state;
    const none = () => { this.plot.pointInfo = null; $('point-note').textContent = ''; delete $('point-note').dataset.tip; };
    if (!this.note || this.plot.selectedPoint !== this.note.stage) return none();
    const stage = this.note.stage;
    const p = current.points.find((q) => q.stage === stage);
    if (!p) return none();
    const lines = [stage <= 7 ? `Level ${stage}: ${engine.formatVolts(settings.values[this.pinIndex(`Level ${stage}`)])} V` : 'to 0 V',
      (p.ghost ? `the gate cuts it at ${formatMs((p.cut - 1) / settings.sampleRate)}; held, it would end at ${formatMs((p.end - 1) / settings.sampleRate)}, ` : `ends at ${formatMs((p.end - 1) / settings.sampleRate)}, `) +
        (this.plot.engineer ? `${p.end - p.begin} fr long` : `${this.plot.timeText(p.end - p.begin, settings.sampleRate)} long`),
      `Rate ${stage}: ${engine.formatVolts(settings.values[this.pinIndex(`Rate ${stage}`)])} V`];
    if (this.note.limit) lines.push(this.note.limit);
    this.plot.pointInfo = { stage, lines, limit: !!this.note.limit };
    $('point-note').textContent = `Stage ${stage}: ${lines.join(' · ')}`;
    $('point-note').dataset.tip = $('point-note').textContent;
  }

  // The stage's samples as the current settings render it with Rate
  // `rate` (a sample value): the render is cut a little past the samples
  // wanted, and a stage that has not ended by then counts as endless.
  // A ghost's stage (one the gate cuts short) is measured with no change
  // after it begins, as it would run with the gate held.
  stageSamples(stage, rateIndex, rate, begin, samples, ghost) {
    const { engine, settings, info } = this.state;
    const was = settings.values[rateIndex];
    settings.values[rateIndex] = rate;
    const scenario = toScenario(settings, info, engine);
    settings.values[rateIndex] = was;
    scenario.frames = Math.min(settings.frames, begin + Math.ceil(samples * 1.25) + 256);
    if (ghost) scenario.frames = begin + Math.ceil(samples * 1.25) + 256;
    scenario.events = scenario.events.filter((e) => e.at < (ghost ? begin + 1 : scenario.frames));
    let r;
    try { r = engine.render(scenario); } catch { return Infinity; }
    const p = stagePoints({ stretches: r.stretches, frames: r.frames }).find((q) => q.stage === stage);
    return p ? p.end - p.begin : Infinity;
  }

  // The module steps its level in whole units of the float it keeps, so a
  // stage's samples jump as the Rate grows (by about 30 at a second and
  // 48 kHz): the reachable lengths are found by rendering. From the rule's
  // Rate, the page brackets the samples wanted between two Rates, halves
  // the bracket down to neighbouring floats, and keeps the nearer length.
  refineRate(stage, rateIndex, samples, begin, ghost) {
    const { engine, settings } = this.state;
    const sampleOf = (volts) => engine.sampleFromVolts(Math.min(Math.max(volts, RATE_MIN), RATE_MAX));
    const n = (rate) => this.stageSamples(stage, rateIndex, rate, begin, samples, ghost);
    let r0 = settings.values[rateIndex], n0 = n(r0);
    if (n0 === samples) return;
    // Higher Rates are faster: find one on the other side of `samples`.
    const up = n0 > samples;
    let step = 0.002, r1 = r0, n1 = n0;
    for (let i = 0; i < 24; i++) {
      const volts = engine.voltsFromSample(r0) + (up ? step : -step);
      r1 = sampleOf(volts);
      n1 = n(r1);
      if (up ? n1 <= samples : n1 >= samples) break;
      r0 = r1; n0 = n1;
      step *= 2;
      if (r1 === sampleOf(up ? RATE_MAX : RATE_MIN)) break;
    }
    // Halve [r0, r1] while the floats between them are more than one.
    for (let i = 0; i < 40; i++) {
      const mid = engine.sampleFromVolts((engine.voltsFromSample(r0) + engine.voltsFromSample(r1)) / 2);
      if (mid === r0 || mid === r1) break;
      const nm = n(mid);
      if (nm === samples) { r0 = mid; n0 = nm; break; }
      if (up ? nm > samples : nm < samples) { r0 = mid; n0 = nm; } else { r1 = mid; n1 = nm; }
    }
    settings.values[rateIndex] = Math.abs(n1 - samples) < Math.abs(n0 - samples) ? r1 : r0;
  }

  // The point's frame and height from the pointer; Shift snaps to the
  // time grid (10 ms, or the note value at the tempo) and 0.5 V of Level.
  wanted(e, stage) {
    const { engine, settings } = this.state;
    let last = Math.round(this.plot.frameAt(e.offsetX));
    let level = engine.voltsFromSample(this.plot.sampleAt(e.offsetY));
    const overall = this.scaleVolts();
    const k = overall ? overall / 10 : 1;
    if (e.shiftKey) {
      last = onGrid(settings, last);
      level = Math.round(level / k / SNAP_VOLTS) * SNAP_VOLTS * k;
    } else {
      // A Level to dial in: whole millivolts.
      level = (Math.round((level / k) * 1000) / 1000) * k;
    }
    return { last, level: stage <= 7 ? level : undefined };
  }

  // An arrow key on a selected end point: left and right move its time by
  // 1 ms (Shift: to the next line of the snap grid), up and down its Level
  // by 0.1 V (Shift: 0.5 V). As a drag does, the point keeps its time when
  // its Level moves.
  keyWanted(point, key, shift) {
    const settings = this.state.settings;
    const want = { last: point.end - 1 };
    if (key === 'ArrowLeft' || key === 'ArrowRight') {
      const dir = key === 'ArrowLeft' ? -1 : 1;
      want.last = shift ? onGrid(settings, point.end - 1, dir) : point.end - 1 + dir * Math.round(0.001 * settings.sampleRate);
    } else if (point.stage <= 7) {
      const level = this.voltsOf(this.pinIndex(`Level ${point.stage}`)) + (key === 'ArrowUp' ? 1 : -1) * (shift ? SNAP_VOLTS : 0.1);
      want.level = (Math.round(level * 1000) / 1000) * this.scaleVolts() / 10;
    }
    return want;
  }
}

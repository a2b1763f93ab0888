// The picture: a render of the settings as the page shows it, its
// samples and stages, its gate edges and stage end points to move, and
// the events it lists.
import { sortedEvents } from './settings.js';
import { formatMs } from './plot.js';

// The picture's samples, copied out of the engine's memory (which its
// next call may reuse) into one array kept from render to render: a
// minute at 96 kHz is 23 MB, too much to allocate at every move of a
// drag. Whatever keeps samples beyond the next render copies them.
let pictureSamples = new Float32Array(0);
function keepSamples(view) {
  if (pictureSamples.length !== view.length) pictureSamples = new Float32Array(view.length);
  pictureSamples.set(view);
  return pictureSamples;
}

// Each stage's end point, from the first time the render runs it:
// [{stage, begin, end (the frame after its last), target, start, ghost,
// cut}], samples. A stage the gate cuts short (a long attack, a short
// gate) has its end point where it would have ended, a ghost (`cut`: the
// frame the gate cut it at), so that it can still be moved. Where the
// model says where a cut stage would have ended (`c.cuts`: begin and end
// pairs), that is the ghost's place; otherwise it is counted from the
// stage's step.
export function stagePoints(c) {
  const st = c.stretches, n = st.length / 6, out = [];
  const heldEnd = new Map();
  for (let k = 0; c.cuts && k < c.cuts.length; k += 2) heldEnd.set(c.cuts[k], c.cuts[k + 1]);
  for (let i = 0; i < n; i++) {
    const stage = st[i * 6 + 1];
    if (stage < 1 || st[i * 6 + 2] === 1 || out.some((p) => p.stage === stage)) continue;
    // A stage the render's end cuts off has no end point to move.
    if (i + 1 >= n) continue;
    const begin = st[i * 6], end = st[(i + 1) * 6], target = st[i * 6 + 3], step = st[i * 6 + 4], start = st[i * 6 + 5];
    const point = { stage, begin, end, target, start, ghost: false, cut: end };
    if (heldEnd.get(begin) > end) {
      point.ghost = true;
      point.end = heldEnd.get(begin);
    } else if (c.samples && end > begin && c.samples[end - 1] !== target && Math.abs(step) > 0) {
      // Its own steps to the target, as the rule counts them.
      const more = Math.ceil(Math.abs(target - c.samples[end - 1]) / Math.abs(step));
      if (Number.isFinite(more) && more < 1e9) { point.ghost = true; point.end = end + more; }
    }
    out.push(point);
  }
  return out;
}

function eventValueText(e, info, engine) {
  const pin = info.pins[e.pin];
  if (pin.enum) return (pin.choices.find((c) => c.value === e.value) || { label: String(e.value) }).label;
  return `${engine.formatVolts(e.value)} V`;
}

// The picture of `r`, the engine's render of `settings` (the worker's,
// whose arrays are the picture's own, or the page's engine's, whose views
// are copied): {samples, summary, stretches, frames, sampleRate, matches,
// gates (the gate edges drawn, each with its event), points, kept (the
// events past the end), otherEvents, gateInitial, fromWorker}.
export function pictureOf(r, settings, info, engine, gate, fromWorker = false) {
  const picture = {
    samples: fromWorker ? r.samples : keepSamples(r.samples),
    summary: { chunks: fromWorker ? r.summary : r.summary.slice(), chunk: r.chunk, range: r.range },
    stretches: fromWorker ? r.stretches : r.stretches.slice(),
    loops: r.loops ? (fromWorker ? r.loops : r.loops.slice()) : new Float64Array(0),
    cuts: r.cuts ? (fromWorker ? r.cuts : r.cuts.slice()) : new Float64Array(0),
    frames: r.frames,
    sampleRate: settings.sampleRate,
    matches: r.matches,
    fromWorker,
  };
  const events = sortedEvents(settings.events);
  const inRender = (e) => e.frame < settings.frames;
  picture.gates = events.filter((e) => e.pin === gate && inRender(e)).map((e) => ({ frame: e.frame, value: e.value, event: e }));
  picture.points = stagePoints(picture);
  picture.kept = events.filter((e) => !inRender(e)).map((e) => ({
    frame: e.frame,
    label: `${info.pins[e.pin].name} = ${eventValueText(e, info, engine)} at ${formatMs(e.frame / settings.sampleRate)}`,
  }));
  picture.otherEvents = events.filter((e) => e.pin !== gate && inRender(e)).map((e) => ({
    frame: e.frame,
    label: `${info.pins[e.pin].name} = ${eventValueText(e, info, engine)}`,
  }));
  picture.gateInitial = gate >= 0 ? settings.values[gate] : 0;
  return picture;
}

// The picture's stages as drawn: [{stage, holding, begin, frames,
// target}], times in frames, the target as a sample value.
export function stageList(picture) {
  const st = picture.stretches;
  const out = [];
  for (let i = 0; i < st.length / 6; i++) {
    const end = i + 1 < st.length / 6 ? st[(i + 1) * 6] : picture.frames;
    out.push({ stage: st[i * 6 + 1], holding: st[i * 6 + 2] === 1, begin: st[i * 6], frames: end - st[i * 6], target: st[i * 6 + 3] });
  }
  return out;
}

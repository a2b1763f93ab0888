// The gallery: shapes a musician knows, each made with the module's own
// pins (the scenario pxhost render reads). Times follow the module's rule,
// time = Rate Scale x (1 - Rate / 10 V) x (distance / 10 V); the comments
// give what it comes to. They run at the page's 48 kHz. Each thumbnail is
// the page's render, drawn small. Every number an `about` says is one of
// its `claims`, with what it measures in the render (the page's tests hold
// each to pxhost's render of the preset):
//   rise     from the first gate rise to the first frame at the peak
//   fall     from the last frame at the peak to the first at 0 V after it
//   release  from the first gate fall to the first frame at 0 V after it
//   peak     the greatest level; hold: the level as the gate falls
//   bpm      the tempo at which the gate's period is an eighth note
// (`gateHeldToo`: and the same with the gate never let go).

const gateAt = (...times) => times.map(([at, on]) => ({ at, pin: 'Gate In', value: on ? 10 : 0 }));
// Levels 2 to 7 at 0 V pass in one sample each: a two-stage shape.
const quiet = { 'Level 2': 0, 'Level 3': 0, 'Level 4': 0, 'Level 5': 0, 'Level 6': 0, 'Level 7': 0 };

export const PRESETS = [
  {
    name: 'Pluck',
    about: 'An instant rise, then a 0.4 s fall whether the gate stays or not',
    claims: [{ text: '0.4 s', measure: 'fall', gateHeldToo: true }],
    // Rate 1 at 10 V jumps; stage 2 falls 10 V in 1 x 0.4 x 1 = 0.4 s,
    // and the release (Rate 8) falls at the same slope, so a gate let go
    // sooner ends it at the same time.
    scenario: { format: 2, sample_rate: 48000, seconds: 1, pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 10, ...quiet, 'Rate 2': 6, 'Rate 8': 6 },
      events: gateAt(['0.05s', 1], ['0.5s', 0]) },
  },
  {
    name: 'Pad swell',
    about: 'A 2 s rise to 8 V, held with the gate, a 1.9 s fade after it',
    claims: [{ text: '2 s', measure: 'rise' }, { text: '8 V', measure: 'peak' }, { text: '1.9 s', measure: 'release' }],
    // Stage 1: 2 x 1.25 x 0.8 = 2 s; the release from 8 V: 2 x 1.2 x 0.8 = 1.92 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 6, pins: { 'Rate 1': -2.5, 'Level 1': 8, 'Sustain Point': 1, 'Rate 8': -2 },
      events: gateAt(['0.05s', 1], ['3.5s', 0]) },
  },
  {
    name: 'Organ',
    about: 'On and off with the gate, as a key switches a pipe',
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate 1': 10, 'Level 1': 8, 'Sustain Point': 1, 'Rate 8': 10 },
      events: gateAt(['0.1s', 1], ['0.8s', 0], ['1s', 1], ['1.6s', 0]) },
  },
  {
    name: 'Brass',
    about: 'A quick blow to 10 V, a fall to a 7 V hold, a short release',
    claims: [{ text: '10 V', measure: 'peak' }, { text: '7 V', measure: 'hold' }],
    // Rate Scale 1: stage 1 takes 0.08 s, stage 2 (3 V) 0.15 s, the release from 7 V 0.3 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 9.2, 'Rate 2': 5, 'Level 2': 7, 'Sustain Point': 2, 'Rate 8': 5.7 },
      events: gateAt(['0.05s', 1], ['1.2s', 0]) },
  },
  {
    name: 'Reverse',
    about: 'A slow rise cut off at its top, like a tape played backwards',
    // Stage 1: 2 x 0.8 x 1 = 1.6 s; stage 2 jumps to 0 V.
    scenario: { format: 2, sample_rate: 48000, seconds: 2.5, pins: { 'Rate 1': 2, ...quiet, 'Rate 2': 10, 'Rate 8': 10 },
      events: gateAt(['0.05s', 1], ['2.2s', 0]) },
  },
  {
    name: 'Gated rhythm',
    about: 'Eighth notes at 120 BPM, each gate a short chop',
    claims: [{ text: '120 BPM', measure: 'bpm' }],
    // Stage 1: 0.5 x 0.1 = 0.05 s; the release 0.5 x 0.2 = 0.1 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate Scale (Secs)': 0.5, 'Rate 1': 9, 'Sustain Point': 1, 'Rate 8': 8 },
      events: gateAt(...[0, 1, 2, 3, 4, 5, 6, 7].flatMap((k) => [[`${k * 0.25}s`, 1], [`${k * 0.25 + 0.125}s`, 0]])) },
  },
  {
    name: 'Bounce',
    about: 'A ball dropped: each stage rises less high, and the rises come faster',
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate Scale (Secs)': 0.5, 'Rate 1': 10,
      'Level 1': 10, 'Rate 2': 0, 'Level 2': 0, 'Rate 3': 2, 'Level 3': 6, 'Rate 4': 2, 'Level 4': 0,
      'Rate 5': 4, 'Level 5': 3, 'Rate 6': 4, 'Level 6': 0, 'Rate 7': 6, 'Level 7': 1, 'Rate 8': 6 },
      events: gateAt(['0.05s', 1]) },
  },
  {
    name: 'Slow attack',
    about: 'A 4 s rise to 10 V, held, a 2 s release',
    claims: [{ text: '4 s', measure: 'rise' }, { text: '10 V', measure: 'peak' }, { text: '2 s', measure: 'release' }],
    // Rate Scale 4: stage 1 takes 4 s; the release from 10 V 4 x 0.5 = 2 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 8, pins: { 'Rate Scale (Secs)': 4, 'Sustain Point': 1, 'Rate 8': 5 },
      events: gateAt(['0.05s', 1], ['5.5s', 0]) },
  },
  {
    name: 'Classic ADSR',
    about: 'Attack, decay to a 6 V sustain, release: the four-knob envelope',
    claims: [{ text: '6 V', measure: 'hold' }],
    // Rate Scale 1: attack 0.1 s, decay (4 V) 0.16 s, release from 6 V 0.36 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 9, 'Rate 2': 6, 'Level 2': 6, 'Sustain Point': 2, 'Rate 8': 4 },
      events: gateAt(['0.05s', 1], ['1.2s', 0]) },
  },
  {
    name: 'Percussion',
    about: 'A click of an attack and a long decay to nothing: a drum or a bell',
    scenario: { format: 2, sample_rate: 48000, seconds: 3, pins: { 'Rate Scale (Secs)': 2, 'Rate 1': 10, ...quiet, 'Rate 2': -1, 'Rate 8': -1 },
      events: gateAt(['0.05s', 1], ['0.1s', 0]) },
  },
  {
    name: 'Double hit',
    about: 'Two peaks from one gate: a flam, or a wah that speaks twice',
    scenario: { format: 2, sample_rate: 48000, seconds: 2, pins: { 'Rate Scale (Secs)': 0.5, 'Rate 1': 9, 'Level 1': 10, 'Rate 2': 5, 'Level 2': 2,
      'Rate 3': 8, 'Level 3': 8, 'Rate 4': 0, 'Level 4': 4, 'Sustain Point': 4, 'Rate 8': 2 },
      events: gateAt(['0.05s', 1], ['1.3s', 0]) },
  },
  {
    name: 'Swell and fade',
    about: 'A rise and a fall that take the whole gate and end on their own',
    scenario: { format: 2, sample_rate: 48000, seconds: 4, pins: { 'Rate 1': 0, 'Level 1': 10, 'Rate 2': 0, ...quiet, 'Rate 8': 10 },
      events: gateAt(['0.05s', 1], ['3.8s', 0]) },
  },
];

// The second envelope's own, beside the first's (which it plays the same).
// Besides the measures above:
//   cycle    from the first frame at the peak to the first at it again
//   half     from the last frame at the peak to the first at or below half of it
//   floor    the least level from the first frame at the peak to the last gate rise
export const ENV2_PRESETS = [
  {
    name: 'LFO',
    about: 'A triangle that runs with no gate, a 0.5 s cycle: stages 1 and 2 looped, Free Run On',
    claims: [{ text: '0.5 s', measure: 'cycle' }],
    // Each stage moves 10 V in 1 x (1 - 7.5 / 10) x 1 = 0.25 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 2,
      pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 7.5, 'Level 1': 10, 'Rate 2': 7.5, 'Level 2': 0, 'Loop Start': '1', 'Loop End': '2', 'Free Run': 'On' },
      events: [] },
  },
  {
    name: 'Plucked curve',
    about: 'An instant rise, then a curved 0.4 s fall that loses half its level in the first 48 ms',
    claims: [{ text: '0.4 s', measure: 'fall' }, { text: '48 ms', measure: 'half' }],
    // Stage 2 as Pluck's (10 V in 0.4 s), bent by Curve 2 at 8 V: k = 0.76,
    // and f(x) = 1/2 at x = (1 - k) / 2 = 0.12 of its 0.4 s, 48 ms.
    scenario: { format: 2, sample_rate: 48000, seconds: 1,
      pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 10, ...quiet, 'Rate 2': 6, 'Curve 2': 8, 'Rate 8': 6, 'Curve 8': 8 },
      events: gateAt(['0.05s', 1], ['0.6s', 0]) },
  },
  {
    name: 'Legato line',
    about: 'Four joined notes: each gate starts from the level where it is, dipping to 5 V between them, never to silence, and back to 8 V',
    claims: [{ text: '5 V', measure: 'floor' }, { text: '8 V', measure: 'peak' }],
    // Retrigger From current level. The release falls 10 V in 0.3 s: 3 V in
    // the 90 ms gaps, from 8 V to 5 V; stage 1 climbs it back in 0.09 s.
    scenario: { format: 2, sample_rate: 48000, seconds: 2.5,
      pins: { 'Rate Scale (Secs)': 1, 'Rate 1': 7, 'Level 1': 8, 'Sustain Point': '1', 'Rate 8': 7, 'Retrigger': 'From current level' },
      events: gateAt(['0.05s', 1], ['0.5s', 0], ['0.59s', 1], ['1s', 0], ['1.09s', 1], ['1.5s', 0], ['1.59s', 1], ['2s', 0]) },
  },
];


// A thumbnail: the samples as a filled shape, each column the largest
// value of the frames it covers, on a canvas of CSS size w x h.
export function drawThumbnail(canvas, samples, w, h) {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  canvas.style.width = `${w}px`;
  canvas.style.height = `${h}px`;
  const css = getComputedStyle(canvas);
  const colour = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = colour('--plot-bg', '#fff');
  ctx.fillRect(0, 0, w, h);
  let hi = 0;
  for (let i = 0; i < samples.length; i++) if (samples[i] > hi && Number.isFinite(samples[i])) hi = samples[i];
  if (!(hi > 0)) hi = 1;
  const top = 3, bottom = h - 2;
  const yOf = (v) => bottom - (Math.min(Math.max(v, 0), hi) / hi) * (bottom - top);
  ctx.beginPath();
  ctx.moveTo(0, bottom);
  const per = samples.length / w;
  for (let x = 0; x < w; x++) {
    let m = 0;
    const end = Math.min(samples.length, Math.ceil((x + 1) * per));
    for (let i = Math.floor(x * per); i < end; i++) if (samples[i] > m) m = samples[i];
    ctx.lineTo(x + 0.5, yOf(m));
  }
  ctx.lineTo(w, bottom);
  ctx.closePath();
  ctx.fillStyle = colour('--accent', '#1971c2') + '33';
  ctx.fill();
  ctx.strokeStyle = colour('--plot-trace', '#111');
  ctx.lineWidth = 1.2;
  ctx.stroke();
}

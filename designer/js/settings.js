// The settings: one object holding everything a render needs, turned into
// the scenario JSON that `pxhost render` reads (the page's export, its URL
// and what it hands the engine), and taken back from what the engine's
// reader made of a scenario. Signal values are kept as the 32-bit samples
// the module sees; people read and type them in volts.
import { floatFromBits } from './engine.js';

// {sampleRate, blockSize, frames, startClock, values: per pin index (sample,
// enum value or null for the output), events: [{frame, pin, value}],
// snap: {grid, bpm}, the page's own: the time grid Shift snaps to (no part
// of the scenario; the page's address holds it beside)}
export function defaultSettings(info) {
  return {
    sampleRate: 48000,
    blockSize: 1024,
    frames: 48000 * 8,
    startClock: 0,
    values: info.pins.map(defaultValue),
    events: [],
    snap: { ...DEFAULT_SNAP },
  };
}

// The grids Shift snaps times to: 10 ms, or a note value at the tempo,
// in quarter notes (a 1/8 is half a beat, its triplet a third).
export const SNAP_GRIDS = [
  { id: '10ms', label: '10 ms', seconds: 0.01 },
  { id: '1/1', label: '1/1 (a bar of 4/4)', beats: 4 },
  { id: '1/2', label: '1/2', beats: 2 },
  { id: '1/4', label: '1/4 (a beat)', beats: 1 },
  { id: '1/8', label: '1/8', beats: 1 / 2 },
  { id: '1/16', label: '1/16', beats: 1 / 4 },
  { id: '1/32', label: '1/32', beats: 1 / 8 },
  { id: '1/4d', label: 'dotted 1/4', beats: 3 / 2 },
  { id: '1/8d', label: 'dotted 1/8', beats: 3 / 4 },
  { id: '1/4t', label: '1/4 triplet', beats: 2 / 3 },
  { id: '1/8t', label: '1/8 triplet', beats: 1 / 3 },
  { id: '1/16t', label: '1/16 triplet', beats: 1 / 6 },
];
export const DEFAULT_SNAP = Object.freeze({ grid: '10ms', bpm: 120 });
export const BPM_MAX = 1000;
export const validBpm = (bpm) => typeof bpm === 'number' && bpm > 0 && bpm <= BPM_MAX;

// The grid's step in seconds.
export function snapSeconds(snap) {
  const grid = SNAP_GRIDS.find((g) => g.id === snap.grid) || SNAP_GRIDS[0];
  return grid.seconds ?? (grid.beats * 60) / snap.bpm;
}

function defaultValue(pin) {
  if (!pin.input) return null;
  return pin.enum ? pin.enum_value : floatFromBits(pin.bits);
}

export function gatePin(info) {
  return info.pins.findIndex((p) => p.input && !p.enum && /gate/i.test(p.name));
}

// What the engine's reader resolved (engine.render(...).resolved): the
// settings, every pin at its default unless the scenario set it, the events
// in the scenario's order.
export function settingsFromResolved(info, resolved) {
  const values = info.pins.map(defaultValue);
  const valueOf = (v) => ('enum' in v ? v.enum : floatFromBits(v.bits));
  for (const v of resolved.initial) values[v.pin] = valueOf(v);
  return {
    sampleRate: resolved.sample_rate,
    blockSize: resolved.block_size,
    frames: resolved.frames,
    startClock: resolved.start_clock,
    values,
    events: resolved.events.map((e) => ({ frame: e.frame, pin: e.pin, value: valueOf(e) })),
  };
}

function enumLabel(pin, value) {
  const choice = pin.choices.find((c) => c.value === value);
  return choice ? choice.label : value;
}

// The scenario JSON object, in the reader's format 2: signal values in
// volts, as the shortest decimal that reads back to the same sample (a
// string for nan and the infinities); times in frames.
export function toScenario(settings, info, engine) {
  const signal = (sample) => {
    const text = engine.formatVolts(sample);
    const n = Number(text);
    return Number.isFinite(n) ? n : text;
  };
  const valueText = (pin, value) => (pin.enum ? enumLabel(pin, value) : signal(value));
  const scenario = { format: 2 };
  scenario.sample_rate = settings.sampleRate;
  scenario.block_size = settings.blockSize;
  scenario.frames = settings.frames;
  if (settings.startClock) scenario.start_clock = settings.startClock;
  scenario.pins = {};
  info.pins.forEach((pin, i) => {
    if (pin.input) scenario.pins[pin.name] = valueText(pin, settings.values[i]);
  });
  // Events past the end are kept in the settings (a longer length brings
  // them back) but are no part of the render.
  scenario.events = sortedEvents(settings.events).filter((e) => e.frame < settings.frames).map((e) => ({
    at: e.frame,
    pin: info.pins[e.pin].name,
    value: valueText(info.pins[e.pin], e.value),
  }));
  return scenario;
}

// By frame; events at one frame keep their order, which is the order the
// host delivers them in.
export function sortedEvents(events) {
  return events.map((e, i) => [e, i]).sort((a, b) => a[0].frame - b[0].frame || a[1] - b[1]).map(([e]) => e);
}

export function cloneSettings(s) {
  return { ...s, values: s.values.slice(), events: s.events.map((e) => ({ ...e })), snap: { ...s.snap } };
}

// The scenario in the page's address, "#scenario=" and base64url of its
// JSON; then the snap grid and the tempo, where they are not the defaults
// ("&grid=1/8&bpm=120").
export function scenarioToHash(scenario, snap = DEFAULT_SNAP) {
  const bytes = new TextEncoder().encode(JSON.stringify(scenario));
  // A piece at a time: a long scenario's text is hundreds of kilobytes.
  let binary = '';
  for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  let hash = '#scenario=' + btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  if (snap.grid !== DEFAULT_SNAP.grid || snap.bpm !== DEFAULT_SNAP.bpm) hash += `&grid=${snap.grid}&bpm=${snap.bpm}`;
  return hash;
}

// The snap grid and tempo a link holds, the defaults for what it does not
// (or holds in a form the page never writes).
export function snapFromHash(hash) {
  const m = /^#scenario=[^&]*&(.*)$/s.exec(hash);
  const snap = { ...DEFAULT_SNAP };
  if (!m) return snap;
  const params = new URLSearchParams(m[1]);
  if (SNAP_GRIDS.some((g) => g.id === params.get('grid'))) snap.grid = params.get('grid');
  const bpm = Number(params.get('bpm'));
  if (params.has('bpm') && validBpm(bpm)) snap.bpm = bpm;
  return snap;
}

// null when the address holds no settings; an Error that says what is
// wrong with settings it cannot read.
export function scenarioFromHash(hash) {
  if (hash === '' || hash === '#') return null;
  const m = /^#scenario=([^&]*)(?:&.*)?$/s.exec(hash);
  if (!m) throw new Error(`the address ends in "${shorten(decodeURIComponentSafe(hash))}", which is not "#scenario=" and the settings`);
  if (!/^[A-Za-z0-9_-]*$/.test(m[1])) throw new Error('the settings in the address are cut or changed: they hold characters a link of this page never has');
  let bytes;
  try {
    const binary = atob(m[1].replace(/-/g, '+').replace(/_/g, '/'));
    bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  } catch {
    throw new Error('the settings in the address are cut or changed: their length is not one a link of this page has');
  }
  try {
    return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    throw new Error('the settings in the address are cut or changed: they are not a scenario\'s JSON');
  }
}

function decodeURIComponentSafe(text) {
  try { return decodeURIComponent(text); } catch { return text; }
}

function shorten(text) { return text.length > 40 ? `${text.slice(0, 40)}…` : text; }

// A JSON pointer to the first number in `value` that JSON cannot hold
// (NaN, Infinity), with the number; null if there is none.
export function nonFiniteNumber(value, pointer = '') {
  if (typeof value === 'number') return Number.isFinite(value) ? null : { pointer: pointer || '/', value };
  if (value === null || typeof value !== 'object') return null;
  for (const [k, v] of Object.entries(value)) {
    const found = nonFiniteNumber(v, `${pointer}/${String(k).replace(/~/g, '~0').replace(/\//g, '~1')}`);
    if (found) return found;
  }
  return null;
}

// The snap grid's step in frames (not always whole: a 1/16 triplet at
// 130 BPM), and the frame of the line `steps` away from the one nearest
// `frame`.
export const gridFrames = (settings) => snapSeconds(settings.snap) * settings.sampleRate;
export const onGrid = (settings, frame, steps = 0) =>
  Math.round((Math.round(frame / gridFrames(settings)) + steps) * gridFrames(settings));

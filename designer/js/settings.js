// The settings: one object holding everything a render needs, turned into
// the scenario JSON that `pxhost render` reads (the page's export, its URL
// and what it hands the engine), and taken back from what the engine's
// reader made of a scenario. Signal values are kept as the 32-bit samples
// the module sees; people read and type them in volts.
import { floatFromBits } from './engine.js';

// {sampleRate, blockSize, frames, startClock, values: per pin index (sample,
// enum value or null for the output), events: [{frame, pin, value}]}
export function defaultSettings(info) {
  return {
    sampleRate: 48000,
    blockSize: 1024,
    frames: 48000 * 8,
    startClock: 0,
    values: info.pins.map(defaultValue),
    events: [],
  };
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
  scenario.events = sortedEvents(settings.events).map((e) => ({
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
  return { ...s, values: s.values.slice(), events: s.events.map((e) => ({ ...e })) };
}

// The scenario in the page's address, "#scenario=" and base64url of its JSON.
export function scenarioToHash(scenario) {
  const bytes = new TextEncoder().encode(JSON.stringify(scenario));
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return '#scenario=' + btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function scenarioFromHash(hash) {
  const m = /^#scenario=([A-Za-z0-9_-]*)$/.exec(hash);
  if (!m) return null;
  const binary = atob(m[1].replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(bytes));
}

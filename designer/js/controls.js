// The controls: one per input pin as the panel has them (a slider and a
// typed value in volts for a signal pin, a list for an enum pin), and the
// render settings. Each reports a change through onChange(); the page
// coalesces them into one render per animation frame.

import { pinEntry, pinTooltip, pinRange } from './help.js';

// The slider's range of a pin the reference gives none for.
const SLIDER_MAX_VOLTS = 10;

// Volts as typed: "2", "2V", "2 V", "nan", "inf", "-inf". Null if not one.
export function parseVolts(text) {
  const t = text.trim().toLowerCase().replace(/\s*v$/, '');
  if (t === 'nan') return NaN;
  if (t === 'inf' || t === '+inf') return Infinity;
  if (t === '-inf') return -Infinity;
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/.test(t)) return null;
  return Number(t);
}

// Each stage's rate and level sit side by side, one stage a line, under
// the pins that shape the whole envelope.
const STAGE_PIN = /^(Rate|Level) \d+$/;

// options: {reference (the pin reference), onHelp(entry): show a pin's
// help}. A typed value the page cannot take is said under its field; one
// outside the slider's range is kept, the slider marked at its end and the
// note under the field says so.
export function buildPinControls(container, info, engine, settings, onChange, options) {
  const rows = [];
  container.textContent = '';
  const general = document.createElement('div');
  general.className = 'general';
  const stages = document.createElement('div');
  stages.className = 'stages';
  container.append(general, stages);
  info.pins.forEach((pin, index) => {
    const entry = pinEntry(options.reference, pin.name);
    const r = pinRow(pin, index, entry, options);
    if (!pin.input) rows.push(outputControl(r));
    else if (pin.enum) rows.push(enumControl(r, pin, index, settings, onChange));
    else rows.push(signalControl(r, pin, index, entry, engine, settings, onChange));
    (STAGE_PIN.test(pin.name) ? stages : general).append(r.row);
  });
  return { refresh(s) { rows.forEach((r) => r.refresh(s)); } };
}

// A pin's row with its label, its help button and the note under its
// field: {row, id, help, note, say(text, kind)}.
function pinRow(pin, index, entry, options) {
  const row = document.createElement('div');
  row.className = 'pin';
  row.title = pinTooltip(entry);
  const id = `pin-${index}`;
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = pin.name;
  row.append(label);
  const help = document.createElement('button');
  help.type = 'button';
  help.className = 'pin-help';
  help.textContent = '?';
  help.setAttribute('aria-label', `About ${pin.name}`);
  help.addEventListener('click', () => options.onHelp(entry));
  const note = document.createElement('span');
  note.className = 'note';
  note.id = `${id}-note`;
  note.setAttribute('aria-live', 'polite');
  const say = (text, kind) => {
    note.textContent = text;
    note.className = kind ? `note ${kind}` : 'note';
    row.classList.toggle('outside', kind === 'outside');
  };
  return { row, id, help, note, say };
}

function outputControl({ row, id, help }) {
  const out = document.createElement('span');
  out.className = 'output';
  out.id = id;
  out.textContent = 'output, drawn above';
  row.append(out, help);
  return { refresh() {} };
}

function enumControl({ row, id, help, note }, pin, index, settings, onChange) {
  const select = document.createElement('select');
  select.id = id;
  select.dataset.pin = pin.name;
  for (const c of pin.choices) {
    const o = document.createElement('option');
    o.value = String(c.value);
    o.textContent = c.label;
    select.append(o);
  }
  select.addEventListener('change', () => {
    settings().values[index] = Number(select.value);
    onChange();
  });
  row.append(select, help, note);
  return {
    refresh(s) {
      const v = String(s.values[index]);
      if (![...select.options].some((o) => o.value === v)) {
        const o = document.createElement('option');
        o.value = v;
        o.textContent = v;
        select.append(o);
      }
      select.value = v;
    },
  };
}

// A signal pin's slider, typed value and unit.
function signalFields(pin, id, range, unitText, note) {
  const slider = document.createElement('input');
  slider.type = 'range';
  slider.min = String(range.min);
  slider.max = String(range.max);
  slider.step = '0.01';
  slider.id = id;
  slider.dataset.pin = pin.name;
  slider.setAttribute('aria-label', `${pin.name} in ${unitText === 's' ? 'seconds' : 'volts'}`);
  const typed = document.createElement('input');
  typed.type = 'text';
  typed.inputMode = 'decimal';
  typed.className = 'volts';
  typed.dataset.pin = pin.name;
  typed.setAttribute('aria-label', `${pin.name}, typed, in ${unitText === 's' ? 'seconds' : 'volts'}`);
  typed.setAttribute('aria-describedby', note.id);
  const unit = document.createElement('span');
  unit.className = 'unit';
  unit.textContent = unitText;
  return { slider, typed, unit };
}

function signalControl({ row, id, help, note, say }, pin, index, entry, engine, settings, onChange) {
  const range = pinRange(entry) || { min: 0, max: SLIDER_MAX_VOLTS };
  // Rate Scale is a number of seconds, the others volts.
  const unitText = /\(secs?\)|seconds/i.test(`${pin.name} ${entry ? entry.range : ''}`) ? 's' : 'V';
  const { slider, typed, unit } = signalFields(pin, id, range, unitText, note);
  const show = (sample) => {
    typed.value = engine.formatVolts(sample);
    typed.removeAttribute('aria-invalid');
    const volts = engine.voltsFromSample(sample);
    const inside = volts >= range.min && volts <= range.max;
    slider.value = String(Number.isFinite(volts) ? Math.min(Math.max(volts, range.min), range.max) : range.min);
    if (inside) say('');
    else {
      const what = Number.isNaN(volts) ? 'nan (not a number)' : `${engine.formatVolts(sample)} ${unitText}`;
      say(`${what} is outside the slider's ${range.min} to ${range.max} ${unitText}: kept as typed, and the module is given it as it is.`, 'outside');
    }
  };
  slider.addEventListener('input', () => {
    const sample = engine.sampleFromVolts(Number(slider.value));
    settings().values[index] = sample;
    typed.value = engine.formatVolts(sample);
    typed.removeAttribute('aria-invalid');
    say('');
    onChange();
  });
  const commit = () => {
    const volts = parseVolts(typed.value);
    if (volts === null) {
      typed.setAttribute('aria-invalid', 'true');
      say(`"${typed.value}" is not a value in ${unitText === 's' ? 'seconds' : 'volts'}: give a number (7.5, 7.5 V), nan, inf or -inf.`, 'error');
      return;
    }
    const sample = engine.sampleFromVolts(volts);
    if (Number.isFinite(volts) && !Number.isFinite(sample)) {
      typed.setAttribute('aria-invalid', 'true');
      say(`${typed.value} ${unitText} does not fit a 32-bit float sample (at most about 3.4e39 V).`, 'error');
      return;
    }
    const changed = !Object.is(settings().values[index], sample);
    settings().values[index] = sample;
    show(sample);
    if (changed) onChange();
  };
  typed.addEventListener('change', commit);
  typed.addEventListener('keydown', (e) => { if (e.key === 'Enter') commit(); });
  row.append(slider, typed, unit, help, note);
  if (pin.name === 'Gate In') {
    // Its value here is where the render starts; the envelope starts at a
    // change of the gate, which this alone never makes.
    const about = document.createElement('span');
    about.className = 'about';
    about.textContent = 'The gate\'s level at the start of the render. The envelope starts when the gate changes to above 0 V, ' +
      'so 10 here alone starts nothing: play a key, hold the gate, or click the gate lane for a pulse.';
    row.append(about);
  }
  return { refresh(s) { show(s.values[index]); } };
}

// The panel: a control for each pin, the render settings and the snap
// grid. Each change asks the state for a render.
import { buildPinControls } from './controls.js';
import { detailsId } from './help.js';
import { SNAP_GRIDS, validBpm, BPM_MAX } from './settings.js';
import { $, fieldError } from './dom.js';

// The pins' controls ({refresh(settings)}), with the render settings and
// the snap grid wired beside them.
export function buildPanel(state, reference, openHelp) {
  const controls = buildPinControls($('pins'), state.info, state.engine, () => state.settings, () => state.requestUpdate(true), {
    reference,
    onHelp: (entry) => openHelp(entry ? detailsId(entry) : 'help-keys'),
  });
  wireRenderFields(state);
  wireSnapFields(state);
  return controls;
}

// The render settings. A new sample rate keeps every time where it is in
// seconds: the length and the events move to the nearest frame.
function wireRenderFields(state) {
  $('sample-rate').addEventListener('change', () => {
    const settings = state.settings;
    const rate = Number($('sample-rate').value);
    if (!(rate > 0)) return fieldError('sample-rate', 'Give a positive number of Hz.');
    fieldError('sample-rate');
    const scale = rate / settings.sampleRate;
    settings.frames = Math.max(1, Math.round(settings.frames * scale));
    for (const e of settings.events) e.frame = Math.round(e.frame * scale);
    settings.sampleRate = rate;
    state.requestUpdate(false);
  });
  $('block-size').addEventListener('change', () => {
    const b = Number($('block-size').value);
    if (!Number.isInteger(b) || b < 1) return fieldError('block-size', 'Give a whole number of frames, 1 or more.');
    fieldError('block-size');
    state.settings.blockSize = b;
    state.requestUpdate(true);
  });
  $('length').addEventListener('change', () => {
    const seconds = Number($('length').value);
    const frames = Math.round(seconds * state.settings.sampleRate);
    if (!(frames >= 1)) return fieldError('length', 'Give a positive number of seconds.');
    fieldError('length');
    // Events past the new end are kept, greyed, for a longer length.
    state.settings.frames = frames;
    state.requestUpdate(false);
  });
}

// The time grid Shift snaps to: 10 ms, or a note value at a tempo. A
// change is a step to undo, and the address keeps it.
function wireSnapFields(state) {
  for (const g of SNAP_GRIDS) {
    const o = document.createElement('option');
    o.value = g.id;
    o.textContent = g.label;
    $('snap-grid').append(o);
  }
  $('snap-grid').addEventListener('change', () => {
    state.settings.snap = { ...state.settings.snap, grid: $('snap-grid').value };
    state.requestUpdate(true);
  });
  $('bpm').addEventListener('change', () => {
    const bpm = Number($('bpm').value);
    if (!validBpm(bpm)) return fieldError('bpm', `Give a tempo in beats per minute, above 0 and up to ${BPM_MAX}.`);
    fieldError('bpm');
    state.settings.snap = { ...state.settings.snap, bpm };
    state.requestUpdate(true);
  });
}

// The render settings shown as they are; fields being typed in are left alone.
export function showRenderSettings(settings) {
  const put = (id, text) => { if (document.activeElement !== $(id)) $(id).value = text; };
  put('sample-rate', String(settings.sampleRate));
  put('block-size', String(settings.blockSize));
  put('length', String(Math.round((settings.frames / settings.sampleRate) * 1e6) / 1e6));
  $('length-frames').textContent = `${settings.frames} frames`;
  put('bpm', String(settings.snap.bpm));
  $('snap-grid').value = settings.snap.grid;
  $('bpm').disabled = settings.snap.grid === '10ms';
}

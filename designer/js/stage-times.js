// Each stage's time as a musician reads it: in ms or s, and at the tempo
// as the note value it comes nearest (within 3 %); typed ("250 ms",
// "0.4 s", "1/8", "1/8d", "1/8t"), the page solves the stage's Rate for it
// as a drag of its end point does.
import { SNAP_GRIDS } from './settings.js';
import { formatMs } from './plot.js';
import { $ } from './dom.js';

const NOTE_GRIDS = SNAP_GRIDS.filter((g) => g.beats);
const NEAR = 0.03;

// The note value a time in seconds comes to at `bpm`, or ''.
export function noteValue(seconds, bpm) {
  const beats = (seconds * bpm) / 60;
  let best = null;
  for (const g of NOTE_GRIDS) {
    const off = Math.abs(beats - g.beats) / g.beats;
    if (off <= NEAR && (!best || off < best.off)) best = { off, label: g.label.replace(/ \(.*\)$/, '') };
  }
  return best ? best.label : '';
}

// "1.6 s", with "≈ 1/8" at the tempo when it comes near one.
export function stageTimeText(frames, sampleRate, bpm) {
  const seconds = frames / sampleRate;
  const note = noteValue(seconds, bpm);
  return note ? `${formatMs(seconds)} ≈ ${note}` : formatMs(seconds);
}

// A typed time in seconds, or null: "250 ms", "250ms", "0.25 s", "0.25",
// or a note value of the snap grid at `bpm` ("1/8", "1/8d", "1/8t",
// "dotted 1/8", "1/8 triplet").
export function parseStageTime(text, bpm) {
  const t = text.trim().toLowerCase().replace(/\s*≈.*$/, '');
  const m = /^(\d+\.?\d*|\.\d+)\s*(ms|s)?$/.exec(t);
  if (m) return Number(m[1]) / (m[2] === 'ms' ? 1000 : 1);
  const id = t.replace(/^dotted\s+(\S+)$/, '$1d').replace(/^(\S+)\s+triplet$/, '$1t');
  const grid = NOTE_GRIDS.find((g) => g.id === id);
  return grid ? (grid.beats * 60) / bpm : null;
}

// The stage time fields under the pins: one a stage, shown from the
// picture, typed to set the stage's Rate through `points` (StageEditor).
export function buildStageTimes(state, points) {
  const box = $('stage-times');
  const fields = [];
  for (let stage = 1; stage <= 8; stage++) {
    const row = document.createElement('div');
    row.className = 'stage-time';
    const label = document.createElement('label');
    label.htmlFor = `stage-time-${stage}`;
    label.textContent = `Stage ${stage}`;
    const input = document.createElement('input');
    input.type = 'text';
    input.id = `stage-time-${stage}`;
    input.dataset.stage = String(stage);
    input.setAttribute('aria-describedby', `stage-time-${stage}-note`);
    const note = document.createElement('span');
    note.className = 'note';
    note.id = `stage-time-${stage}-note`;
    note.setAttribute('aria-live', 'polite');
    row.append(label, input, note);
    box.append(row);
    const commit = () => {
      const { settings, current } = state;
      const seconds = parseStageTime(input.value, settings.snap.bpm);
      note.className = 'note';
      if (seconds === null || !(seconds > 0)) {
        note.textContent = `"${input.value}" is not a time: give ms or s (250 ms, 0.4 s) or a note value (1/8, 1/8d, 1/8t).`;
        note.className = 'note error';
        return;
      }
      const p = current && current.points.find((q) => q.stage === stage);
      if (!p) {
        note.textContent = `Stage ${stage} does not run to its end in this render: give it a gate that reaches it.`;
        return;
      }
      note.textContent = '';
      // Shown as rendered once the render comes, focused or not.
      input.dataset.committed = 'true';
      points.plot.selectedPoint = stage;
      points.set(stage, { last: p.begin + Math.max(1, Math.round(seconds * settings.sampleRate)) - 1 }, true);
    };
    input.addEventListener('change', commit);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') commit(); });
    fields.push({ stage, input, note });
  }
  // The times of the picture shown; a field being typed in is left alone.
  return (picture) => {
    for (const { stage, input } of fields) {
      if (document.activeElement === input && !input.dataset.committed) continue;
      delete input.dataset.committed;
      const p = picture.points.find((q) => q.stage === stage);
      input.value = p ? stageTimeText(p.end - p.begin, picture.sampleRate, state.settings.snap.bpm) : '';
      input.placeholder = p ? '' : 'does not run';
    }
  };
}

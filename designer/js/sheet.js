// The patch sheet: every pin as the host's panel shows it (the module's
// pin names; volts, seconds or the list's label), the render's settings
// and the events, as a table to read or print and as plain text to copy.
import { formatMs } from './plot.js';
import { $ } from './dom.js';

// `picture` (the render shown, or null) gives the stage times beside the
// volts that set them; `timeText(frames, rate)` says a time.
export function patchSheet(info, settings, engine, moduleFile, picture = null, timeText = (f, r) => formatMs(f / r)) {
  const seconds = (pin) => /\(secs?\)|seconds/i.test(pin.name);
  const valueText = (pin, value) => {
    if (pin.enum) return (pin.choices.find((c) => c.value === value) || { label: String(value) }).label;
    return `${engine.formatVolts(value)} ${seconds(pin) ? 's' : 'V'}`;
  };
  const rows = [];
  info.pins.forEach((pin, i) => {
    if (!pin.input) return;
    rows.push([pin.name, valueText(pin, settings.values[i])]);
  });
  const at = (frame) => `${formatMs(frame / settings.sampleRate)} (frame ${frame})`;
  const events = settings.events.slice().sort((a, b) => a.frame - b.frame)
    .map((e) => [at(e.frame), `${info.pins[e.pin].name} = ${valueText(info.pins[e.pin], e.value)}` +
      (e.frame < settings.frames ? '' : ' (past the end)')]);
  const render = `${settings.sampleRate} Hz, blocks of ${settings.blockSize} frames, ` +
    `${formatMs(settings.frames / settings.sampleRate)} (${settings.frames} frames)`;
  const pinText = (name) => {
    const i = info.pins.findIndex((p) => p.name === name);
    return i < 0 ? '' : `${name} ${valueText(info.pins[i], settings.values[i])}`;
  };
  const stageTimes = (picture ? picture.points : []).map((p) =>
    [`Stage ${p.stage}`, `${timeText(p.end - p.begin, settings.sampleRate)} (${[pinText(`Rate ${p.stage}`), pinText(`Level ${p.stage}`)].filter(Boolean).join(', ')})`]);
  const title = `${info.name} (${moduleFile}): patch sheet`;
  const width = Math.max(...rows.map((r) => r[0].length)) + 2;
  const text = [title, '', ...rows.map(([n, v]) => n.padEnd(width) + v), '',
    ...(stageTimes.length ? ['Stage times (as rendered):', ...stageTimes.map(([n, t]) => `  ${n}: ${t}`), ''] : []),
    `Render: ${render}`, ...(events.length ? ['Events:', ...events.map(([t, e]) => `  ${t}: ${e}`)] : ['Events: none']), ''].join('\n');
  return { title, rows, stageTimes, render, events, text };
}

// The sheet into `container`: a heading, the pins' table, the render and
// the events.
export function showPatchSheet(container, sheet) {
  container.textContent = '';
  const el = (tag, text, parent = container) => {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    parent.append(e);
    return e;
  };
  el('h3', sheet.title);
  const table = el('table');
  table.className = 'sheet-pins';
  const head = el('tr', undefined, el('thead', undefined, table));
  el('th', 'Pin', head); el('th', 'Value', head);
  const body = el('tbody', undefined, table);
  for (const [name, value] of sheet.rows) {
    const tr = el('tr', undefined, body);
    el('td', name, tr); el('td', value, tr);
  }
  if (sheet.stageTimes.length) {
    el('p', 'Stage times (as rendered):');
    const times = el('table');
    times.className = 'sheet-times';
    const th = el('tr', undefined, el('thead', undefined, times));
    el('th', 'Stage', th); el('th', 'Time, and the pins that set it', th);
    const tb = el('tbody', undefined, times);
    for (const [n, t] of sheet.stageTimes) { const tr = el('tr', undefined, tb); el('td', n, tr); el('td', t, tr); }
  }
  el('p', `Render: ${sheet.render}`);
  if (!sheet.events.length) el('p', 'Events: none');
  else {
    el('p', 'Events:');
    const list = el('ul');
    for (const [t, e] of sheet.events) el('li', `${t}: ${e}`, list);
  }
}

// The sheet's dialog: `sheet()` gives the sheet of the settings as they are.
export function wireSheetDialog(sheet) {
  $('sheet-open').addEventListener('click', () => {
    showPatchSheet($('sheet-body'), sheet());
    $('sheet-note').textContent = '';
    $('sheet').showModal();
  });
  $('sheet-close').addEventListener('click', () => $('sheet').close());
  $('sheet-print').addEventListener('click', () => window.print());
  $('sheet-copy').addEventListener('click', async () => {
    const text = sheet().text;
    try {
      await navigator.clipboard.writeText(text);
      $('sheet-note').textContent = 'Copied.';
    } catch {
      // Without the clipboard (a page from disk may not have it), the
      // sheet is selected for Ctrl+C.
      const range = document.createRange();
      range.selectNodeContents($('sheet-body'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      $('sheet-note').textContent = 'The clipboard is not open to this page: the sheet is selected, press Ctrl+C.';
    }
  });
}

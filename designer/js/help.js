// What each pin does, from the module's pin reference (embedded by the
// build as EMBEDDED.references, the same text the README and the user's
// README.txt are made from): the short line of a pin for its tooltip, and
// the help panel with every pin, the time rule and its worked example.
// The reference's text: paragraphs are strings with `code` in backquotes;
// a block is {code: [lines]}, {list: [items]}, {table: {head, rows}} or
// {stage_times: true}.
import { $ } from './dom.js';

export function pinEntry(reference, name) {
  return reference.pins.find((p) => p.name === name) || null;
}

// One line for a tooltip: what the pin does, its range and default.
export function pinTooltip(entry) {
  if (!entry) return '';
  return `${entry.does} Range: ${entry.range}. Default: ${entry.default}.`;
}

// The slider's range of a signal pin, from the reference: {min, max}.
export function pinRange(entry) {
  return entry && Number.isFinite(entry.min) && Number.isFinite(entry.max) ? { min: entry.min, max: entry.max } : null;
}

export function detailsId(entry) { return `help-${entry.details}`; }

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
}

// A paragraph's text, `code` set as code.
function inline(text) {
  const out = [];
  text.split(/(`[^`]*`)/).forEach((part) => {
    if (part.startsWith('`') && part.endsWith('`') && part.length > 1) out.push(el('code', { textContent: part.slice(1, -1) }));
    else if (part) out.push(document.createTextNode(part));
  });
  return out;
}

function table(head, rows) {
  const t = el('table');
  t.append(el('thead', {}, el('tr', {}, ...head.map((h) => el('th', { textContent: h })))));
  t.append(el('tbody', {}, ...rows.map((r) => el('tr', {}, ...r.map((c) => el('td', {}, ...inline(String(c))))))));
  return t;
}

function blocks(reference, list) {
  return list.map((b) => {
    if (typeof b === 'string') return el('p', {}, ...inline(b));
    if (b.code) return el('pre', { textContent: b.code.join('\n') });
    if (b.list) return el('ul', {}, ...b.list.map((i) => el('li', {}, ...inline(i))));
    if (b.table) return table(b.table.head, b.table.rows);
    if (b.stage_times) {
      const st = reference.stage_times;
      return el('div', {}, el('p', {}, ...inline(st.about)), table(
        ['sample rate', 'Rate Scale', 'Rate', 'formula', 'samples', 'last sample'],
        st.rows.map((r) => [`${r.sample_rate} Hz`, `${r.rate_scale} s`, `${r.rate} V`, r.formula_samples, r.samples, `${r.last_sample_ms} ms`])));
    }
    return el('p');
  });
}

// The help panel's pin part: the summary, a table of the pins, the
// details of each (an id a pin's help button goes to), and the sections.
export function buildPinHelp(container, reference) {
  container.textContent = '';
  container.append(...blocks(reference, reference.intro), ...blocks(reference, reference.summary));
  container.append(table(['pin', 'what it does', 'range', 'default'],
    reference.pins.map((p) => [p.name, p.does, p.range, p.default])));
  for (const d of reference.details) {
    container.append(el('h3', { id: `help-${d.id}`, tabIndex: -1, textContent: d.title }), ...blocks(reference, d.text));
  }
  for (const s of reference.sections) {
    container.append(el('h3', { textContent: s.title }), ...blocks(reference, s.text));
  }
}

// The help dialog opened at one of its parts (the keys, or a pin's details).
export function openHelp(targetId) {
  const dialog = $('help');
  if (!dialog.open) dialog.showModal();
  const target = $(targetId) || $('help-keys');
  target.focus({ preventScroll: true });
  target.scrollIntoView({ block: 'start' });
}

// The help: the keys, and every pin from the pin reference. ? opens the
// keys, unless it is being typed.
export function wireHelp(reference) {
  buildPinHelp($('help-pins'), reference);
  $('help-open').addEventListener('click', () => openHelp('help-keys'));
  $('help-close').addEventListener('click', () => $('help').close());
  document.addEventListener('keydown', (e) => {
    const text = e.target instanceof HTMLInputElement && !['range', 'button', 'checkbox', 'file'].includes(e.target.type);
    if (e.key === '?' && !text && !e.ctrlKey && !e.metaKey && !e.altKey) { e.preventDefault(); openHelp('help-keys'); }
  });
}

// The page: the engine, the settings, the plot, the controls and the audio
// wired together; window.designer, the one global, for scripts and tests.
// The build embeds the engine, the worklet's code and the examples as
// EMBEDDED (scripts/build-designer.mjs).
import { Engine } from './engine.js';
import {
  defaultSettings, settingsFromResolved, toScenario, gatePin, cloneSettings, scenarioToHash, scenarioFromHash,
  sortedEvents, nonFiniteNumber, snapFromHash, snapSeconds, validBpm, SNAP_GRIDS, BPM_MAX,
} from './settings.js';
import { Plot, formatMs, columnRange } from './plot.js';
import { SvgContext } from './svg.js';
import { patchSheet, showPatchSheet } from './sheet.js';
import { Audio, renderLive } from './audio.js';
import { buildPinControls } from './controls.js';
import { buildPinHelp, detailsId } from './help.js';
import { PRESETS, drawThumbnail } from './presets.js';

const $ = (id) => document.getElementById(id);
const PULSE_SECONDS = 0.5;
// The page draws, keeps and undoes every event it holds, which pxhost
// render does not: 10 000 events show in about half a second, 100 000 would
// take seconds and a million most of a minute and over a gigabyte. Larger
// scenarios are refused with this limit named.
const PAGE_EVENT_LIMIT = 10000;
// Chromium opens addresses of up to 2 MB; longer settings are not put in
// the address (the status line says so).
const LINK_LIMIT = 2 * 1024 * 1024;

// Why the page will not take a scenario (an object, or its JSON text),
// in the reader's form ("source: /pointer: what is wrong"), or null.
function scenarioProblem(scenario, source) {
  let value = scenario;
  if (typeof scenario === 'string') {
    // Text the page cannot parse goes to the reader, which says why.
    try { value = JSON.parse(scenario); } catch { return null; }
  } else {
    // JSON.stringify would make these null, and the reader then says "not null".
    const bad = nonFiniteNumber(scenario);
    if (bad) {
      const text = Number.isNaN(bad.value) ? 'nan' : bad.value > 0 ? 'inf' : '-inf';
      return `${source}: ${bad.pointer}: ${bad.value} is not a number JSON can hold; give it as the text "${text}"`;
    }
  }
  const events = value && typeof value === 'object' && Array.isArray(value.events) ? value.events.length : 0;
  if (events > PAGE_EVENT_LIMIT)
    return `${source}: /events: ${events} events; the page shows at most ${PAGE_EVENT_LIMIT} (pxhost render reads up to 1000000)`;
  return null;
}

function checkScenario(scenario, source = 'scenario') {
  const problem = scenarioProblem(scenario, source);
  if (problem) throw new Error(problem);
}

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function start() {
  const wasm = decodeBase64(EMBEDDED.wasm);
  const engine = new Engine(await WebAssembly.compile(wasm));
  const info = engine.moduleInfo();
  const gate = gatePin(info);
  const gateOn = engine.sampleFromVolts(10);
  // A page opened from disk has an opaque origin, from which a worklet may
  // not load a blob: URL; a data: URL it may.
  const workletUrl = 'data:text/javascript;base64,' + btoa(unescape(encodeURIComponent(EMBEDDED.worklet)));
  const audio = new Audio(wasm, workletUrl);
  const plot = new Plot($('plot'), engine);
  const stats = { updates: 0, totalMs: 0, maxMs: 0, lastMs: 0 };

  let settings = defaultSettings(info);
  settings.events = [
    { frame: Math.round(0.05 * settings.sampleRate), pin: gate, value: gateOn },
    { frame: Math.round(4 * settings.sampleRate), pin: gate, value: 0 },
  ];
  let current = null; // {samples, stretches, frames, sampleRate, matches}
  // Whether `current` is the render of the settings as they are: not when
  // a change waits for its frame, nor when the last render failed.
  let pending = false, frameRequest = 0, renderFailed = false;
  let keepView = false;
  // A link the page could not open: its message stays in the status line
  // and the address is left as it came, until the first change.
  let linkProblem = null;

  $('module-name').textContent = info.name;
  const status = (text, isError) => {
    $('status').textContent = text;
    $('status').className = isError ? 'error' : '';
  };

  // An error a field caused is said beside it (its "-error" element).
  const fieldError = (id, text) => { $(`${id}-error`).textContent = text || ''; };

  // The help: the keys, and every pin from the pin reference.
  buildPinHelp($('help-pins'), EMBEDDED.reference);
  function openHelp(targetId) {
    const dialog = $('help');
    if (!dialog.open) dialog.showModal();
    const target = $(targetId) || $('help-keys');
    target.focus({ preventScroll: true });
    target.scrollIntoView({ block: 'start' });
  }
  $('help-open').addEventListener('click', () => openHelp('help-keys'));

  // The theme: the system's, or one chosen here (kept for the next visit).
  const THEMES = ['system', 'light', 'dark'];
  const storedTheme = () => { try { return localStorage.getItem('designer-theme'); } catch { return null; } };
  function setTheme(name) {
    if (name === 'light' || name === 'dark') document.documentElement.dataset.theme = name;
    else delete document.documentElement.dataset.theme;
    $('theme').textContent = `Theme: ${name}`;
    $('theme').setAttribute('aria-label', `Theme: ${name}${name === 'system' ? ', as the system\'s' : ''}; press for the next`);
    try { localStorage.setItem('designer-theme', name); } catch { /* a page from disk may have no storage */ }
    if (current) { plot.draw(); drawPresets(); }
  }
  setTheme(THEMES.includes(storedTheme()) ? storedTheme() : 'system');
  window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { if (current) { plot.draw(); drawPresets(); } });
  $('theme').addEventListener('click', () => {
    const now = document.documentElement.dataset.theme || 'system';
    setTheme(THEMES[(THEMES.indexOf(now) + 1) % THEMES.length]);
  });
  $('help-close').addEventListener('click', () => $('help').close());

  const controls = buildPinControls($('pins'), info, engine, () => settings, () => requestUpdate(true), {
    reference: EMBEDDED.reference,
    onHelp: (entry) => openHelp(entry ? detailsId(entry) : 'help-keys'),
  });

  // Rendering: every change asks for one; one runs per animation frame.
  // An update run sooner (a load, or a script reading the picture) takes
  // the frame's place, so that a frame requested before it does not
  // render again what is already shown.
  function requestUpdate(keep) {
    linkProblem = null;
    keepView = keepView || keep;
    if (pending) return;
    pending = true;
    frameRequest = requestAnimationFrame(() => { frameRequest = 0; update(); });
  }
  // The picture brought up to the settings now, for what reads it.
  function fresh() {
    if (pending) update();
  }

  function eventValueText(e) {
    const pin = info.pins[e.pin];
    if (pin.enum) return (pin.choices.find((c) => c.value === e.value) || { label: String(e.value) }).label;
    return `${engine.formatVolts(e.value)} V`;
  }

  const inRender = (e) => e.frame < settings.frames;
  function gateEdges() {
    return sortedEvents(settings.events).filter((e) => e.pin === gate && inRender(e)).map((e) => ({ frame: e.frame, value: e.value, event: e }));
  }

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

  function update() {
    pending = false;
    if (frameRequest) { cancelAnimationFrame(frameRequest); frameRequest = 0; }
    const t0 = performance.now();
    const scenario = toScenario(settings, info, engine);
    try {
      const r = engine.render(scenario, true, 'scenario', true);
      current = {
        samples: keepSamples(r.samples),
        summary: { chunks: r.summary.slice(), chunk: r.chunk, range: r.range },
        stretches: r.stretches.slice(),
        frames: r.frames,
        sampleRate: settings.sampleRate,
        matches: r.matches,
      };
      const notes = engine.takeMessages();
      if (linkProblem) status(linkProblem, true);
      else status(`${r.frames} frames at ${settings.sampleRate} Hz (${formatMs(r.frames / settings.sampleRate)}), blocks of ${settings.blockSize}` +
        (notes.length ? ` · ${notes.join(' · ')}` : ''));
    } catch (e) {
      renderFailed = true;
      status(e.message, true);
      return;
    }
    renderFailed = false;
    current.gates = gateEdges();
    current.points = stagePoints(current);
    showPointNote();
    current.kept = sortedEvents(settings.events).filter((e) => !inRender(e)).map((e) => ({
      frame: e.frame,
      label: `${info.pins[e.pin].name} = ${eventValueText(e)} at ${formatMs(e.frame / settings.sampleRate)}`,
    }));
    current.otherEvents = sortedEvents(settings.events).filter((e) => e.pin !== gate && inRender(e)).map((e) => ({
      frame: e.frame,
      label: `${info.pins[e.pin].name} = ${eventValueText(e)}`,
    }));
    current.gateInitial = gate >= 0 ? settings.values[gate] : 0;
    $('readout').textContent = '';
    $('kept').textContent = current.kept.length
      ? `Kept past the end (greyed at the right; a longer Length brings them back): ${current.kept.map((k) => k.label).join(', ')}` : '';
    plot.setData(current, keepView);
    keepView = false;
    plot.draw();
    showSettings();
    if (!linkProblem) {
      const hash = scenarioToHash(scenario, settings.snap);
      if (hash.length + location.href.length - location.hash.length <= LINK_LIMIT) history.replaceState(null, '', hash);
      else {
        history.replaceState(null, '', location.pathname + location.search);
        status(`These settings are ${(hash.length / 1048576).toFixed(1)} MB as a link, more than the ${LINK_LIMIT / 1048576} MB a browser opens: the address holds none; export the scenario to share them`);
      }
    }
    if (!gesture) commit();
    const ms = performance.now() - t0;
    stats.updates++;
    stats.totalMs += ms;
    stats.lastMs = ms;
    stats.maxMs = Math.max(stats.maxMs, ms);
  }

  // Undo and redo: every change that was rendered is a step, a drag or a
  // slider's movement one step when the pointer lets go. The settings kept
  // include the events past the end.
  const undoStack = [], redoStack = [];
  let committed = null, gesture = false, gestureEnding = false;
  // As text, with the numbers JSON has not (NaN, the infinities, -0).
  const snapshot = (s) => JSON.stringify(s, (k, v) =>
    (typeof v === 'number' && (!Number.isFinite(v) || Object.is(v, -0)) ? `#${Object.is(v, -0) ? '-0' : v}` : v));
  const restore = (text) => JSON.parse(text, (k, v) => (typeof v === 'string' && /^#(NaN|-?Infinity|-0)$/.test(v) ? Number(v.slice(1)) : v));
  function commit() {
    if (committed !== null && snapshot(settings) === committed) return;
    if (committed !== null) {
      undoStack.push(committed);
      redoStack.length = 0;
    }
    committed = snapshot(settings);
    showUndo();
  }
  function showUndo() {
    $('undo').disabled = !undoStack.length;
    $('redo').disabled = !redoStack.length;
  }
  function step(from, to) {
    if (gesture || !from.length) return;
    to.push(committed);
    committed = from.pop();
    settings = restore(committed);
    controls.refresh(settings);
    plot.selected = -1;
    showUndo();
    requestUpdate(true);
  }
  const undo = () => step(undoStack, redoStack);
  const redo = () => step(redoStack, undoStack);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'z' && e.key.toLowerCase() !== 'y') return;
    // The B label and the pitch keep the browser's own undo of their text.
    if (e.target.id === 'b-label' || e.target.id === 'pitch') return;
    e.preventDefault();
    if (e.key.toLowerCase() === 'y' || e.shiftKey) redo();
    else undo();
  });
  // A pointer held on a slider or the plot makes one step of its changes.
  document.addEventListener('pointerdown', (e) => {
    if (e.target.id === 'plot' || (e.target instanceof HTMLInputElement && e.target.type === 'range')) gesture = true;
  }, true);
  const endGesture = () => {
    gestureEnding = false;
    if (!gesture) return;
    gesture = false;
    // A change still waiting for its frame commits when it is rendered.
    if (!pending) commit();
  };
  // After the target's own pointerup (a dragged point is made exact there).
  const endGestureSoon = () => {
    if (gesture) gestureEnding = true;
    setTimeout(endGesture, 0);
  };
  document.addEventListener('pointerup', endGestureSoon, true);
  document.addEventListener('pointercancel', endGestureSoon, true);

  // Fields being typed in are left alone.
  function showSettings() {
    const put = (id, text) => { if (document.activeElement !== $(id)) $(id).value = text; };
    put('sample-rate', String(settings.sampleRate));
    put('block-size', String(settings.blockSize));
    put('length', String(Math.round((settings.frames / settings.sampleRate) * 1e6) / 1e6));
    $('length-frames').textContent = `${settings.frames} frames`;
    put('bpm', String(settings.snap.bpm));
    $('snap-grid').value = settings.snap.grid;
    $('bpm').disabled = settings.snap.grid === '10ms';
  }

  // What the reader says of a loaded scenario (a warning) stays in view.
  function load(scenario, source) {
    checkScenario(scenario, source);
    const r = engine.render(scenario, true, source);
    linkProblem = null;
    const notes = [...r.warnings, ...engine.takeMessages()];
    // The snap grid is the page's, not the scenario's: it stays.
    settings = { ...settingsFromResolved(info, r.resolved), snap: settings.snap };
    controls.refresh(settings);
    plot.selected = -1;
    plot.selectedPoint = 0;
    update();
    if (notes.length) status(notes.join(' · '));
  }

  // The render settings. A new sample rate keeps every time where it is in
  // seconds: the length and the events move to the nearest frame.
  $('sample-rate').addEventListener('change', () => {
    const rate = Number($('sample-rate').value);
    if (!(rate > 0)) return fieldError('sample-rate', 'Give a positive number of Hz.');
    fieldError('sample-rate');
    const scale = rate / settings.sampleRate;
    settings.frames = Math.max(1, Math.round(settings.frames * scale));
    for (const e of settings.events) e.frame = Math.round(e.frame * scale);
    settings.sampleRate = rate;
    requestUpdate(false);
  });
  $('block-size').addEventListener('change', () => {
    const b = Number($('block-size').value);
    if (!Number.isInteger(b) || b < 1) return fieldError('block-size', 'Give a whole number of frames, 1 or more.');
    fieldError('block-size');
    settings.blockSize = b;
    requestUpdate(true);
  });
  $('length').addEventListener('change', () => {
    const seconds = Number($('length').value);
    const frames = Math.round(seconds * settings.sampleRate);
    if (!(frames >= 1)) return fieldError('length', 'Give a positive number of seconds.');
    fieldError('length');
    // Events past the new end are kept, greyed, for a longer length.
    settings.frames = frames;
    requestUpdate(false);
  });

  // The time grid Shift snaps to: 10 ms, or a note value at a tempo. A
  // change is a step to undo, and the address keeps it.
  for (const g of SNAP_GRIDS) {
    const o = document.createElement('option');
    o.value = g.id;
    o.textContent = g.label;
    $('snap-grid').append(o);
  }
  $('snap-grid').addEventListener('change', () => {
    settings.snap = { ...settings.snap, grid: $('snap-grid').value };
    requestUpdate(true);
  });
  $('bpm').addEventListener('change', () => {
    const bpm = Number($('bpm').value);
    if (!validBpm(bpm)) return fieldError('bpm', `Give a tempo in beats per minute, above 0 and up to ${BPM_MAX}.`);
    fieldError('bpm');
    settings.snap = { ...settings.snap, bpm };
    requestUpdate(true);
  });
  // The grid's step in frames (not always whole: a 1/16 triplet at 130
  // BPM), the nearest frame on it, and the line `steps` away from the
  // one nearest `frame`.
  const gridFrames = () => snapSeconds(settings.snap) * settings.sampleRate;
  const onGrid = (frame, steps = 0) => Math.round((Math.round(frame / gridFrames()) + steps) * gridFrames());

  // The plot: wheel zooms around the pointer, a drag pans, the gate lane
  // takes clicks (a new gate pulse) and drags (an edge moved); keys act on
  // the selected edge.
  const canvas = $('plot');
  let drag = null;
  const pointerFrame = (e) => plot.frameAt(e.offsetX);
  // With Shift the wheel zooms the volts instead (some systems turn a
  // shifted wheel into a sideways one).
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    const delta = e.deltaY || e.deltaX;
    if (e.shiftKey) plot.zoomVolts(delta > 0 ? 1.25 : 0.8, e.offsetY < plot.plotBottom ? plot.sampleAt(e.offsetY) : undefined);
    else plot.zoom(delta > 0 ? 1.25 : 0.8, pointerFrame(e));
    plot.draw();
  }, { passive: false });
  canvas.addEventListener('pointerdown', (e) => {
    // Where the press was, before anything can scroll the page.
    const inLane = e.offsetY >= plot.laneTop;
    const edge = inLane ? plot.edgeAt(e.offsetX) : -1;
    const point = inLane ? 0 : plot.pointAt(e.offsetX, e.offsetY);
    canvas.focus({ preventScroll: true });
    canvas.setPointerCapture(e.pointerId);
    if (edge >= 0) { plot.selected = edge; plot.selectedPoint = 0; }
    if (point) { plot.selectedPoint = point; plot.selected = -1; }
    drag = { x: e.offsetX, y: e.offsetY, start: plot.view.start, edge, point, inLane, moved: false };
    // The volts stay where they are under a moving point, even as the
    // render's range changes with it.
    if (point && !plot.yView) { plot.yView = { ...plot.fullY }; drag.heldVolts = true; }
    plot.draw();
  });
  canvas.addEventListener('pointermove', (e) => {
    showReadout(e);
    if (!drag) return;
    if (Math.abs(e.offsetX - drag.x) > 2 || Math.abs(e.offsetY - drag.y) > 2) drag.moved = true;
    if (!drag.moved) return;
    // While Shift is held the grid shows.
    plot.snapStep = e.shiftKey && (drag.point || drag.edge >= 0) ? gridFrames() : 0;
    if (drag.point) {
      drag.want = pointWanted(e, drag.point);
      setPoint(drag.point, drag.want, false);
    } else if (drag.edge >= 0) {
      const frame = Math.round(pointerFrame(e));
      moveEdge(drag.edge, e.shiftKey ? onGrid(frame) : frame);
    }
    else {
      plot.view.start = drag.start - ((e.offsetX - drag.x) / (canvas.clientWidth - 72)) * plot.view.span;
      plot.clampView();
      // Zoomed in on the volts, a drag moves them too.
      if (!drag.inLane) plot.panVolts(e.offsetY - (drag.lastY ?? drag.y));
      drag.lastY = e.offsetY;
      plot.draw();
    }
  });
  canvas.addEventListener('pointerup', (e) => {
    if (drag && !drag.moved && drag.inLane && drag.edge < 0) addPulse(Math.round(pointerFrame(e)));
    // Let go, the Rate is made exact by rendering.
    if (drag && drag.point && drag.want) setPoint(drag.point, drag.want, true);
    if (drag && drag.heldVolts) plot.yView = null;
    if (plot.snapStep) { plot.snapStep = 0; plot.draw(); }
    drag = null;
  });
  canvas.addEventListener('dblclick', () => { plot.fit(); plot.draw(); });
  canvas.addEventListener('keydown', (e) => {
    const point = plot.selectedPoint && current.points.find((q) => q.stage === plot.selectedPoint);
    if (point && ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.key)) {
      // A selected end point: left and right move its time by 1 ms (Shift:
      // to the next line of the snap grid), up and down its Level by 0.1 V
      // (Shift: 0.5 V). As a drag does, the point keeps its time when its
      // Level moves.
      const want = { last: point.end - 1 };
      if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
        const dir = e.key === 'ArrowLeft' ? -1 : 1;
        want.last = e.shiftKey ? onGrid(point.end - 1, dir) : point.end - 1 + dir * Math.round(0.001 * settings.sampleRate);
      } else if (point.stage <= 7) {
        const level = voltsOf(pinIndex(`Level ${point.stage}`)) + (e.key === 'ArrowUp' ? 1 : -1) * (e.shiftKey ? SNAP_VOLTS : 0.1);
        want.level = (Math.round(level * 1000) / 1000) * voltsOf(pinIndex('Overall Level')) / 10;
      }
      setPoint(point.stage, want, true);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && plot.selected >= 0) removePulse(plot.selected);
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      // A gate edge: a frame, or (Shift) to the next line of the snap grid.
      const dir = e.key === 'ArrowLeft' ? -1 : 1;
      if (plot.selected >= 0) {
        const frame = current.gates[plot.selected].frame;
        moveEdge(plot.selected, e.shiftKey ? onGrid(frame, dir) : frame + dir);
      } else { plot.pan(dir * (e.shiftKey ? 10 : 1) * Math.max(1, plot.view.span / 50)); plot.draw(); }
    } else if (e.key === '+' || e.key === '=') { plot.zoom(0.5); plot.draw(); }
    else if (e.key === '-') { plot.zoom(2); plot.draw(); }
    else if (e.key === '0') { plot.fit(); plot.draw(); }
    else if (e.key === 'Escape') { plot.selected = -1; plot.selectedPoint = 0; pointNote = null; plot.pointInfo = null; plot.draw(); }
    else if (e.key === 'Tab' && (current.gates.length || current.points.length)) {
      // Tab steps through the gate edges and then the stages' end points,
      // then on out of the plot.
      const items = [...current.gates.map((g, i) => ({ edge: i })), ...current.points.map((q) => ({ point: q.stage }))];
      const at = items.findIndex((it) => (it.edge !== undefined ? it.edge === plot.selected : it.point === plot.selectedPoint));
      const next = at + (e.shiftKey ? -1 : 1);
      if (at < 0 && e.shiftKey) return;
      plot.selected = -1;
      plot.selectedPoint = 0;
      pointNote = null;
      plot.pointInfo = null;
      $('point-note').textContent = '';
      if (next < 0 || next >= items.length) { plot.draw(); if (next < 0) e.preventDefault(); return; }
      if (items[next].edge !== undefined) plot.selected = items[next].edge;
      else {
        plot.selectedPoint = items[next].point;
        setPoint(plot.selectedPoint, {}, false);
      }
      plot.draw();
    } else return;
    e.preventDefault();
  });

  function moveEdge(i, frame) {
    const edges = current.gates;
    const lo = i > 0 ? edges[i - 1].frame + 1 : 0;
    const hi = i + 1 < edges.length ? edges[i + 1].frame - 1 : settings.frames - 1;
    edges[i].event.frame = Math.min(Math.max(frame, lo), hi);
    requestUpdate(true);
  }

  function gateHighAt(frame) {
    let high = settings.values[gate] > 0;
    for (const g of current.gates) if (g.frame <= frame) high = g.value > 0;
    return high;
  }

  // A click where the gate is low: a pulse from there, half a second long
  // or up to the next gate change.
  function addPulse(frame) {
    if (gate < 0 || frame < 0 || frame >= settings.frames || gateHighAt(frame)) return;
    const next = current.gates.find((g) => g.frame > frame);
    const end = Math.min(frame + Math.round(PULSE_SECONDS * settings.sampleRate), next ? next.frame - 1 : settings.frames - 1);
    settings.events.push({ frame, pin: gate, value: gateOn });
    if (end > frame) settings.events.push({ frame: end, pin: gate, value: 0 });
    plot.selected = -1;
    requestUpdate(true);
  }

  // The selected edge and its partner: a gate on with the off after it.
  function removePulse(i) {
    const edges = current.gates;
    const doomed = [edges[i].event];
    if (edges[i].value > 0 && edges[i + 1] && !(edges[i + 1].value > 0)) doomed.push(edges[i + 1].event);
    else if (!(edges[i].value > 0) && edges[i - 1] && edges[i - 1].value > 0) doomed.push(edges[i - 1].event);
    settings.events = settings.events.filter((e) => !doomed.includes(e));
    plot.selected = -1;
    requestUpdate(true);
  }

  // Each stage's end point, from the first time the render runs it:
  // [{stage, begin, end (the frame after its last), target, start}], samples.
  function stagePoints(c) {
    const st = c.stretches, n = st.length / 6, out = [];
    for (let i = 0; i < n; i++) {
      const stage = st[i * 6 + 1];
      if (stage < 1 || st[i * 6 + 2] === 1 || out.some((p) => p.stage === stage)) continue;
      const end = i + 1 < n ? st[(i + 1) * 6] : c.frames;
      // A stage the render cuts off has no end point to move.
      if (i + 1 >= n) continue;
      out.push({ stage, begin: st[i * 6], end, target: st[i * 6 + 3], start: st[i * 6 + 5] });
    }
    return out;
  }

  // Dragging a stage's end point. Its Level is the point's height: the
  // stage goes to Level x Overall Level / 10 V. Its Rate comes from the
  // point's time by the module's time rule,
  //   time = Rate Scale x (1 - Rate / 10 V) x (distance / 10 V),
  // for the panel's Rates, -10 to 10 V; and since the module steps in
  // 32-bit floats the real stage is a few samples off that, so when the
  // point is let go the Rate is corrected by rendering until the rendered
  // stage ends on the frame asked for (or the nearest it can).
  const pinIndex = (name) => info.pins.findIndex((p) => p.name === name);
  const RATE_MIN = -10, RATE_MAX = 10;
  const SNAP_VOLTS = 0.5;
  function voltsOf(index) { return engine.voltsFromSample(settings.values[index]); }
  function rateScaleSeconds() {
    const v = voltsOf(pinIndex('Rate Scale (Secs)'));
    return v >= 0.5 ? v : 0.5;
  }
  // The stage's samples for a Rate, by the rule; and the Rate for samples.
  const ruleSamples = (rate, distance) => rateScaleSeconds() * (1 - Math.min(rate, RATE_MAX) / 10) * (distance / 10) * settings.sampleRate;
  const ruleRate = (samples, distance) => 10 * (1 - (10 * samples) / (settings.sampleRate * rateScaleSeconds() * distance));

  function setPoint(stage, want, refine) {
    const p = current.points.find((q) => q.stage === stage);
    if (!p) return;
    let limit = '';
    const overall = voltsOf(pinIndex('Overall Level'));
    let targetVolts = engine.voltsFromSample(p.target);
    if (want.level !== undefined && stage <= 7) {
      const level = overall !== 0 && Number.isFinite(overall) ? (want.level * 10) / overall : want.level;
      settings.values[pinIndex(`Level ${stage}`)] = engine.sampleFromVolts(level);
      targetVolts = engine.voltsFromSample(engine.sampleFromVolts((level * overall) / 10));
    }
    const rateIndex = pinIndex(`Rate ${stage}`);
    const distance = Math.abs(targetVolts - engine.voltsFromSample(p.start));
    if (want.last !== undefined) {
      let samples = want.last - p.begin + 1;
      if (!(distance > 0)) {
        limit = `the stage starts at its level: it passes in one sample, whatever Rate ${stage} is`;
      } else {
        const longest = ruleSamples(RATE_MIN, distance);
        if (samples <= 1) { samples = 1; limit = `Rate ${stage} at ${RATE_MAX} V, a jump, is the fastest: one sample`; }
        if (samples > longest) {
          samples = longest;
          limit = `the slowest Rate on the panel, ${RATE_MIN} V, takes ${formatMs(longest / settings.sampleRate)} for ${engine.formatVolts(engine.sampleFromVolts(distance))} V`;
        }
        const rate = Math.min(Math.max(ruleRate(samples, distance), RATE_MIN), RATE_MAX);
        settings.values[rateIndex] = engine.sampleFromVolts(rate);
        if (refine) refineRate(stage, rateIndex, Math.round(samples), p.begin);
      }
    }
    pointNote = { stage, limit };
    controls.refresh(settings);
    requestUpdate(true);
  }

  // Beside the point being moved: its Level, where it ends in the render
  // and the Rate, and a limit it is held at.
  let pointNote = null;
  function showPointNote() {
    const none = () => { plot.pointInfo = null; $('point-note').textContent = ''; };
    if (!pointNote || plot.selectedPoint !== pointNote.stage) return none();
    const stage = pointNote.stage;
    const p = current.points.find((q) => q.stage === stage);
    if (!p) return none();
    const lines = [stage <= 7 ? `Level ${stage}: ${engine.formatVolts(settings.values[pinIndex(`Level ${stage}`)])} V` : 'to 0 V',
      `ends at ${formatMs((p.end - 1) / settings.sampleRate)}, ${p.end - p.begin} fr long`,
      `Rate ${stage}: ${engine.formatVolts(settings.values[pinIndex(`Rate ${stage}`)])} V`];
    if (pointNote.limit) lines.push(pointNote.limit);
    plot.pointInfo = { stage, lines, limit: !!pointNote.limit };
    $('point-note').textContent = `Stage ${stage}: ${lines.join(' · ')}`;
  }

  // The stage's samples as the current settings render it with Rate
  // `rate` (a sample value): the render is cut a little past the samples
  // wanted, and a stage that has not ended by then counts as endless.
  function stageSamples(stage, rateIndex, rate, begin, samples) {
    const was = settings.values[rateIndex];
    settings.values[rateIndex] = rate;
    const scenario = toScenario(settings, info, engine);
    settings.values[rateIndex] = was;
    scenario.frames = Math.min(settings.frames, begin + Math.ceil(samples * 1.25) + 256);
    scenario.events = scenario.events.filter((e) => e.at < scenario.frames);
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
  function refineRate(stage, rateIndex, samples, begin) {
    const sampleOf = (volts) => engine.sampleFromVolts(Math.min(Math.max(volts, RATE_MIN), RATE_MAX));
    const n = (rate) => stageSamples(stage, rateIndex, rate, begin, samples);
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
  function pointWanted(e, stage) {
    let last = Math.round(plot.frameAt(e.offsetX));
    let level = engine.voltsFromSample(plot.sampleAt(e.offsetY));
    if (e.shiftKey) {
      last = onGrid(last);
      const overall = voltsOf(pinIndex('Overall Level'));
      const k = overall ? overall / 10 : 1;
      level = Math.round(level / k / SNAP_VOLTS) * SNAP_VOLTS * k;
    } else {
      // A Level to dial in: whole millivolts.
      const overall = voltsOf(pinIndex('Overall Level'));
      const k = overall ? overall / 10 : 1;
      level = (Math.round((level / k) * 1000) / 1000) * k;
    }
    return { last, level: stage <= 7 ? level : undefined };
  }

  function stageAt(frame) {
    const st = current.stretches;
    let found = -1;
    for (let i = 0; i < st.length / 6 && st[i * 6] <= frame; i++) found = i;
    return found;
  }

  function showReadout(e) {
    if (!current) return;
    const frame = Math.floor(pointerFrame(e));
    if (frame < 0 || frame >= current.frames) return;
    const s = stageAt(frame);
    const stage = s >= 0 ? current.stretches[s * 6 + 1] : 0;
    const holding = s >= 0 && current.stretches[s * 6 + 2] === 1;
    // The hold has one name, as pxhost's SVG plot gives it: the sustain.
    $('readout').textContent = `frame ${frame} · ${formatMs(frame / current.sampleRate)} · ` +
      `${engine.formatVolts(current.samples[frame])} V · ` + (!stage ? 'at rest' : holding ? `sustain at ${stage}` : `stage ${stage}`);
  }

  // A/B: the current render kept and drawn under the next ones.
  $('keep-b').addEventListener('click', () => {
    if (!current) return;
    plot.setB({ samples: current.samples.slice(), summary: current.summary, label: $('b-label').value || 'kept' });
    $('clear-b').disabled = false;
    requestUpdate(true);
  });
  $('clear-b').addEventListener('click', () => {
    plot.setB(null);
    $('clear-b').disabled = true;
    requestUpdate(true);
  });
  $('fit').addEventListener('click', () => { plot.fit(); plot.draw(); });
  $('zoom-in').addEventListener('click', () => { plot.zoom(0.5); plot.draw(); });
  $('zoom-out').addEventListener('click', () => { plot.zoom(2); plot.draw(); });
  $('zoom-volts-in').addEventListener('click', () => { plot.zoomVolts(0.5); plot.draw(); });
  $('zoom-volts-out').addEventListener('click', () => { plot.zoomVolts(2); plot.draw(); });

  // Files: the scenario JSON pxhost reads; WAV and CSV written by
  // pxhost's own code in the engine, from a render of the settings.
  const download = (name, type, data) => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([data], { type }));
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  };
  $('export').addEventListener('click', () =>
    download('envelope.json', 'application/json', JSON.stringify(toScenario(settings, info, engine), null, 2) + '\n'));
  $('import').addEventListener('change', async () => {
    const file = $('import').files[0];
    if (!file) return;
    // The reader's own messages name the file, as pxhost's do.
    try {
      load(await file.text(), file.name);
      fieldError('import');
    } catch (e) {
      fieldError('import', e.message.startsWith(`${file.name}: `) ? e.message : `${file.name}: ${e.message}`);
    }
    $('import').value = '';
  });
  $('wav').addEventListener('click', () => {
    if (!current) return;
    // As pxhost says of one: a WAV holds a whole number of Hz.
    if (!Number.isInteger(current.sampleRate))
      return fieldError('wav', `A WAV file needs a whole sample rate, not ${current.sampleRate} Hz: set Sample rate to a whole number`);
    fieldError('wav');
    try {
      engine.render(toScenario(settings, info, engine), false);
      download('envelope.wav', 'audio/wav', engine.wav());
    } catch (e) {
      fieldError('wav', e.message);
    }
  });
  $('csv').addEventListener('click', () => {
    engine.render(toScenario(settings, info, engine), false);
    download('envelope.csv', 'text/csv', engine.csv());
  });
  // The picture as it is on the page (its view, zoom and theme): SVG
  // drawn by the plot's own code, PNG at the screen's resolution.
  const plotSvg = () => {
    fresh();
    const svg = new SvgContext(plot.width, plot.height);
    plot.paint(svg, plot.width, plot.height);
    return svg.toString();
  };
  $('svg').addEventListener('click', () => { if (current) download('envelope.svg', 'image/svg+xml', plotSvg()); });
  $('png').addEventListener('click', () => {
    fresh();
    if (!current) return;
    plot.draw();
    $('plot').toBlob((blob) => download('envelope.png', 'image/png', blob), 'image/png');
  });
  // The patch sheet: the settings to dial into the host, to copy or print.
  const sheetNow = () => patchSheet(info, settings, engine, EMBEDDED.reference.module.file);
  $('sheet-open').addEventListener('click', () => {
    showPatchSheet($('sheet-body'), sheetNow());
    $('sheet-note').textContent = '';
    $('sheet').showModal();
  });
  $('sheet-close').addEventListener('click', () => $('sheet').close());
  $('sheet-print').addEventListener('click', () => window.print());
  $('sheet-copy').addEventListener('click', async () => {
    const text = sheetNow().text;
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
  for (const name of Object.keys(EMBEDDED.examples)) {
    const o = document.createElement('option');
    o.value = name;
    o.textContent = name.replace(/\.json$/, '').replace(/_/g, ' ');
    $('examples').append(o);
  }
  $('examples').addEventListener('change', () => {
    const name = $('examples').value;
    if (!name) return;
    try { load(EMBEDDED.examples[name], name); } catch (e) { fieldError('import', e.message); }
  });

  // The presets: each loads as an import does (one undo step); its
  // thumbnail is the page's render of it, redrawn with the theme.
  const presetCanvases = [];
  function drawPresets() {
    for (const { canvas, samples } of presetCanvases) drawThumbnail(canvas, samples, canvas.parentElement.clientWidth - 8 || 100, 40);
  }
  for (const preset of PRESETS) {
    const b = document.createElement('button');
    b.className = 'preset';
    b.dataset.preset = preset.name;
    b.title = preset.about;
    b.setAttribute('aria-label', `Preset ${preset.name}: ${preset.about}`);
    const canvas = document.createElement('canvas');
    canvas.setAttribute('aria-hidden', 'true');
    const name = document.createElement('span');
    name.textContent = preset.name;
    b.append(canvas, name);
    b.addEventListener('click', () => {
      try { load(preset.scenario, preset.name); fieldError('import'); } catch (e) { fieldError('import', e.message); }
    });
    $('presets').append(b);
    presetCanvases.push({ canvas, samples: engine.render(preset.scenario, false).samples.slice() });
  }
  drawPresets();

  // Sound: the render on a voice, and the live gate.
  const voice = () => $('voice').value;
  const pitch = () => Number($('pitch').value) || 220;
  $('play').addEventListener('click', () => {
    if (current) audio.play(current.samples.slice(), current.sampleRate, voice(), pitch()).catch((e) => fieldError('play', e.message));
  });
  $('stop').addEventListener('click', () => { audio.stop(); audio.liveStop(); });
  let liveScenario = '';
  let held = false;
  async function gateDown() {
    if (held) return;
    held = true;
    $('hold').classList.add('held');
    const scenario = { ...toScenario(settings, info, engine), events: [] };
    const key = JSON.stringify(scenario) + voice() + pitch();
    try {
      if (!audio.live || key !== liveScenario) {
        await audio.liveStart(scenario, settings.blockSize, voice(), pitch());
        liveScenario = key;
      }
      if (held) audio.liveGate(gateOn);
    } catch (e) {
      fieldError('play', `Live play: ${e.message}`);
    }
  }
  function gateUp() {
    if (!held) return;
    held = false;
    $('hold').classList.remove('held');
    audio.liveGate(0);
  }
  $('hold').addEventListener('pointerdown', gateDown);
  $('hold').addEventListener('pointerup', gateUp);
  $('hold').addEventListener('pointerleave', gateUp);
  // The space bar gates unless it types or presses another button; on the
  // hold button it gates too (and Enter as well).
  const typing = (t) => t instanceof HTMLInputElement || t instanceof HTMLSelectElement ||
    (t instanceof HTMLButtonElement && t.id !== 'hold');
  $('hold').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat) { e.preventDefault(); gateDown(); }
  });
  $('hold').addEventListener('keyup', (e) => { if (e.key === 'Enter') gateUp(); });
  document.addEventListener('keydown', (e) => {
    if (e.code === 'Space' && !e.repeat && !typing(e.target)) { e.preventDefault(); gateDown(); }
  });
  document.addEventListener('keyup', (e) => { if (e.code === 'Space' && !typing(e.target)) gateUp(); });
  // ? opens the keys, unless it is being typed.
  document.addEventListener('keydown', (e) => {
    const text = e.target instanceof HTMLInputElement && !['range', 'button', 'checkbox', 'file'].includes(e.target.type);
    if (e.key === '?' && !text && !e.ctrlKey && !e.metaKey && !e.altKey) { e.preventDefault(); openHelp('help-keys'); }
  });
  window.addEventListener('resize', () => { plot.draw(); drawPresets(); });

  // The scripting interface (see the README).
  window.designer = Object.freeze({
    load(scenario) { load(scenario); },
    // The gallery's presets: [{name, about, scenario}].
    presets() { return JSON.parse(JSON.stringify(PRESETS)); },
    // The patch sheet as text.
    patchSheet() { return sheetNow().text; },
    // The picture as the SVG file's text.
    svg() { return plotSvg(); },
    scenario() { return toScenario(settings, info, engine); },
    render(scenario) {
      checkScenario(scenario);
      return engine.render(scenario, false).samples.slice();
    },
    // The stages of the settings' render, as drawn: [{stage, holding,
    // begin, frames, target}], times in frames, the target as a sample
    // value; none while the settings do not render.
    stages() {
      fresh();
      const st = current && !renderFailed ? current.stretches : [];
      const out = [];
      for (let i = 0; i < st.length / 6; i++) {
        const end = i + 1 < st.length / 6 ? st[(i + 1) * 6] : current.frames;
        out.push({ stage: st[i * 6 + 1], holding: st[i * 6 + 2] === 1, begin: st[i * 6], frames: end - st[i * 6], target: st[i * 6 + 3] });
      }
      return out;
    },
    // The live path (the AudioWorklet) rendered offline for the scenario:
    // its Gate In events are sent to the worklet as played gate changes.
    async renderLive(scenario) {
      checkScenario(scenario);
      const r = engine.render(scenario);
      const s = settingsFromResolved(info, r.resolved);
      const gates = s.events.filter((e) => e.pin === gate).map((e) => ({ frame: e.frame, value: e.value }));
      const rest = cloneSettings(s);
      rest.events = rest.events.filter((e) => e.pin !== gate);
      return renderLive(wasm, workletUrl, toScenario(rest, info, engine), s.blockSize, s.sampleRate, s.frames, gates);
    },
    // Where a frame and a value in volts are drawn on the plot, in CSS
    // pixels from its top left corner: {x, y}.
    plotPosition(frame, volts) { fresh(); return { x: plot.xOf(frame), y: plot.yOf(engine.sampleFromVolts(volts)) }; },
    // Resolves once the page has settled: no change waits for its frame
    // and no gesture's end for its undo step, so that the picture, the
    // address and the undo steps are those of the settings.
    settled() {
      return new Promise((resolve) => {
        const check = () => {
          // A hidden page gets no frames: its change is rendered now.
          if (pending && document.hidden) update();
          // Asked after the update's own frame, so it runs after it.
          if (pending) requestAnimationFrame(check);
          else if (gestureEnding) setTimeout(check, 0);
          else resolve();
        };
        check();
      });
    },
    // Time per change (render and redraw), in milliseconds.
    timing() { return { ...stats, meanMs: stats.updates ? stats.totalMs / stats.updates : 0 }; },
    // The least and the greatest sample of the picture's frames `from` to
    // `to - 1` as the plot finds them for a column (NaN passed over), and
    // the range it spreads over its height: {lo, hi, range}.
    drawnRange(from, to) {
      fresh();
      if (!current || renderFailed) return null;
      return { ...columnRange(current.samples, current.summary, from, to), range: current.summary.range.slice() };
    },
  });

  // A link that cannot be read or opened says so, and stays as it is.
  controls.refresh(settings);
  settings.snap = snapFromHash(location.hash);
  let fromUrl = null;
  try {
    fromUrl = scenarioFromHash(location.hash);
    if (fromUrl) load(fromUrl, 'link');
    else update();
  } catch (e) {
    linkProblem = `This link's settings could not be opened (the defaults are shown, the address is kept as it came): ${e.message}`;
    update();
  }
  document.body.dataset.ready = 'true';
}

start().catch((e) => {
  document.getElementById('status').textContent = `The designer could not start: ${e.message}`;
  document.getElementById('status').className = 'error';
  console.error(e);
});

// The page: the engine, the state, the plot, the panel, the files and the
// audio wired together; window.designer, the one global, for scripts and
// tests. The build embeds the engine, the worklet's code and the examples
// as EMBEDDED (designer/build-page.mjs).
import { Engine } from './engine.js';
import { Renderer } from './renderer.js';
import { defaultSettings, settingsFromResolved, toScenario, gatePin, cloneSettings, scenarioFromHash, snapFromHash } from './settings.js';
import { Plot, columnRange } from './plot.js';
import { patchSheet, wireSheetDialog } from './sheet.js';
import { Audio, renderLive } from './audio.js';
import { wireHelp, openHelp } from './help.js';
import { PRESETS, ENV2_PRESETS } from './presets.js';
import { $, showStatus } from './dom.js';
import { checkScenario } from './intake.js';
import { stageList } from './picture.js';
import { DesignerState } from './state.js';
import { buildPanel, showRenderSettings } from './panel.js';
import { StageEditor } from './points.js';
import { CurveEditor } from './curves.js';
import { LoopEditor } from './loops.js';
import { PlotInput, wirePlotButtons } from './plot-input.js';
import { keepInAddress } from './address.js';
import { wireFiles, plotSvg } from './export.js';
import { wireTheme } from './theme.js';
import { buildPresets, buildExamples } from './gallery.js';
import { wireListening } from './listen.js';
import { wireTips } from './tips.js';
import { buildStageTimes, stageTimeText } from './stage-times.js';
import { patchOf, velocityVolts, FULL_LEVEL_VOLTS } from './patch.js';
import { MODULES, chosenModule, addressWithModule } from './modules.js';

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// The settings a page opens with: the module's defaults, and a gate held
// from 50 ms to 4 s.
function firstSettings(info, gate, gateOn) {
  const settings = defaultSettings(info);
  settings.events = [
    { frame: Math.round(0.05 * settings.sampleRate), pin: gate, value: gateOn },
    { frame: Math.round(4 * settings.sampleRate), pin: gate, value: 0 },
  ];
  return settings;
}

async function start() {
  const wasm = decodeBase64(EMBEDDED.wasm);
  const module = await WebAssembly.compile(wasm);
  const chosen = chosenModule(location.search);
  const reference = EMBEDDED.references[chosen.key];
  const engine = new Engine(module, chosen.index);
  const renderer = new Renderer(module, EMBEDDED.renderWorker, chosen.index);
  const info = engine.moduleInfo();
  const gate = gatePin(info);
  // A page opened from disk has an opaque origin, from which a worklet may
  // not load a blob: URL; a data: URL it may.
  const workletUrl = 'data:text/javascript;base64,' + btoa(unescape(encodeURIComponent(EMBEDDED.worklet)));
  const audio = new Audio(wasm, workletUrl, chosen.index);
  const plot = new Plot($('plot'), engine);
  // The hooks run only once the first render is asked for, below, when
  // everything they name is built.
  const state = new DesignerState(engine, renderer, info, gate, firstSettings(info, gate, engine.sampleFromVolts(10)), {
    shown: (picture, scenario, keepView) => {
      points.showNote();
      showStageTimes(picture);
      $('readout').textContent = '';
      $('kept').textContent = picture.kept.length
        ? `Kept past the end (greyed at the right; a longer Length brings them back): ${picture.kept.map((k) => k.label).join(', ')}` : '';
      if (picture.kept.length) $('kept').dataset.tip = $('kept').textContent;
      else delete $('kept').dataset.tip;
      plot.preview = null;
      plot.setData(picture, keepView);
      plot.draw();
      showRenderSettings(state.settings);
      // In a task of its own: a long scenario's address takes some milliseconds.
      if (!state.linkProblem) keepInAddressSoon(renderer, scenario, state.settings.snap);
    },
    // What is ready of a long render, drawn over the last picture.
    partial: (preview) => { plot.preview = preview; plot.draw(); },
    restored: () => { controls.refresh(state.settings); plot.selected = -1; },
    loaded: () => { controls.refresh(state.settings); plot.selected = -1; plot.selectedPoint = 0; },
  });

  state.module = chosen;
  $('module-name').textContent = info.name;
  wireModuleChooser(chosen);
  wireHelp(reference);
  wireTheme(() => { if (state.current) { plot.draw(); drawPresets(); } });
  const controls = buildPanel(state, reference, openHelp);
  state.watchInput();
  const points = new StageEditor(state, plot, controls);
  const showStageTimes = buildStageTimes(state, points);
  plot.timeText = (frames, rate) => stageTimeText(frames, rate, state.settings.snap.bpm);
  $('engineer').addEventListener('change', () => {
    plot.engineer = $('engineer').checked;
    if (state.current) { points.showNote(); plot.draw(); }
  });
  const curves = new CurveEditor(state, plot, controls);
  plot.curveHandles = () => curves.handles();
  new LoopEditor(state, plot, controls);
  new PlotInput(state, plot, points, curves);
  wirePlotButtons(state, plot);
  wireFiles(state, plot);
  const sheetNow = () => { state.fresh(); return patchSheet(info, state.settings, engine, reference.module.file, state.current, plot.timeText); };
  wireSheetDialog(sheetNow);
  buildExamples(state, EMBEDDED.examples);
  const drawPresets = buildPresets(state, presetsOf(chosen));
  const player = wireListening(state, audio, plot);
  state.player = player;
  // settled() waits for the address too.
  state.busy = () => addressLater !== null || addressMaking;
  window.addEventListener('resize', () => { plot.draw(); drawPresets(); });
  wireTips();

  window.designer = designerApi({ state, plot, sheetNow, wasm, workletUrl, player, chosen, curves });
  openFromAddress(state, controls);
  // Ready once the first picture is drawn.
  await state.settled();
  document.body.dataset.ready = 'true';
}

// The newest settings into the address, once the picture is drawn: in a
// task of its own, its text made by the render worker (one at a time, the
// newest last) when the scenario is long.
let addressLater = null, addressMaking = false;
const LONG_ADDRESS_EVENTS = 1000;
function keepInAddressSoon(renderer, scenario, snap) {
  const first = !addressLater;
  addressLater = { scenario, snap };
  if (first && !addressMaking) setTimeout(() => makeAddress(renderer), 30);
}
function makeAddress(renderer) {
  const a = addressLater;
  if (!a) return;
  if (a.scenario.events.length < LONG_ADDRESS_EVENTS) {
    addressLater = null;
    keepInAddress(a.scenario, a.snap);
    return;
  }
  addressMaking = true;
  renderer.file('hash', a.scenario, '', 0, '', a.snap).then((bytes) => {
    addressMaking = false;
    if (addressLater === a) addressLater = null;
    keepInAddress(a.scenario, a.snap, new TextDecoder().decode(bytes));
    if (addressLater) setTimeout(() => makeAddress(renderer), 0);
  }, () => { addressMaking = false; if (addressLater === a) addressLater = null; });
}

// A link that cannot be read or opened says so, and stays as it is.
function openFromAddress(state, controls) {
  controls.refresh(state.settings);
  state.settings.snap = snapFromHash(location.hash);
  try {
    const fromUrl = scenarioFromHash(location.hash);
    if (fromUrl) state.load(fromUrl, 'link');
    else state.update();
  } catch (e) {
    state.linkProblem = `This link's settings could not be opened (the defaults are shown, the address is kept as it came): ${e.message}`;
    state.update();
  }
}

// The gallery of an envelope: the second plays every shape of the first
// the same, and has its own besides.
const presetsOf = (chosen) => (chosen.key === 'env2' ? [...ENV2_PRESETS, ...PRESETS] : PRESETS);

// The module chooser: the other envelope opens the page again with it,
// the settings kept (the second envelope has every pin of the first).
function wireModuleChooser(chosen) {
  const select = $('module');
  for (const m of MODULES) {
    const o = document.createElement('option');
    o.value = m.key;
    o.textContent = m.label;
    select.append(o);
  }
  select.value = chosen.key;
  select.addEventListener('change', () => { location.href = addressWithModule(select.value); });
}

// The scripting interface (docs/designer.md).
function designerApi({ state, plot, sheetNow, wasm, workletUrl, player, chosen, curves }) {
  const { engine, info, gate } = state;
  return Object.freeze({
    // Shown at once, as the page drew a load before its renders moved to the worker.
    load(scenario) { state.load(scenario); state.fresh(); },
    // The gallery's presets: [{name, about, scenario}].
    presets() { return JSON.parse(JSON.stringify(presetsOf(chosen))); },
    // The patch sheet as text.
    patchSheet() { return sheetNow().text; },
    // The picture as the SVG file's text.
    svg() { return plotSvg(state, plot); },
    scenario() { return toScenario(state.settings, info, engine); },
    render(scenario) {
      checkScenario(scenario);
      return engine.render(scenario, false).samples.slice();
    },
    // The stages of the settings' render, as drawn; none while the
    // settings do not render.
    stages() {
      state.fresh();
      return state.current && !state.renderFailed ? stageList(state.current) : [];
    },
    // The live path (the AudioWorklet) rendered offline for the scenario:
    // its Gate In events are sent to the worklet as played gate changes.
    // With `sound`, the VCA's Audio Out of the sound's patch (the voice
    // and pitch chosen) instead of Env Out. With `velocity` (1 to 127), a
    // note's, as a key or MIDI plays it (the VCA's Level, or the envelope's
    // Velocity In where it has one).
    async renderLive(scenario, sound = false, velocity = undefined) {
      checkScenario(scenario);
      const r = engine.resolve(scenario);
      const s = settingsFromResolved(info, r.resolved);
      const gates = s.events.filter((e) => e.pin === gate).map((e) => ({ frame: e.frame, value: e.value }));
      const rest = cloneSettings(s);
      rest.events = rest.events.filter((e) => e.pin !== gate);
      return renderLive(wasm, workletUrl, toScenario(rest, info, engine), s.blockSize, s.sampleRate, s.frames, gates,
        player.toneOfRender(), engine.sampleFromVolts(FULL_LEVEL_VOLTS), sound ? 0 : 1, chosen.index,
        velocity === undefined ? undefined : engine.sampleFromVolts(velocityVolts(velocity)));
    },
    // The sound of a scenario as the page renders its patch: the VCA's Audio Out.
    renderSound(scenario) {
      checkScenario(scenario);
      return engine.sound(scenario, player.toneOfRender(), engine.sampleFromVolts(FULL_LEVEL_VOLTS)).slice();
    },
    // The patch the page plays and downloads: the settings' envelope into the VCA.
    patch() { return patchOf(toScenario(state.settings, info, engine), player.toneOfRender(), FULL_LEVEL_VOLTS, chosen.file); },
    // The envelope open: {key ("env1", "env2"), file, id, name}.
    module() { return { key: chosen.key, file: chosen.file, id: info.id, name: info.name }; },
    // The loops the picture's model marked: [{begin, end, from, to}].
    loops() {
      state.fresh();
      const l = state.current && !state.renderFailed ? state.current.loops : null;
      const out = [];
      for (let i = 0; l && i < l.length / 4; i++) out.push({ begin: l[i * 4], end: l[i * 4 + 1], from: l[i * 4 + 2], to: l[i * 4 + 3] });
      return out;
    },
    // {playing, gate, frame, stage}: what sounds now (docs/designer.md).
    live() { return player.live(); },
    // A note on and off, as a key or MIDI plays them (velocity 1 to 127).
    pressKey(note, velocity = 127) { return player.pressKey(note, velocity); },
    releaseKey(note) { player.releaseKey(note); },
    // Where a frame and a value in volts are drawn on the plot, in CSS
    // pixels from its top left corner: {x, y}.
    plotPosition(frame, volts) { state.fresh(); return { x: plot.xOf(frame), y: plot.yOf(engine.sampleFromVolts(volts)) }; },
    // The stage labels as drawn: [{stage, x0, x1, y0, y1}], in the same pixels.
    stageLabels() { state.fresh(); plot.draw(); return plot.badges.map((b) => ({ ...b })); },
    // The curves' handles as drawn: [{stage, x, y}], in the same pixels.
    curveHandles() {
      state.fresh();
      return curves.handles().map((h) => ({ stage: h.stage, x: plot.xOf(h.frame + 0.5), y: plot.yOf(h.sample) }));
    },
    // The stages' end points as drawn: [{stage, ghost, frame (its last),
    // x, y}], in the same pixels; a ghost is where a stage the gate cut
    // short would have ended.
    endPoints() {
      state.fresh();
      if (!state.current || state.renderFailed) return [];
      return state.current.points.map((q) => ({ stage: q.stage, ghost: q.ghost, frame: q.end - 1, ...plot.pointXY(q) }));
    },
    // The note beside the point being moved, as drawn: {lines, x0, y0,
    // x1, y1, frame} (its box, and the plot's frame it is kept in: {x0,
    // y0, x1, y1}), in the same pixels; null while none is drawn.
    pointNote() {
      state.fresh();
      plot.draw();
      const n = plot.noteDrawn;
      return n && { ...n, lines: n.lines.slice(), frame: { ...n.frame } };
    },
    // Resolves once the page has settled: no change waits for its frame
    // and no gesture's end for its undo step, so that the picture, the
    // address and the undo steps are those of the settings.
    settled() { return state.settled(); },
    // Time per change (render and redraw), in milliseconds.
    timing() { return { ...state.stats, meanMs: state.stats.updates ? state.stats.totalMs / state.stats.updates : 0 }; },
    // The least and the greatest sample of the picture's frames `from` to
    // `to - 1` as the plot finds them for a column (NaN passed over), and
    // the range it spreads over its height: {lo, hi, range}.
    drawnRange(from, to) {
      state.fresh();
      if (!state.current || state.renderFailed) return null;
      return { ...columnRange(state.current.samples, state.current.summary, from, to), range: state.current.summary.range.slice() };
    },
  });
}

start().catch((e) => {
  showStatus(`The designer could not start: ${e.message}`, true);
  console.error(e);
});

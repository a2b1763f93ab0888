// The page's state: the settings, the picture rendered from them, and
// the undo steps. Every change asks for a render; one is asked of the
// render worker per animation frame, and drawn when it comes (a newer
// change drops it). What reads the picture from a script has it rendered
// here at once instead. What shows the render, and what follows settings replaced by
// an undo or a load, are the page's hooks:
//   shown(picture, scenario, keepView)  a render is the picture
//   restored()                          an undo or redo replaced the settings
//   loaded()                            a scenario replaced them
import { toScenario, settingsFromResolved } from './settings.js';
import { formatMs } from './plot.js';
import { $, showStatus } from './dom.js';
import { checkScenario } from './intake.js';
import { pictureOf } from './picture.js';
import { UndoHistory } from './history.js';

// The bounds of a render made on the page's own thread (see quick()):
// 60 s at 96 kHz in blocks of 64 or more, a thousand events, and the last
// render of the settings under 20 ms.
const QUICK_FRAMES = 6000000;
const QUICK_BLOCK = 64;
const QUICK_EVENTS = 1000;
const QUICK_MS = 20;

export class DesignerState {
  constructor(engine, renderer, info, gate, settings, hooks) {
    this.engine = engine;
    this.renderer = renderer;
    // The render asked of the worker and not yet drawn: {id, scenario, t0}.
    this.inFlight = null;
    this.renderId = 0;
    // How long the last render of the settings took, in ms.
    this.renderMs = 0;
    this.info = info;
    this.gate = gate;
    this.gateOn = engine.sampleFromVolts(10);
    this.settings = settings;
    this.hooks = hooks;
    this.current = null; // the picture: see pictureOf
    // Whether `current` is the render of the settings as they are: not when
    // a change waits for its frame, nor when the last render failed.
    this.pending = false;
    this.frameRequest = 0;
    this.renderFailed = false;
    this.keepView = false;
    // A link the page could not open: its message stays in the status line
    // and the address is left as it came, until the first change.
    this.linkProblem = null;
    this.history = new UndoHistory();
    // A pointer held on a slider or the plot makes one step of its changes.
    this.gesture = false;
    this.gestureEnding = false;
    // largestHere / largestInWorker: the most frames of one render made on
    // the page's own thread and in the worker.
    this.stats = { updates: 0, totalMs: 0, maxMs: 0, lastMs: 0, largestHere: 0, largestInWorker: 0 };
  }

  // An update run sooner than its frame (a load, or a script reading the
  // picture) takes the frame's place, so that a frame requested before it
  // does not render again what is already shown.
  requestUpdate(keep) {
    this.linkProblem = null;
    this.keepView = this.keepView || keep;
    if (this.pending) return;
    // The render in the worker is of settings that are no more.
    if (this.inFlight) this.cancelInFlight();
    this.pending = true;
    this.frameRequest = requestAnimationFrame(() => { this.frameRequest = 0; this.update(); });
  }

  // The picture brought up to the settings now, for what reads it: a
  // change waiting for its frame, or its render still in the worker, is
  // rendered here.
  fresh() {
    if (!this.pending && !this.inFlight) return;
    this.pending = false;
    if (this.frameRequest) { cancelAnimationFrame(this.frameRequest); this.frameRequest = 0; }
    this.renderHere(performance.now());
  }

  renderHere(t0) {
    this.cancelInFlight();
    const scenario = toScenario(this.settings, this.info, this.engine);
    let r;
    try {
      r = this.engine.render(scenario, true, 'scenario', true);
    } catch (e) {
      this.failed(e);
      return;
    }
    this.renderMs = performance.now() - t0;
    this.stats.largestHere = Math.max(this.stats.largestHere, r.frames);
    r.messages = this.engine.takeMessages();
    this.show(r, scenario, t0, false);
  }

  // Whether a render of the settings is quick enough to make here, at the
  // change's frame: a few milliseconds, which a drag would feel as the
  // worker's round trip, its copies and a stale render it cannot drop in
  // the middle of its one slice. A long render, blocks of a few frames,
  // many events, or settings whose last render took longer go to the
  // worker, so that the page is never held by one.
  quick() {
    const s = this.settings;
    return s.frames <= QUICK_FRAMES && s.blockSize >= QUICK_BLOCK && s.events.length <= QUICK_EVENTS && this.renderMs <= QUICK_MS;
  }

  cancelInFlight() {
    if (!this.inFlight) return;
    this.inFlight = null;
    this.renderId++;
    this.renderer.drop();
  }

  // The settings' render asked of the worker; drawn when it comes, unless
  // a newer change came first.
  update() {
    this.pending = false;
    if (this.frameRequest) { cancelAnimationFrame(this.frameRequest); this.frameRequest = 0; }
    const t0 = performance.now();
    if (this.quick()) { this.renderHere(t0); return; }
    const scenario = toScenario(this.settings, this.info, this.engine);
    const id = ++this.renderId;
    const job = { id, scenario, t0 };
    this.inFlight = job;
    this.renderer.onProgress = (part, partial, frames) => {
      showStatus(`Rendering… ${Math.floor(part * 100)} % (drawn as it comes, over the last picture)`);
      if (partial && this.hooks.partial) this.hooks.partial({ ...partial, frames });
    };
    this.renderer.render(scenario).then((r) => {
      if (!r || this.inFlight !== job) return;
      this.inFlight = null;
      // How long the render took the worker: what one here would take.
      this.renderMs = r.ms;
      this.stats.largestInWorker = Math.max(this.stats.largestInWorker, r.frames);
      this.show(r, scenario, t0, true);
    }, (e) => {
      if (this.inFlight !== job) return;
      this.inFlight = null;
      this.failed(e);
    });
  }

  failed(e) {
    this.renderFailed = true;
    showStatus(e.message, true);
  }

  // A render (the worker's, or one made here) as the picture.
  show(r, scenario, t0, fromWorker) {
    const s = this.settings;
    const old = this.current;
    this.current = pictureOf(r, s, this.info, this.engine, this.gate, fromWorker);
    this.renderFailed = false;
    const notes = r.messages || [];
    if (this.linkProblem) showStatus(this.linkProblem, true);
    else showStatus(`${r.frames} frames at ${s.sampleRate} Hz (${formatMs(r.frames / s.sampleRate)}), blocks of ${s.blockSize}` +
      (notes.length ? ` · ${notes.join(' · ')}` : ''));
    this.hooks.shown(this.current, scenario, this.keepView);
    this.keepView = false;
    if (old && old.fromWorker && old.samples !== this.current.samples) this.renderer.giveBack(old.samples);
    if (!this.gesture) this.commit();
    const ms = performance.now() - t0;
    this.stats.updates++;
    this.stats.totalMs += ms;
    this.stats.lastMs = ms;
    this.stats.maxMs = Math.max(this.stats.maxMs, ms);
    if (this.afterShown) { const f = this.afterShown; this.afterShown = null; f(); }
  }

  // What the reader says of a loaded scenario stays in view: read here,
  // rendered by the worker.
  load(scenario, source) {
    checkScenario(scenario, source);
    const r = this.engine.resolve(scenario, source);
    this.loaded(r, [...r.warnings, ...this.engine.takeMessages()], source);
  }

  // The same, read in the worker (a file imported may hold many events).
  async loadText(text, source) {
    checkScenario(text, source);
    const r = await this.renderer.resolve(text, source);
    this.loaded(r, [...r.warnings, ...r.messages], source);
  }

  loaded(r, notes, source) {
    this.linkProblem = null;
    // Nothing is known yet of how long these settings take.
    this.renderMs = QUICK_MS;
    // The snap grid is the page's, not the scenario's: it stays.
    this.settings = { ...settingsFromResolved(this.info, r.resolved), snap: this.settings.snap };
    // The files made from it are named after the preset or the file.
    this.sourceName = source && source !== 'scenario' && source !== 'link' ? source.replace(/\.json$/i, '') : '';
    this.hooks.loaded();
    this.update();
    if (notes.length) {
      showStatus(notes.join(' · '));
      this.afterShown = () => showStatus(notes.join(' · '));
    }
  }

  // Resolves once no change waits for its frame and no gesture's end for
  // its undo step.
  settled() {
    return new Promise((resolve) => {
      const check = () => {
        // A hidden page gets no frames: its change is rendered now.
        if (this.pending && document.hidden) this.update();
        // Asked after the update's own frame, so it runs after it.
        if (this.pending) requestAnimationFrame(check);
        else if (this.gestureEnding || this.inFlight || (this.busy && this.busy())) setTimeout(check, 1);
        else resolve();
      };
      check();
    });
  }

  // Every change that was rendered is a step, a drag or a slider's
  // movement one step when the pointer lets go.
  commit() {
    if (this.history.commit(this.settings)) this.showUndo();
  }

  showUndo() {
    $('undo').disabled = !this.history.canUndo;
    $('redo').disabled = !this.history.canRedo;
  }

  undo() { this.step(() => this.history.undo()); }
  redo() { this.step(() => this.history.redo()); }

  step(take) {
    if (this.gesture) return;
    const settings = take();
    if (!settings) return;
    this.settings = settings;
    this.hooks.restored();
    this.showUndo();
    this.requestUpdate(true);
  }

  // The undo buttons and keys, and the pointer held on a slider or the
  // plot as one gesture.
  watchInput() {
    $('undo').addEventListener('click', () => this.undo());
    $('redo').addEventListener('click', () => this.redo());
    document.addEventListener('keydown', (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'z' && e.key.toLowerCase() !== 'y') return;
      // The B label and the pitch keep the browser's own undo of their text.
      if (e.target.id === 'b-label' || e.target.id === 'pitch') return;
      e.preventDefault();
      if (e.key.toLowerCase() === 'y' || e.shiftKey) this.redo();
      else this.undo();
    });
    document.addEventListener('pointerdown', (e) => {
      if (e.target.id === 'plot' || (e.target instanceof HTMLInputElement && e.target.type === 'range')) this.gesture = true;
    }, true);
    const endGesture = () => {
      this.gestureEnding = false;
      if (!this.gesture) return;
      this.gesture = false;
      // A change still waiting for its frame or its render commits when
      // it is shown.
      if (!this.pending && !this.inFlight) this.commit();
    };
    // After the target's own pointerup (a dragged point is made exact there).
    const endGestureSoon = () => {
      if (this.gesture) this.gestureEnding = true;
      setTimeout(endGesture, 0);
    };
    document.addEventListener('pointerup', endGestureSoon, true);
    document.addEventListener('pointercancel', endGestureSoon, true);
  }
}

// The page's state: the settings, the picture rendered from them, and
// the undo steps. Every change asks for a render; one runs per animation
// frame. What shows the render, and what follows settings replaced by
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

export class DesignerState {
  constructor(engine, info, gate, settings, hooks) {
    this.engine = engine;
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
    this.stats = { updates: 0, totalMs: 0, maxMs: 0, lastMs: 0 };
  }

  // An update run sooner than its frame (a load, or a script reading the
  // picture) takes the frame's place, so that a frame requested before it
  // does not render again what is already shown.
  requestUpdate(keep) {
    this.linkProblem = null;
    this.keepView = this.keepView || keep;
    if (this.pending) return;
    this.pending = true;
    this.frameRequest = requestAnimationFrame(() => { this.frameRequest = 0; this.update(); });
  }

  // The picture brought up to the settings now, for what reads it.
  fresh() {
    if (this.pending) this.update();
  }

  update() {
    this.pending = false;
    if (this.frameRequest) { cancelAnimationFrame(this.frameRequest); this.frameRequest = 0; }
    const t0 = performance.now();
    const scenario = toScenario(this.settings, this.info, this.engine);
    if (!this.render(scenario)) return;
    this.hooks.shown(this.current, scenario, this.keepView);
    this.keepView = false;
    if (!this.gesture) this.commit();
    const ms = performance.now() - t0;
    this.stats.updates++;
    this.stats.totalMs += ms;
    this.stats.lastMs = ms;
    this.stats.maxMs = Math.max(this.stats.maxMs, ms);
  }

  // The scenario rendered as the picture, the status line saying what it
  // is; false, and the reader's message said, if it does not render.
  render(scenario) {
    const s = this.settings;
    try {
      const r = this.engine.render(scenario, true, 'scenario', true);
      this.current = pictureOf(r, s, this.info, this.engine, this.gate);
      const notes = this.engine.takeMessages();
      if (this.linkProblem) showStatus(this.linkProblem, true);
      else showStatus(`${r.frames} frames at ${s.sampleRate} Hz (${formatMs(r.frames / s.sampleRate)}), blocks of ${s.blockSize}` +
        (notes.length ? ` · ${notes.join(' · ')}` : ''));
    } catch (e) {
      this.renderFailed = true;
      showStatus(e.message, true);
      return false;
    }
    this.renderFailed = false;
    return true;
  }

  // What the reader says of a loaded scenario (a warning) stays in view.
  load(scenario, source) {
    checkScenario(scenario, source);
    const r = this.engine.render(scenario, true, source);
    this.linkProblem = null;
    const notes = [...r.warnings, ...this.engine.takeMessages()];
    // The snap grid is the page's, not the scenario's: it stays.
    this.settings = { ...settingsFromResolved(this.info, r.resolved), snap: this.settings.snap };
    this.hooks.loaded();
    this.update();
    if (notes.length) showStatus(notes.join(' · '));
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
        else if (this.gestureEnding) setTimeout(check, 0);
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
      // A change still waiting for its frame commits when it is rendered.
      if (!this.pending) this.commit();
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

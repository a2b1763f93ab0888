// Undo and redo: the settings kept as text at each step, the events past
// the end with them.

// As text, with the numbers JSON has not (NaN, the infinities, -0).
const snapshotSettings = (s) => JSON.stringify(s, (k, v) =>
  (typeof v === 'number' && (!Number.isFinite(v) || Object.is(v, -0)) ? `#${Object.is(v, -0) ? '-0' : v}` : v));
const restoreSettings = (text) => JSON.parse(text, (k, v) => (typeof v === 'string' && /^#(NaN|-?Infinity|-0)$/.test(v) ? Number(v.slice(1)) : v));

export class UndoHistory {
  constructor() {
    this.undos = [];
    this.redos = [];
    this.committed = null;
  }

  get canUndo() { return this.undos.length > 0; }
  get canRedo() { return this.redos.length > 0; }

  // The settings as the newest step; false if they are those it holds.
  commit(settings) {
    const text = snapshotSettings(settings);
    if (this.committed !== null && text === this.committed) return false;
    if (this.committed !== null) {
      this.undos.push(this.committed);
      this.redos.length = 0;
    }
    this.committed = text;
    return true;
  }

  // The settings a step back or forward, or null at either end.
  undo() { return this.step(this.undos, this.redos); }
  redo() { return this.step(this.redos, this.undos); }

  step(from, to) {
    if (!from.length) return null;
    to.push(this.committed);
    this.committed = from.pop();
    return restoreSettings(this.committed);
  }
}

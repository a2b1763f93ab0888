// The page's side of the render worker (render-worker.js): a render asked
// for gives a promise of its result, or of null once a newer one has made
// it stale; files (WAV, CSV, the sound) likewise, one after the other.
export class Renderer {
  // `module`: the compiled engine; `code`: the worker's code, as text;
  // `which`: the envelope it opens (Engine's).
  constructor(module, code, which = 0) {
    const url = URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
    this.worker = new Worker(url);
    this.worker.postMessage({ module, which });
    this.next = 1;
    this.latest = 0;
    this.waiting = new Map(); // id: {resolve, reject}
    this.onProgress = null;
    this.worker.onmessage = (e) => this.heard(e.data);
    this.worker.onerror = (e) => {
      for (const w of this.waiting.values()) w.reject(new Error(`the render worker failed: ${e.message}`));
      this.waiting.clear();
    };
  }

  heard(m) {
    const w = this.waiting.get(m.id);
    if (!w) return;
    if ('progress' in m) { if (m.id === this.latest && this.onProgress) this.onProgress(m.progress, m.partial, m.frames); return; }
    this.waiting.delete(m.id);
    if (m.error !== undefined) w.reject(new Error(m.error));
    else w.resolve(m);
  }

  // The picture's render of a scenario (with the stage marks and the
  // plot's summary); an older one still waiting resolves to null.
  render(scenario) {
    const id = this.next++;
    for (const [old, w] of this.waiting) if (old === this.latest) { this.waiting.delete(old); w.resolve(null); }
    this.latest = id;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.worker.postMessage({ render: true, id, scenario: JSON.stringify(scenario) });
    });
  }

  // The render of a newer change is to be drawn: the one waiting is dropped.
  drop() {
    const w = this.waiting.get(this.latest);
    if (w) { this.waiting.delete(this.latest); w.resolve(null); }
  }

  // A picture's samples, given back for the next render to fill.
  giveBack(samples) {
    if (samples && samples.buffer.byteLength) this.worker.postMessage({ spare: samples.buffer }, [samples.buffer]);
  }

  // A file's bytes: kind 'wav' or 'csv' of the render, or 'sound' (the
  // envelope into the VCA: `tone` and `level` as Engine.sound takes them).
  // 'hash' is the page's address for a scenario and the snap grid `snap`.
  file(kind, scenario, tone, level, source, snap) {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve: (m) => resolve(m.bytes), reject });
      this.worker.postMessage({ file: true, id, kind, scenario: typeof scenario === 'string' ? scenario : JSON.stringify(scenario), tone, level, source, snap });
    });
  }

  // What the reader makes of a scenario's text: {resolved, warnings, messages}.
  async resolve(text, source) {
    return JSON.parse(new TextDecoder().decode(await this.file('resolve', text, '', 0, source)));
  }
}

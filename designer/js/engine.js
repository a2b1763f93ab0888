// The WebAssembly engine: the module, the host core and pxhost's scenario
// reader, compiled from the C++ (bridge/bridge.cpp). This file runs both in
// the page and in the AudioWorklet, so it uses nothing but WebAssembly.
// Samples are read through typed arrays over the engine's memory; a view is
// good until the next call into the engine.

// The AudioWorklet's scope has no TextEncoder or TextDecoder.
const utf8Out = typeof TextEncoder === 'function' ? new TextEncoder() : {
  encode: (text) => Uint8Array.from(unescape(encodeURIComponent(text)), (c) => c.charCodeAt(0)),
};
const utf8In = typeof TextDecoder === 'function' ? new TextDecoder() : {
  decode: (bytes) => decodeURIComponent(escape(String.fromCharCode(...bytes))),
};

export class Engine {
  // From a compiled WebAssembly.Module (the worklet gets one over its port);
  // `which` the envelope it opens: 0 the first, 1 the second (modules.js).
  constructor(module, which = 0) {
    this.module = module;
    this.which = which;
    this.reset();
  }

  // A fresh instance: after a trap the old one's state is unknown.
  reset() {
    const self = this;
    let pending = '';
    // What the C++ writes to stdout or stderr (a reader's warning, say)
    // arrives here line by line.
    const fdWrite = (fd, iovs, count, written) => {
      const view = new DataView(self.memory);
      let total = 0;
      for (let i = 0; i < count; i++) {
        const p = view.getUint32(iovs + i * 8, true), n = view.getUint32(iovs + i * 8 + 4, true);
        pending += utf8In.decode(new Uint8Array(self.memory, p, n).slice());
        total += n;
      }
      view.setUint32(written, total, true);
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        self.messages.push(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
      return 0;
    };
    const known = {
      env: { emscripten_notify_memory_growth: () => {} },
      wasi_snapshot_preview1: {
        proc_exit: (code) => { throw new Error(`the engine stopped (exit status ${code})`); },
        fd_write: fdWrite,
      },
    };
    // Anything else the C++ library may come to import fails politely
    // (WASI's "not supported").
    const imports = {};
    for (const i of WebAssembly.Module.imports(this.module)) {
      if (i.kind !== 'function') continue;
      (imports[i.module] ??= {})[i.name] = known[i.module]?.[i.name] ?? (() => 52);
    }
    this.messages = [];
    this.x = new WebAssembly.Instance(this.module, imports).exports;
    this.x._initialize();
    if (this.x.dz_select_module(this.which) < 0) throw new Error(`the engine has no envelope ${this.which}`);
  }

  // The lines the engine wrote since the last call.
  takeMessages() {
    const m = this.messages;
    this.messages = [];
    return m;
  }

  get memory() { return this.x.memory.buffer; }

  text(pointer) {
    if (!pointer) return '';
    const bytes = new Uint8Array(this.memory, pointer);
    return utf8In.decode(bytes.subarray(0, bytes.indexOf(0)));
  }

  // Calls fn with the text copied into the engine's memory, null-terminated.
  withText(text, fn) {
    const bytes = utf8Out.encode(text);
    const p = this.x.dz_alloc(bytes.length + 1);
    if (!p) throw new Error('the engine is out of memory');
    try {
      const view = new Uint8Array(this.memory, p, bytes.length + 1);
      view.set(bytes);
      view[bytes.length] = 0;
      return fn(p);
    } finally {
      this.x.dz_free(p);
    }
  }

  error() { return this.text(this.x.dz_error()); }

  // {id, name, pins: [...]}; the defaults are the module's own.
  moduleInfo() {
    const text = this.text(this.x.dz_module());
    if (!text) throw new Error(this.error());
    return JSON.parse(text);
  }

  sampleFromVolts(volts) { return this.x.dz_sample_from_volts(volts); }
  voltsFromSample(sample) { return this.x.dz_volts_from_sample(sample); }
  // The shortest volts that read back to the sample ("2", "10", "nan"),
  // written as JavaScript writes that number.
  formatVolts(sample) {
    const text = this.text(this.x.dz_format_volts(sample));
    const n = Number(text);
    return Number.isFinite(n) ? String(n) : text;
  }

  // Renders a scenario (an object, or its JSON text). Returns {frames,
  // samples (a view), stretches (a view, six numbers each: begin, stage,
  // holding, target, step, starting level), announcements (a view, three
  // each: frame, pin, status), matches, resolved, warnings (the reader's
  // lines)}; throws an Error whose message is the reader's one line, which
  // starts with `source` as pxhost's starts with the file name. Without
  // `stages` there are no stretches, and no model follows the module: the
  // render is quicker. With `summary`, the plot's summary too: {summary (a view: the
  // least and the greatest sample of each `chunk` frames), chunk, range
  // ([least, greatest] with 0, without the infinities)}.
  render(scenario, stages = true, source = 'scenario', summary = false) {
    this.renderBegin(scenario, stages, source, summary);
    this.renderStep(Infinity);
    return this.renderEnd(summary);
  }

  // The same render in steps: renderBegin gives the frame count, then
  // renderStep(frames) renders at least that many more (whole blocks) and
  // gives the frames done, until all are; renderEnd gives what render gives.
  // A newer renderBegin drops a render not ended.
  renderBegin(scenario, stages = true, source = 'scenario', summary = false) {
    const text = typeof scenario === 'string' ? scenario : JSON.stringify(scenario);
    const flags = (stages ? 1 : 0) | (summary ? 2 : 0);
    const frames = this.guard(() => this.withText(text, (p) => this.withText(source, (s) => this.x.dz_render_begin(p, flags, s))));
    if (frames < 0) throw new Error(this.error());
    return frames;
  }

  renderStep(frames) {
    const done = this.guard(() => this.x.dz_render_step(Math.min(frames, 0x7fffffff)));
    if (done < 0) throw new Error(this.error());
    return done;
  }

  // The summary's whole chunks done so far by a render in steps: a copy
  // ({chunks, chunk}), or null.
  renderPartial() {
    const p = this.x.dz_render_partial();
    if (!p) return null;
    return { chunks: new Float32Array(this.memory, p, this.x.dz_render_partial_count() * 2).slice(), chunk: this.x.dz_summary_chunk() };
  }

  renderEnd(summary = false) {
    const frames = this.guard(() => this.x.dz_render_end());
    if (frames < 0) throw new Error(this.error());
    const count = this.x.dz_stretch_count();
    const loops = this.x.dz_loop_count();
    const cuts = this.x.dz_cut_count();
    const announced = this.x.dz_announcement_count();
    return {
      announcements: new Float64Array(this.memory, this.x.dz_announcements(), announced * 3),
      frames,
      samples: new Float32Array(this.memory, this.x.dz_samples(), frames),
      stretches: new Float64Array(this.memory, this.x.dz_stretches(), count * 6),
      // The loops its model marks (an envelope with loops): four numbers
      // each: first frame, the frame it was left, first and last stage.
      loops: new Float64Array(this.memory, this.x.dz_loops(), loops * 4),
      // The stages an event cut short, where its model says where each
      // would have ended (an envelope whose stretches give no step): two
      // numbers each: the stretch's begin, and the frame the next would
      // have begun at with no event after it.
      cuts: new Float64Array(this.memory, this.x.dz_cuts(), cuts * 2),
      matches: this.x.dz_model_matches() === 1,
      resolved: JSON.parse(this.text(this.x.dz_resolved())),
      warnings: JSON.parse(this.text(this.x.dz_warnings())),
      ...(summary ? {
        summary: new Float32Array(this.memory, this.x.dz_summary(), this.x.dz_summary_count() * 2),
        chunk: this.x.dz_summary_chunk(),
        range: Array.from(new Float32Array(this.memory, this.x.dz_range(), 2)),
      } : {}),
    };
  }

  // A trap leaves the instance's state unknown: a fresh one, and the
  // trap said as an Error.
  guard(fn) {
    try {
      return fn();
    } catch (e) {
      if (!(e instanceof WebAssembly.RuntimeError)) throw e;
      this.reset();
      throw new Error(`the engine failed (${e.message}); it has been restarted`);
    }
  }

  // What the reader makes of a scenario, without a render: {resolved,
  // warnings}, as render gives them; throws its one line.
  resolve(scenario, source = 'scenario') {
    const text = typeof scenario === 'string' ? scenario : JSON.stringify(scenario);
    const r = this.guard(() => this.withText(text, (p) => this.withText(source, (s) => this.x.dz_resolve(p, s))));
    if (r < 0) throw new Error(this.error());
    return { resolved: JSON.parse(this.text(this.x.dz_resolve_settings())), warnings: JSON.parse(this.text(this.x.dz_resolve_warnings())) };
  }

  // The sound of a scenario: its envelope into the VCA, `tone` ("sine:220Hz:5V")
  // into the VCA's Audio In, `level` (a sample value) its Level. A view of
  // the VCA's Audio Out; wav(1) then gives it as pxhost writes it.
  sound(scenario, tone, level) {
    const text = typeof scenario === 'string' ? scenario : JSON.stringify(scenario);
    const frames = this.guard(() => this.withText(text, (p) => this.withText(tone, (t) => this.x.dz_sound(p, t, level))));
    if (frames < 0) throw new Error(this.error());
    return new Float32Array(this.memory, this.x.dz_sound_samples(), frames);
  }

  // The last render as `pxhost render --csv` writes it.
  csv() {
    const text = this.text(this.x.dz_csv());
    if (!text) throw new Error(this.error());
    return text;
  }

  // The last render (or with `which` 1, the last sound) as `pxhost render
  // --audio FILE.wav` writes it: a copy of the file's bytes.
  wav(which = 0) {
    const p = this.x.dz_wav(which);
    if (!p) throw new Error(this.error());
    const bytes = new Uint8Array(this.memory, p, this.x.dz_wav_size()).slice();
    this.x.dz_wav_release();
    return bytes;
  }

  // The live session: open with a scenario, a tone and the VCA's Level,
  // then gate changes, notes and blocks.
  liveOpen(scenario, tone, level) {
    const text = typeof scenario === 'string' ? scenario : JSON.stringify(scenario);
    if (this.withText(text, (p) => this.withText(tone, (t) => this.x.dz_live_open(p, t, level))) < 0) throw new Error(this.error());
  }
  liveGate(sample, frame = -1) { return this.x.dz_live_gate(sample, frame); }
  liveNote(tone, level) { return this.withText(tone, (t) => this.x.dz_live_note(t, level)); }
  liveClose() { this.x.dz_live_close(); }
}

// A float's 32 bits as the engine reports them, and back.
const bitsView = new DataView(new ArrayBuffer(4));
export function floatFromBits(bits) {
  bitsView.setUint32(0, bits >>> 0, true);
  return bitsView.getFloat32(0, true);
}
export function bitsFromFloat(value) {
  bitsView.setFloat32(0, value, true);
  return bitsView.getUint32(0, true);
}

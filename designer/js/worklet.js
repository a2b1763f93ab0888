// The live sound on the audio thread: the same WebAssembly engine as the
// page, the sound's patch (the envelope into the VCA, the tone into its
// Audio In) opened with the page's settings and run block by block as the
// AudioWorklet asks, the gate and the notes set by messages from the page.
// Output 0 carries the VCA's "Audio Out" on channel 0 and the envelope's
// "Env Out" on channel 1, as sample values. Every few quanta it tells the
// page the frame it has run to and the envelope's stage, for the playhead.
import { Engine } from './engine.js';

// Quanta between reports to the page (about 6 ms at 44.1 kHz).
const REPORT_QUANTA = 2;

class LiveSound extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.engine = new Engine(new WebAssembly.Module(o.wasm), o.which || 0);
    this.engine.liveOpen(o.scenario, o.tone, o.level);
    this.blockSize = o.blockSize;
    this.failed = false;
    this.quanta = 0;
    // A note's velocity before them, as a key played gives it.
    if (o.velocity !== undefined) this.engine.liveNote('', o.velocity);
    // Gate changes at given frames (an offline render of a played gate).
    for (const g of o.gates || []) this.engine.liveGate(g.value, g.frame);
    this.port.onmessage = (e) => {
      const m = e.data;
      if ('note' in m) this.engine.liveNote(m.note, m.level);
      if ('gate' in m) {
        this.engine.liveGate(m.gate, -1);
        // Where the rise lands: the first frame of the next block.
        if (m.gate > 0) {
          this.port.postMessage({ gateAt: this.engine.x.dz_live_frame() });
          this.gateSent = true;
        }
      }
      if (m.stop) this.stopped = true;
    };
    this.heap = new Float32Array(this.engine.memory);
  }

  process(inputs, outputs) {
    const sound = outputs[0][0], env = outputs[0][1];
    if (this.failed || this.stopped || !sound) return !this.failed && !this.stopped;
    let done = 0;
    while (done < sound.length) {
      const n = Math.min(this.blockSize, sound.length - done);
      const p = this.engine.x.dz_live_block(n);
      if (!p) {
        this.failed = true;
        this.port.postMessage({ error: this.engine.error() });
        return false;
      }
      // A grown memory detaches the old view.
      if (this.heap.buffer !== this.engine.memory) this.heap = new Float32Array(this.engine.memory);
      const base = p >>> 2, envBase = this.engine.x.dz_live_env() >>> 2;
      for (let i = 0; i < n; i++) sound[done + i] = this.heap[base + i];
      if (env) for (let i = 0; i < n; i++) env[done + i] = this.heap[envBase + i];
      done += n;
    }
    // The quantum the gate reached the module in: its context frame and the
    // wall clock (the scope's only one, in whole ms), for the latency from
    // a key press to the output buffer.
    if (this.gateSent) { this.gateSent = false; this.port.postMessage({ gateLanded: currentFrame, wallMs: Date.now() }); }
    if (++this.quanta % REPORT_QUANTA === 0)
      this.port.postMessage({ frame: this.engine.x.dz_live_frame(), stage: this.engine.x.dz_live_stage(), time: currentTime });
    return true;
  }
}

registerProcessor('live-sound', LiveSound);

// The live envelope on the audio thread: the same WebAssembly engine as the
// page, one instance opened with the page's scenario, run block by block as
// the AudioWorklet asks, the gate set by messages from the page. Output 0
// carries "Env Out" as sample values.
import { Engine } from './engine.js';

class LiveEnvelope extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.engine = new Engine(new WebAssembly.Module(o.wasm));
    this.engine.liveOpen(o.scenario);
    this.blockSize = o.blockSize;
    this.failed = false;
    // Gate changes at given frames (an offline render of a played gate).
    for (const g of o.gates || []) this.engine.liveGate(g.value, g.frame);
    this.port.onmessage = (e) => {
      if ('gate' in e.data) this.engine.liveGate(e.data.gate, -1);
    };
    this.heap = new Float32Array(this.engine.memory);
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (this.failed || !out) return !this.failed;
    let done = 0;
    while (done < out.length) {
      const n = Math.min(this.blockSize, out.length - done);
      const p = this.engine.x.dz_live_block(n);
      if (!p) {
        this.failed = true;
        this.port.postMessage({ error: this.engine.error() });
        return false;
      }
      // A grown memory detaches the old view.
      if (this.heap.buffer !== this.engine.memory) this.heap = new Float32Array(this.engine.memory);
      const base = p >>> 2;
      for (let i = 0; i < n; i++) out[done + i] = this.heap[base + i];
      done += n;
    }
    return true;
  }
}

registerProcessor('live-envelope', LiveEnvelope);

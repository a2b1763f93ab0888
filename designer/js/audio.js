// The audio: the rendered envelope played on a simple voice (an oscillator
// or noise through a gain that the envelope opens), and the live envelope,
// an AudioWorklet running the same WebAssembly while the gate is held.

const VOICES = { sine: 'sine', saw: 'sawtooth', square: 'square' };

export class Audio {
  // `wasm`: the engine's bytes; `workletUrl`: the worklet's code.
  constructor(wasm, workletUrl) {
    this.wasm = wasm;
    this.workletUrl = workletUrl;
    this.context = null;
    this.playing = null;
    this.live = null;
  }

  async ensureContext() {
    if (!this.context) {
      this.context = new AudioContext();
      await this.context.audioWorklet.addModule(this.workletUrl);
    }
    if (this.context.state !== 'running') await this.context.resume();
    return this.context;
  }

  // A voice through a gain at 0 whose gain the envelope drives; 1.0 (10 V)
  // opens it fully.
  voice(context, kind, pitch) {
    const vca = context.createGain();
    vca.gain.value = 0;
    let source;
    if (kind === 'noise') {
      const length = context.sampleRate * 2;
      const buffer = context.createBuffer(1, length, context.sampleRate);
      const d = buffer.getChannelData(0);
      for (let i = 0; i < length; i++) d[i] = Math.random() * 2 - 1;
      source = context.createBufferSource();
      source.buffer = buffer;
      source.loop = true;
    } else {
      source = context.createOscillator();
      source.type = VOICES[kind] || 'sine';
      source.frequency.value = pitch;
    }
    const master = context.createGain();
    master.gain.value = 0.25;
    source.connect(vca).connect(master).connect(context.destination);
    source.start();
    return { source, vca, master };
  }

  async play(samples, sampleRate, kind, pitch) {
    this.stop();
    const context = await this.ensureContext();
    const env = context.createBuffer(1, samples.length, sampleRate);
    env.copyToChannel(samples, 0);
    const v = this.voice(context, kind, pitch);
    const player = context.createBufferSource();
    player.buffer = env;
    player.connect(v.vca.gain);
    player.start();
    player.onended = () => this.stop();
    this.playing = { ...v, player };
  }

  stop() {
    if (!this.playing) return;
    const p = this.playing;
    this.playing = null;
    try { p.player.stop(); } catch { /* already ended */ }
    p.source.stop();
    p.master.disconnect();
  }

  // Opens the live envelope with the scenario (its pins and block size; its
  // events are left to the gate played).
  async liveStart(scenario, blockSize, kind, pitch) {
    this.liveStop();
    const context = await this.ensureContext();
    const node = new AudioWorkletNode(context, 'live-envelope', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { wasm: this.wasm, scenario: JSON.stringify(scenario), blockSize },
    });
    const v = this.voice(context, kind, pitch);
    node.connect(v.vca.gain);
    this.live = { ...v, node };
  }

  liveGate(sample) { if (this.live) this.live.node.port.postMessage({ gate: sample }); }

  liveStop() {
    if (!this.live) return;
    this.live.source.stop();
    this.live.master.disconnect();
    this.live.node.disconnect();
    this.live = null;
  }
}

// The live path rendered offline: the worklet opened with `scenario`, the
// gate changes `gates` ([{frame, value}]) sent to it as played ones, and
// `frames` of its output at the scenario's sample rate.
export async function renderLive(wasm, workletUrl, scenario, blockSize, sampleRate, frames, gates) {
  const context = new OfflineAudioContext({ numberOfChannels: 1, length: frames, sampleRate });
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, 'live-envelope', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: 'explicit',
    processorOptions: { wasm, scenario: JSON.stringify(scenario), blockSize, gates },
  });
  node.connect(context.destination);
  const buffer = await context.startRendering();
  return buffer.getChannelData(0);
}

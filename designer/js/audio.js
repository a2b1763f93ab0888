// The audio: the sound (the envelope into the VCA, rendered as pxhost
// renders the patch) played from a buffer, and the live sound, an
// AudioWorklet running the same WebAssembly patch while keys are played.

// The page's output stays below full scale: the VCA's Audio Out peaks at
// the tone's 5 V, the sample value 0.5.
const MASTER_GAIN = 0.5;

export class Audio {
  // `wasm`: the engine's bytes; `workletUrl`: the worklet's code; `which`:
  // the envelope it plays (Engine's).
  constructor(wasm, workletUrl, which = 0) {
    this.wasm = wasm;
    this.which = which;
    this.workletUrl = workletUrl;
    this.context = null;
    this.playing = null; // {player, master, start, sampleRate}
    this.live = null; // {node, master, key}
    this.onReport = null; // the worklet's {frame, stage, time, gateAt}
  }

  async ensureContext() {
    if (!this.context) {
      this.context = new AudioContext();
      await this.context.audioWorklet.addModule(this.workletUrl);
    }
    if (this.context.state !== 'running') await this.context.resume();
    return this.context;
  }

  master(context) {
    const master = context.createGain();
    master.gain.value = MASTER_GAIN;
    master.connect(context.destination);
    return master;
  }

  // The sound's samples (sample values) at their rate.
  async play(samples, sampleRate) {
    this.stop();
    const context = await this.ensureContext();
    const buffer = context.createBuffer(1, samples.length, sampleRate);
    buffer.copyToChannel(samples, 0);
    const player = context.createBufferSource();
    player.buffer = buffer;
    const master = this.master(context);
    player.connect(master);
    const start = context.currentTime + 0.02;
    player.start(start);
    player.onended = () => { if (this.playing && this.playing.player === player) this.stop(); };
    this.playing = { player, master, start, sampleRate };
  }

  // The frame of the sound being heard, or -1.
  playingFrame() {
    if (!this.playing || !this.context) return -1;
    const t = this.context.currentTime - this.playing.start - (this.context.outputLatency || 0);
    return Math.max(0, Math.floor(t * this.playing.sampleRate));
  }

  stop() {
    if (!this.playing) return;
    const p = this.playing;
    this.playing = null;
    try { p.player.stop(); } catch { /* already ended */ }
    p.master.disconnect();
  }

  // Opens the live sound with the scenario (its pins and block size; its
  // events are left to the gate played), `tone` and the VCA's `level`.
  async liveStart(scenario, blockSize, tone, level, key) {
    this.liveStop();
    const context = await this.ensureContext();
    const node = new AudioWorkletNode(context, 'live-sound', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [2],
      processorOptions: { wasm: this.wasm, which: this.which, scenario: JSON.stringify(scenario), blockSize, tone, level },
    });
    const split = context.createChannelSplitter(2);
    const master = this.master(context);
    node.connect(split);
    split.connect(master, 0);
    node.port.onmessage = (e) => { if (this.onReport && this.live && this.live.node === node) this.onReport(e.data); };
    this.live = { node, master, key };
  }

  liveGate(sample) { if (this.live) this.live.node.port.postMessage({ gate: sample }); }
  liveNote(tone, level) { if (this.live) this.live.node.port.postMessage({ note: tone, level }); }

  liveStop() {
    if (!this.live) return;
    this.live.node.port.postMessage({ stop: true });
    this.live.node.disconnect();
    this.live.master.disconnect();
    this.live = null;
  }
}

// The live path rendered offline: the worklet opened with `scenario`, the
// gate changes `gates` ([{frame, value}]) sent to it as played ones, and
// `frames` of its output at the scenario's sample rate: channel 1, the
// envelope's Env Out, or channel 0, the VCA's Audio Out; `which` the envelope;
// `velocity` (a sample value, if given) a note's, as a key gives it.
export async function renderLive(wasm, workletUrl, scenario, blockSize, sampleRate, frames, gates, tone, level, channel, which = 0, velocity = undefined) {
  const context = new OfflineAudioContext({ numberOfChannels: 2, length: frames, sampleRate });
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, 'live-sound', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    channelCount: 2,
    channelCountMode: 'explicit',
    processorOptions: { wasm, which, scenario: JSON.stringify(scenario), blockSize, gates, tone, level, velocity },
  });
  node.connect(context.destination);
  const buffer = await context.startRendering();
  return buffer.getChannelData(channel);
}

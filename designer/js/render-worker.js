// The renders, off the page's thread: a Worker (started from a blob: URL,
// which a page opened from disk may use) with its own instance of the
// engine. A render runs in slices of a few milliseconds; between them the
// worker reads its messages, so that a newer render drops the one it makes
// stale. The page has no SharedArrayBuffer: the samples come back in
// buffers of their own, transferred, and the page hands a picture's buffer
// back when it is done with it, so that a render as long as the last one
// takes no new memory.
import { Engine } from './engine.js';
import { scenarioToHash } from './settings.js';

// How long a slice runs before the worker looks at its messages again.
const SLICE_MS = 12;
// Renders longer than this say how far they have come, and send what is
// ready (the plot's summary of the frames done) every so often.
const PROGRESS_FRAMES = 4000000;
const PARTIAL_MS = 200;

let engine = null;
let wanted = null; // the newest render asked for, not yet begun
let running = false;
const files = []; // file requests, made between slices
const spare = []; // sample buffers handed back

function take(length) {
  const i = spare.findIndex((b) => b.byteLength === length * 4);
  if (i >= 0) return new Float32Array(spare.splice(i, 1)[0]);
  return new Float32Array(length);
}

// A render's result as the page takes it: every view copied out of the
// engine's memory into buffers that travel. The settings it read are the
// page's own: they stay here (ten thousand events take milliseconds to
// copy across).
function resultOf(id, r, messages) {
  const samples = take(r.frames);
  samples.set(r.samples);
  const summary = r.summary.slice();
  const stretches = r.stretches.slice();
  const announcements = r.announcements.slice();
  const loops = r.loops.slice();
  const cuts = r.cuts.slice();
  return {
    message: { id, frames: r.frames, samples, summary, chunk: r.chunk, range: r.range, stretches, announcements, loops,
      cuts, matches: r.matches, messages },
    transfer: [samples.buffer, summary.buffer, stretches.buffer, announcements.buffer, loops.buffer, cuts.buffer],
  };
}

// A task's turn for the messages waiting: a MessageChannel's, which no
// browser delays as it does nested timers.
const turn = new MessageChannel();
let turnWaiting = null;
turn.port1.onmessage = () => { const r = turnWaiting; turnWaiting = null; r(); };
const yieldToMessages = () => new Promise((resolve) => { turnWaiting = resolve; turn.port2.postMessage(0); });
// Frames a millisecond the last slices ran at: a slice's first guess.
let framesPerMs = 400;

async function renderLoop() {
  running = true;
  while (wanted || files.length) {
    // A file takes the engine's render: one begun is begun again after it.
    while (files.length) makeFile(files.shift());
    if (!wanted) break;
    const job = wanted;
    wanted = null;
    try {
      const began = performance.now();
      const frames = engine.renderBegin(job.scenario, true, 'scenario', true);
      let done = 0, sent = performance.now();
      while (done < frames) {
        const t0 = performance.now(), from = done;
        // A render expected to take a few slices in all runs in one: what
        // slicing buys (a stale one dropped) is worth less than its turns.
        const whole = (frames - done) / framesPerMs <= 4 * SLICE_MS;
        done = engine.renderStep(whole ? frames : Math.max(1024, Math.round(framesPerMs * SLICE_MS)));
        const ms = performance.now() - t0;
        // As many frames a slice as fit its time, from what the last ran at.
        if (ms > 0.5) framesPerMs = Math.max(10, (done - from) / ms);
        if (done >= frames) break;
        if (frames >= PROGRESS_FRAMES) {
          const partial = performance.now() - sent >= PARTIAL_MS ? engine.renderPartial() : null;
          if (partial) {
            sent = performance.now();
            postMessage({ id: job.id, progress: done / frames, frames, partial }, [partial.chunks.buffer]);
          } else postMessage({ id: job.id, progress: done / frames });
        }
        await yieldToMessages();
        if (wanted) break; // stale: the newer one is begun instead
        if (files.length) { wanted = job; break; }
      }
      if (done < frames) continue;
      const { message, transfer } = resultOf(job.id, engine.renderEnd(true), engine.takeMessages());
      message.ms = performance.now() - began;
      postMessage(message, transfer);
    } catch (e) {
      postMessage({ id: job.id, error: e.message });
    }
  }
  running = false;
}

// The files made from the settings: the render as WAV or CSV, the sound
// (the envelope into the VCA) as WAV, by pxhost's own code; and what the
// reader makes of a scenario imported (as JSON text).
function file(job) {
  if (job.kind === 'sound') {
    engine.sound(job.scenario, job.tone, job.level);
    return engine.wav(1);
  }
  if (job.kind === 'hash') return new TextEncoder().encode(scenarioToHash(JSON.parse(job.scenario), job.snap));
  if (job.kind === 'resolve') {
    const r = engine.resolve(job.scenario, job.source);
    return new TextEncoder().encode(JSON.stringify({ ...r, messages: engine.takeMessages() }));
  }
  if (job.kind === 'soundSamples') {
    const samples = engine.sound(job.scenario, job.tone, job.level).slice();
    return new Uint8Array(samples.buffer);
  }
  engine.render(job.scenario, false);
  if (job.kind === 'csv') return new TextEncoder().encode(engine.csv());
  return engine.wav(0);
}

function makeFile(job) {
  try {
    const bytes = file(job);
    postMessage({ id: job.id, bytes }, [bytes.buffer]);
  } catch (err) {
    postMessage({ id: job.id, error: err.message });
  }
}

onmessage = (e) => {
  const m = e.data;
  if (m.module) engine = new Engine(m.module, m.which || 0);
  else if (m.spare) { if (spare.length < 2) spare.push(m.spare); }
  else if (m.render) {
    wanted = m;
    if (!running) renderLoop();
  } else if (m.file) {
    files.push(m);
    if (!running) renderLoop();
  }
};

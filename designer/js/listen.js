// Listening and playing: the sound of the render played from its button
// (or Enter on it); notes played on the computer's keys (A W S E D F T G Y
// H U J K, Z and X for the octave), on a MIDI keyboard, with the hold
// button or the space bar, each through the live sound's patch. While
// anything sounds, the plot's playhead follows the frame being heard.
import { toScenario } from './settings.js';
import { $, fieldError } from './dom.js';
import { toneText, noteHz, velocityVolts, FULL_LEVEL_VOLTS } from './patch.js';
import { stretchAt } from './plot.js';

const voiceChosen = () => $('voice').value;
const pitchChosen = () => Number($('pitch').value) || 220;

// Musical typing: the keys' places (KeyboardEvent.code), semitones up from C.
const KEY_NOTES = { KeyA: 0, KeyW: 1, KeyS: 2, KeyE: 3, KeyD: 4, KeyF: 5, KeyT: 6, KeyG: 7, KeyY: 8, KeyH: 9, KeyU: 10, KeyJ: 11, KeyK: 12 };
// The space bar and the hold button play the chosen pitch as this note.
const HOLD_NOTE = 'hold';
// Velocity of a computer key: full, so that it sounds as the render does.
const KEY_VELOCITY = 127;

// Typing in a field never plays.
export const typingIn = (t) => t instanceof HTMLInputElement && !['range', 'button', 'checkbox', 'file', 'radio'].includes(t.type) ||
  t instanceof HTMLTextAreaElement || t instanceof HTMLSelectElement || (t instanceof HTMLElement && t.isContentEditable);

export class Player {
  constructor(state, audio, plot) {
    this.state = state;
    this.audio = audio;
    this.plot = plot;
    this.octave = 4;
    this.held = []; // the notes held, the newest last
    this.openKey = '';
    this.opening = null;
    this.report = null; // the worklet's last {frame, stage, gateAt}
    this.gateAt = 0; // the live frame at which the gate last rose
    this.gateHigh = false;
    this.sawGate = false; // the gate was seen high since the last render played or key pressed
    this.drawing = false;
    audio.onReport = (r) => {
      if (r.gateAt !== undefined) this.gateAt = r.gateAt;
      else if (r.frame !== undefined) this.report = r;
    };
  }

  // The live sound's patch for the settings (without their events), the
  // voice and the pitch: opened again only when they change.
  async ensureLive(tone, level) {
    const { settings, info, engine } = this.state;
    const scenario = { ...toScenario(settings, info, engine), events: [] };
    const key = JSON.stringify(scenario) + voiceChosen();
    if (this.audio.live && this.openKey === key) return;
    if (this.opening && this.openingKey === key) return this.opening;
    this.openingKey = key;
    this.opening = this.audio.liveStart(scenario, settings.blockSize, tone, engine.sampleFromVolts(level), key)
      .then(() => { this.openKey = key; }).finally(() => { this.opening = null; });
    return this.opening;
  }

  toneOf(note) { return toneText(voiceChosen(), note === HOLD_NOTE ? pitchChosen() : noteHz(note)); }

  // A note on: a new gate edge at its pitch and velocity, as a gate
  // module gives one; the same note again (a key's repeat) is nothing.
  async pressKey(note, velocity = KEY_VELOCITY) {
    if (this.held.includes(note)) return;
    this.held.push(note);
    if (note === HOLD_NOTE) $('hold').classList.add('held');
    const level = velocityVolts(velocity);
    const tone = this.toneOf(note);
    try {
      this.audio.stop();
      await this.ensureLive(tone, level);
      if (!this.held.includes(note)) return; // let go while it opened
      this.audio.liveNote(tone, this.state.engine.sampleFromVolts(level));
      this.audio.liveGate(this.state.gateOn);
      this.gateHigh = true;
      this.sawGate = true;
      this.animate();
    } catch (e) {
      fieldError('play', `Live play: ${e.message}`);
    }
  }

  // A note off: the gate falls once no note is held.
  releaseKey(note) {
    const i = this.held.indexOf(note);
    if (i < 0) return;
    this.held.splice(i, 1);
    if (note === HOLD_NOTE) $('hold').classList.remove('held');
    if (this.held.length) return;
    this.audio.liveGate(0);
    this.gateHigh = false;
  }

  async playRender() {
    const { settings, info, engine } = this.state;
    this.audio.liveStop();
    this.openKey = '';
    const scenario = toScenario(settings, info, engine);
    const bytes = await this.state.renderer.file('soundSamples', scenario, this.toneOfRender(), engine.sampleFromVolts(FULL_LEVEL_VOLTS));
    await this.audio.play(new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4), settings.sampleRate);
    this.sawGate = false;
    this.animate();
  }

  toneOfRender() { return toneText(voiceChosen(), pitchChosen()); }

  // {playing, gate, frame, stage}: whether a sound plays, whether the gate
  // is high, the frame of the picture's time being heard, its stage (0 at
  // rest, negative while it holds at the end of that stage).
  live() {
    const audio = this.audio;
    if (audio.playing) {
      const frame = audio.playingFrame();
      const picture = this.state.current;
      return { playing: true, gate: picture ? gateHighIn(picture, frame) : false, frame, stage: picture ? stageIn(picture, frame) : 0 };
    }
    if (audio.live && this.report) {
      return { playing: true, gate: this.gateHigh, frame: this.liveFrame(), stage: this.report.stage };
    }
    return { playing: false, gate: this.gateHigh, frame: -1, stage: 0 };
  }

  // The live frame on the picture's time: the picture's first gate rise,
  // and the frames played since the gate rose.
  liveFrame() {
    const picture = this.state.current;
    const rise = picture ? firstRise(picture) : 0;
    return rise + Math.max(0, this.report.frame - this.gateAt);
  }

  // The playhead drawn at each display frame while anything sounds.
  animate() {
    if (this.drawing) return;
    this.drawing = true;
    const step = () => {
      const l = this.live();
      // Until the worklet's first report a held key shows nothing yet, but
      // the loop goes on for it.
      const sounding = !!this.audio.playing || this.gateHigh || (!!this.audio.live && !!this.report && this.report.stage !== 0);
      this.plot.playhead = sounding && l.playing && l.frame >= 0 ? { frame: l.frame, stage: l.stage, gate: l.gate, liveFrom: this.audio.live ? firstRise(this.state.current) : -1 } : null;
      if (this.state.current) this.plot.drawPlayheadFrame();
      if (sounding) requestAnimationFrame(step);
      else this.drawing = false;
    };
    requestAnimationFrame(step);
  }
}

function firstRise(picture) {
  const g = picture.gates.find((e) => e.value > 0);
  return g ? g.frame : 0;
}

// The gate at a frame: the last edge at or before it, or the gate's
// level before the first (the edges in order of their frames).
function gateHighIn(picture, frame) {
  const gates = picture.gates;
  let lo = 0, hi = gates.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (gates[mid].frame <= frame) lo = mid + 1;
    else hi = mid;
  }
  return lo ? gates[lo - 1].value > 0 : picture.gateInitial > 0;
}

// The stage at a frame: its number, negative while it holds; 0 before
// the first stretch.
function stageIn(picture, frame) {
  const st = picture.stretches, i = stretchAt(st, frame);
  if (i < 0) return 0;
  return st[i * 6 + 2] === 1 ? -st[i * 6 + 1] : st[i * 6 + 1];
}

export function wireListening(state, audio, plot) {
  const player = new Player(state, audio, plot);
  const play = () => player.playRender().catch((e) => fieldError('play', e.message));
  $('play').addEventListener('click', play);
  $('stop').addEventListener('click', () => { audio.stop(); audio.liveStop(); player.openKey = ''; player.held = []; player.gateHigh = false; });
  const down = () => player.pressKey(HOLD_NOTE), up = () => player.releaseKey(HOLD_NOTE);
  $('hold').addEventListener('pointerdown', down);
  $('hold').addEventListener('pointerup', up);
  $('hold').addEventListener('pointerleave', up);
  $('hold').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat) { e.preventDefault(); down(); }
  });
  $('hold').addEventListener('keyup', (e) => { if (e.key === 'Enter') up(); });
  // The space bar gates unless it types or presses another button; the
  // note keys play unless they type; a key's repeat is no new note.
  const otherButton = (t) => t instanceof HTMLButtonElement && t.id !== 'hold';
  const plain = (e) => !e.ctrlKey && !e.metaKey && !e.altKey;
  document.addEventListener('keydown', (e) => {
    if (typingIn(e.target) || !plain(e)) return;
    if (e.code === 'Space' && !otherButton(e.target)) { e.preventDefault(); if (!e.repeat) down(); return; }
    if (e.code in KEY_NOTES) {
      e.preventDefault();
      if (!e.repeat) player.pressKey(12 * (player.octave + 1) + KEY_NOTES[e.code]);
    } else if ((e.code === 'KeyZ' || e.code === 'KeyX') && !e.repeat) {
      player.octave = Math.min(Math.max(player.octave + (e.code === 'KeyZ' ? -1 : 1), 0), 8);
      $('octave').textContent = `C${player.octave}`;
    }
  });
  document.addEventListener('keyup', (e) => {
    if (e.code === 'Space') { if (!typingIn(e.target)) up(); return; }
    // A key let go is let go wherever the focus went meanwhile.
    if (e.code in KEY_NOTES)
      for (let o = 0; o <= 8; o++) player.releaseKey(12 * (o + 1) + KEY_NOTES[e.code]);
  });
  wireMidi(player);
  return player;
}

// Web MIDI: note on and off from every input, as the keys play them.
function wireMidi(player) {
  if (typeof navigator.requestMIDIAccess !== 'function') return;
  let access;
  try { access = navigator.requestMIDIAccess(); } catch { return; }
  access.then((midi) => {
    const listen = (input) => {
      input.onmidimessage = (m) => {
        const [status, note, velocity] = m.data;
        const kind = status & 0xf0;
        if (kind === 0x90 && velocity > 0) player.pressKey(note, velocity);
        else if (kind === 0x80 || (kind === 0x90 && velocity === 0)) player.releaseKey(note);
      };
    };
    midi.inputs.forEach(listen);
    midi.onstatechange = (e) => { if (e.port.type === 'input' && e.port.state === 'connected') listen(e.port); };
    $('midi').textContent = midi.inputs.size ? `MIDI: ${midi.inputs.size} input${midi.inputs.size > 1 ? 's' : ''}` : 'MIDI: no keyboard';
  }, () => { $('midi').textContent = 'MIDI: not open to this page'; });
}

// Listening: the render played on a voice, and the live gate, held with
// the hold button, Enter on it, or the space bar.
import { toScenario } from './settings.js';
import { $, fieldError } from './dom.js';

const voiceChosen = () => $('voice').value;
const pitchChosen = () => Number($('pitch').value) || 220;

// The live path plays the settings (without their events) while the gate
// is held; it is started again only when they, the voice or the pitch change.
class LiveGate {
  constructor(state, audio) {
    this.state = state;
    this.audio = audio;
    this.held = false;
    this.playing = '';
  }

  async down() {
    if (this.held) return;
    this.held = true;
    $('hold').classList.add('held');
    const { settings, info, engine } = this.state;
    const scenario = { ...toScenario(settings, info, engine), events: [] };
    const key = JSON.stringify(scenario) + voiceChosen() + pitchChosen();
    try {
      if (!this.audio.live || key !== this.playing) {
        await this.audio.liveStart(scenario, settings.blockSize, voiceChosen(), pitchChosen());
        this.playing = key;
      }
      if (this.held) this.audio.liveGate(this.state.gateOn);
    } catch (e) {
      fieldError('play', `Live play: ${e.message}`);
    }
  }

  up() {
    if (!this.held) return;
    this.held = false;
    $('hold').classList.remove('held');
    this.audio.liveGate(0);
  }
}

export function wireListening(state, audio) {
  $('play').addEventListener('click', () => {
    const current = state.current;
    if (current) audio.play(current.samples.slice(), current.sampleRate, voiceChosen(), pitchChosen()).catch((e) => fieldError('play', e.message));
  });
  $('stop').addEventListener('click', () => { audio.stop(); audio.liveStop(); });
  const gate = new LiveGate(state, audio);
  const down = () => gate.down(), up = () => gate.up();
  $('hold').addEventListener('pointerdown', down);
  $('hold').addEventListener('pointerup', up);
  $('hold').addEventListener('pointerleave', up);
  // The space bar gates unless it types or presses another button; on the
  // hold button it gates too (and Enter as well).
  const typing = (t) => t instanceof HTMLInputElement || t instanceof HTMLSelectElement ||
    (t instanceof HTMLButtonElement && t.id !== 'hold');
  $('hold').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.repeat) { e.preventDefault(); down(); }
  });
  $('hold').addEventListener('keyup', (e) => { if (e.key === 'Enter') up(); });
  document.addEventListener('keydown', (e) => {
    if (e.code === 'Space' && !e.repeat && !typing(e.target)) { e.preventDefault(); down(); }
  });
  document.addEventListener('keyup', (e) => { if (e.code === 'Space' && !typing(e.target)) up(); });
}

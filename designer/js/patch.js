// The sound as a patch: the envelope's scenario (its settings, pins and
// events) as the module "env", its Env Out wired into the Gain In of the
// VCA "vca", a test signal in the VCA's Audio In; what `pxhost render`
// takes ("patch": 1), and what the page's engine plays.

// The tone's peak: the VCA's Audio Out peaks there with the envelope at 10 V.
export const TONE_VOLTS = 5;
// The VCA's Level for a note at full velocity: unity.
export const FULL_LEVEL_VOLTS = 10;

// The signal pxhost reads for a voice at a pitch ("sine:220Hz:5V"); noise
// has no pitch.
export function toneText(voice, hz) {
  if (voice === 'noise') return `noise:${TONE_VOLTS}V`;
  const kind = voice === 'saw' || voice === 'square' ? voice : 'sine';
  return `${kind}:${hz}Hz:${TONE_VOLTS}V`;
}

// The pitch of a MIDI note, equal-tempered from A4 at 440 Hz.
export const noteHz = (note) => 440 * Math.pow(2, (note - 69) / 12);

// The VCA's Level in volts for a velocity of 1 to 127.
export const velocityVolts = (velocity) => (FULL_LEVEL_VOLTS * Math.min(Math.max(velocity, 0), 127)) / 127;

// The patch JSON: `scenario` the envelope's (format 2, as the page
// exports it), `tone` the VCA's Audio In, `levelVolts` its Level,
// `moduleFile` the envelope's library.
export function patchOf(scenario, tone, levelVolts = FULL_LEVEL_VOLTS, moduleFile = '8stage_env1.pxp') {
  const patch = { patch: 1, sample_rate: scenario.sample_rate, block_size: scenario.block_size, frames: scenario.frames };
  if (scenario.start_clock) patch.start_clock = scenario.start_clock;
  const vca = { name: 'vca', module: 'vca1.pxp', inputs: { 'Audio In': tone } };
  if (levelVolts !== FULL_LEVEL_VOLTS) vca.pins = { Level: levelVolts };
  patch.modules = [
    { name: 'env', module: moduleFile, pins: scenario.pins, events: scenario.events },
    vca,
  ];
  patch.wires = [{ from: 'env/Env Out', to: 'vca/Gain In' }];
  patch.outputs = ['vca/Audio Out'];
  return patch;
}

// A file name from the preset loaded or the shape: "pluck", or the
// stages and the sustain ("envelope-3-stages-sustain-2").
export function fileStem(presetName, scenario) {
  if (presetName) return presetName.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'envelope';
  const pins = scenario.pins || {};
  let stages = 0;
  for (let k = 1; k <= 7; k++) if (pins[`Level ${k}`] !== 0) stages = k;
  const sustain = pins['Sustain Point'];
  return `envelope-${stages + 1}-stages` + (sustain && sustain !== 'Off' && sustain !== '0' ? `-sustain-${sustain}` : '');
}

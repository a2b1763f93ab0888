// Files: the scenario JSON pxhost reads, imported and exported; WAV and
// CSV written by pxhost's own code in the engine, from a render of the
// settings; the picture as SVG and PNG.
import { toScenario } from './settings.js';
import { SvgContext } from './svg.js';
import { patchOf, fileStem, FULL_LEVEL_VOLTS } from './patch.js';
import { $, fieldError } from './dom.js';

export function download(name, type, data) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([data], { type }));
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

// The picture as it is on the page (its view, zoom and theme), drawn as
// SVG by the plot's own code.
// The file is the picture, not the moment: no selected point's values.
export function plotSvg(state, plot) {
  state.fresh();
  const s = state.settings;
  const title = `${state.info.name}: Env Out, ${s.frames} frames at ${s.sampleRate} Hz` + (state.sourceName ? ` (${state.sourceName})` : '');
  const svg = new SvgContext(plot.width, plot.height, title);
  const info = plot.pointInfo, hover = plot.hoverPoint;
  plot.pointInfo = null;
  plot.hoverPoint = 0;
  try {
    plot.paint(svg, plot.width, plot.height);
  } finally {
    plot.pointInfo = info;
    plot.hoverPoint = hover;
  }
  return svg.toString();
}

export function wireFiles(state, plot) {
  const { info, engine } = state;
  const scenario = () => toScenario(state.settings, info, engine);
  const stem = () => fileStem(state.sourceName, scenario());
  $('export').addEventListener('click', () =>
    download(`${stem()}-scenario.json`, 'application/json', JSON.stringify(scenario(), null, 2) + '\n'));
  // The sound: the patch pxhost renders, and its render as pxhost writes it.
  const tone = () => state.player.toneOfRender();
  $('patch-json').addEventListener('click', () =>
    download(`${stem()}.patch.json`, 'application/json', JSON.stringify(patchOf(scenario(), tone(), FULL_LEVEL_VOLTS, state.module.file), null, 2) + '\n'));
  $('sound-wav').addEventListener('click', () => {
    if (!Number.isInteger(state.settings.sampleRate))
      return fieldError('wav', `A WAV file needs a whole sample rate, not ${state.settings.sampleRate} Hz: set Sample rate to a whole number`);
    fieldError('wav');
    state.renderer.file('sound', scenario(), tone(), engine.sampleFromVolts(FULL_LEVEL_VOLTS))
      .then((bytes) => download(`${stem()}.wav`, 'audio/wav', bytes), (e) => fieldError('wav', e.message));
  });
  $('import').addEventListener('change', () => importFile(state));
  $('wav').addEventListener('click', () => {
    const current = state.current;
    if (!current) return;
    // As pxhost says of one: a WAV holds a whole number of Hz.
    if (!Number.isInteger(current.sampleRate))
      return fieldError('wav', `A WAV file needs a whole sample rate, not ${current.sampleRate} Hz: set Sample rate to a whole number`);
    fieldError('wav');
    state.renderer.file('wav', scenario()).then((bytes) => download(`${stem()}-cv.wav`, 'audio/wav', bytes), (e) => fieldError('wav', e.message));
  });
  $('csv').addEventListener('click', () => {
    state.renderer.file('csv', scenario()).then((bytes) => download(`${stem()}-cv.csv`, 'text/csv', bytes), (e) => fieldError('wav', e.message));
  });
  $('svg').addEventListener('click', () => { if (state.current) download('envelope.svg', 'image/svg+xml', plotSvg(state, plot)); });
  // At the screen's resolution.
  $('png').addEventListener('click', () => {
    state.fresh();
    if (!state.current) return;
    plot.draw();
    $('plot').toBlob((blob) => download('envelope.png', 'image/png', blob), 'image/png');
  });
}

async function importFile(state) {
  const file = $('import').files[0];
  if (!file) return;
  // The reader's own messages name the file, as pxhost's do.
  try {
    await state.loadText(await file.text(), file.name);
    fieldError('import');
  } catch (e) {
    fieldError('import', e.message.startsWith(`${file.name}: `) ? e.message : `${file.name}: ${e.message}`);
  }
  $('import').value = '';
}

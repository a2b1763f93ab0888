// The gallery: the presets, each a button with a thumbnail of the page's
// render of it, and the examples list. Either loads as an import does
// (one undo step).
import { drawThumbnail } from './presets.js';
import { $, fieldError } from './dom.js';

// The preset buttons of `presets`; gives the function that draws their
// thumbnails again (with the theme, or a new width).
export function buildPresets(state, presets) {
  const thumbnails = [];
  for (const preset of presets) {
    const b = document.createElement('button');
    b.className = 'preset';
    b.dataset.preset = preset.name;
    b.title = preset.about;
    b.setAttribute('aria-label', `Preset ${preset.name}: ${preset.about}`);
    const canvas = document.createElement('canvas');
    canvas.setAttribute('aria-hidden', 'true');
    const name = document.createElement('span');
    name.textContent = preset.name;
    b.append(canvas, name);
    b.addEventListener('click', () => {
      try { state.load(preset.scenario, preset.name); fieldError('import'); } catch (e) { fieldError('import', e.message); }
    });
    $('presets').append(b);
    thumbnails.push({ canvas, samples: state.engine.render(preset.scenario, false).samples.slice() });
  }
  const draw = () => {
    for (const { canvas, samples } of thumbnails) drawThumbnail(canvas, samples, canvas.parentElement.clientWidth - 8 || 100, 40);
  };
  draw();
  return draw;
}

export function buildExamples(state, examples) {
  for (const name of Object.keys(examples)) {
    const o = document.createElement('option');
    o.value = name;
    o.textContent = name.replace(/\.json$/, '').replace(/_/g, ' ');
    $('examples').append(o);
  }
  $('examples').addEventListener('change', () => {
    const name = $('examples').value;
    if (!name) return;
    try { state.load(examples[name], name); } catch (e) { fieldError('import', e.message); }
  });
}

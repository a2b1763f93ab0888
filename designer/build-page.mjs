// Builds the one self-contained page: the ES modules joined into one inline
// module script (a page opened from disk may not import files), the
// WebAssembly engine, the examples and the module's pin reference (the
// one text of what each pin does, which the tooltips and the help show)
// embedded, the worklet's code (the
// engine and the processor) and the render worker's embedded as text.
//   node designer/build-page.mjs ENGINE.wasm EXAMPLES_DIR OUT.html
import fs from 'node:fs';
import path from 'node:path';

const [wasmPath, examplesDir, outPath] = process.argv.slice(2);
if (!outPath) {
  console.error('usage: node designer/build-page.mjs ENGINE.wasm EXAMPLES_DIR OUT.html');
  process.exit(2);
}
const here = path.dirname(new URL(import.meta.url).pathname);
const read = (f) => fs.readFileSync(path.join(here, f), 'utf8');

// Imports go (everything shares one scope) and exports become plain
// declarations; the modules are listed in dependency order.
function join(files) {
  return files.map((f) => {
    const text = read(f)
      .replace(/^import [^;]*;\n/gms, '')
      .replace(/^export /gm, '');
    if (/^\s*(import|export)\b/m.test(text)) throw new Error(`${f}: an import or export the page build cannot join`);
    return `// ---- ${f}\n${text}`;
  }).join('\n');
}

const examples = {};
for (const f of fs.readdirSync(examplesDir).filter((f) => f.endsWith('.json')).sort())
  examples[f] = fs.readFileSync(path.join(examplesDir, f), 'utf8');

const embedded = {
  wasm: fs.readFileSync(wasmPath).toString('base64'),
  worklet: join(['js/engine.js', 'js/worklet.js']),
  renderWorker: join(['js/engine.js', 'js/settings.js', 'js/render-worker.js']),
  examples,
  references: {
    env1: JSON.parse(read('../8stage_env1/pin_reference.json')),
    env2: JSON.parse(read('../8stage_env2/pin_reference.json')),
  },
};
const page = join([
  'js/engine.js', 'js/modules.js', 'js/renderer.js', 'js/settings.js', 'js/dom.js', 'js/intake.js', 'js/plot.js', 'js/svg.js', 'js/picture.js',
  'js/history.js', 'js/state.js', 'js/audio.js', 'js/help.js', 'js/controls.js', 'js/panel.js', 'js/presets.js',
  'js/sheet.js', 'js/points.js', 'js/curves.js', 'js/loops.js', 'js/stage-times.js', 'js/gates.js', 'js/plot-input.js', 'js/address.js', 'js/patch.js', 'js/export.js',
  'js/theme.js', 'js/gallery.js', 'js/listen.js', 'js/tips.js', 'js/main.js',
]);
// "</script" inside the embedded text would end the element.
const script = `const EMBEDDED = ${JSON.stringify(embedded)};\n${page}`.replace(/<\/script/gi, '<\\/script');
const html = read('page.html').replace('<!--SCRIPTS-->', () => `<script type="module">\n${script}\n</script>`);
fs.mkdirSync(path.dirname(outPath), { recursive: true });
const tmp = `${outPath}.tmp`;
fs.writeFileSync(tmp, html);
fs.renameSync(tmp, outPath);
console.log(`${outPath}: ${(html.length / 1024).toFixed(0)} KiB`);

// The designer page in Debian's headless Chromium: it starts cleanly, its
// samples are pxhost's bit for bit, its controls, address and exports keep
// the settings, and the live path plays what the block render gives.
//   PXHOST, PX_MODULE: the native pxhost and module (build/default)
//   DESIGNER_PAGE: the built page; DESIGNER_SHOTS: where the plots go
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './browser.mjs';
import { createRequire } from 'node:module';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const pxhost = process.env.PXHOST || path.join(root, 'build/default/pxhost');
const moduleFile = process.env.PX_MODULE || path.join(root, 'build/default/8stage_env1.pxp');
const module2File = process.env.PX_MODULE2 || path.join(path.dirname(moduleFile), '8stage_env2.pxp');
const pageFile = process.env.DESIGNER_PAGE || path.join(root, 'out/designer/8stage-designer.html');
const shots = process.env.DESIGNER_SHOTS || path.join(root, 'build/wasm/designer-screenshots');
const examplesDir = path.join(root, 'examples');
const examples = fs.readdirSync(examplesDir).filter((f) => f.endsWith('.json')).sort();
const pageUrl = 'file://' + pageFile;

let browser, page;
// Every file a test writes goes under one folder, removed at the end.
const scratchRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'designer-'));
let scratchCount = 0;
const scratchDir = () => fs.mkdtempSync(path.join(scratchRoot, `${++scratchCount}-`));
const problems = []; // console errors and uncaught exceptions, from every page

// A page of the designer, ready, in the shared browser or in `on` (one
// started with other flags).
async function openPage(url = pageUrl, on = browser) {
  const p = await on.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  p.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  // The page needs no server and no network.
  p.on('request', (r) => { if (!/^(file|data|blob):/.test(r.url())) problems.push(`request: ${r.url()}`); });
  await p.goto(url);
  await p.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  return p;
}

before(async () => {
  browser = await launchBrowser();
  page = await openPage();
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  fs.rmSync(scratchRoot, { recursive: true, force: true });
});

// How many of the 5 x 5 pixels at a ghost handle's ring (4.5 px right of
// its point) are the ghost's orange: more than none where one is drawn.
async function ghostPixels(p, ghost) {
  return p.evaluate(([x, y]) => {
    const d = document.getElementById('plot').getContext('2d').getImageData(Math.round((x + 4.5) * devicePixelRatio) - 2, Math.round(y * devicePixelRatio) - 2, 5, 5).data;
    let orange = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 180 && d[i + 1] < 110 && d[i + 2] < 60) orange++;
    return orange;
  }, [ghost.x, ghost.y]);
}

// pxhost render --csv of a scenario file: the samples as 32-bit patterns.
function pxhostBits(scenarioFile) {
  const out = path.join(scratchDir(), 'out.csv');
  execFileSync(pxhost, ['render', moduleFile, scenarioFile, '--csv', out]);
  const text = fs.readFileSync(out, 'utf8');
  return { text, bits: csvBits(text) };
}

// pxhost render --csv of a scenario file through `module`: its "Env Out"
// column (the second envelope writes its triggers beside it) as 32-bit patterns.
function pxhostEnvBits(scenarioFile, module) {
  const out = path.join(scratchDir(), 'out.csv');
  execFileSync(pxhost, ['render', module, scenarioFile, '--csv', out]);
  return csvColumnBits(fs.readFileSync(out, 'utf8'), 'Env Out');
}

// The column of a pxhost CSV whose header starts with `name`.
function csvColumnBits(text, name) {
  const lines = text.trim().split('\n');
  const column = lines[0].split(',').findIndex((h) => h.startsWith(name));
  assert.ok(column >= 0, `no "${name}" column in ${lines[0]}`);
  const bits = new Uint32Array(lines.length - 1);
  const f = new Float32Array(bits.buffer);
  lines.slice(1).forEach((r, i) => { f[i] = Number(r.split(',')[column]); });
  return bits;
}

function csvBits(text) {
  const rows = text.trim().split('\n').slice(1);
  const bits = new Uint32Array(rows.length);
  const f = new Float32Array(bits.buffer);
  // frame, time (s), then the sample value
  rows.forEach((r, i) => { f[i] = Number(r.slice(r.lastIndexOf(',') + 1)); });
  return bits;
}

// The page's render of a scenario object, as 32-bit patterns.
async function pageBits(p, scenario, live = false) {
  const list = await p.evaluate(async ({ s, live }) => {
    const samples = live ? await window.designer.renderLive(s) : window.designer.render(s);
    return Array.from(new Uint32Array(samples.buffer, samples.byteOffset, samples.length));
  }, { s: scenario, live });
  return Uint32Array.from(list);
}

function assertSameBits(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}: frame count`);
  for (let i = 0; i < expected.length; i++) {
    if (actual[i] !== expected[i]) {
      const f = (b) => new Float32Array(Uint32Array.of(b).buffer)[0];
      assert.fail(`${what}: frame ${i} is ${f(actual[i])} (0x${actual[i].toString(16)}), pxhost gives ${f(expected[i])} (0x${expected[i].toString(16)})`);
    }
  }
}

const readExample = (f) => JSON.parse(fs.readFileSync(path.join(examplesDir, f), 'utf8'));

// Until every change made so far is rendered, drawn and in the address,
// and a gesture let go is its undo step.
const settled = (p) => p.evaluate(() => window.designer.settled());

test('every example renders in the page bit for bit as pxhost renders it, and its plot is saved', async () => {
  for (const f of examples) {
    const expected = pxhostBits(path.join(examplesDir, f)).bits;
    assertSameBits(await pageBits(page, readExample(f)), expected, f);
    await page.evaluate((s) => window.designer.load(s), readExample(f));
    // What the picture was drawn from is the same render.
    assertSameBits(await pageBits(page, await page.evaluate(() => window.designer.scenario())), expected, `${f} as the page keeps it`);
    await page.locator('#plot').screenshot({ path: path.join(shots, f.replace(/\.json$/, '.png')) });
  }
});

test('each preset loads from its button, its thumbnail drawn, and its exported scenario renders in pxhost bit for bit as in the page', async () => {
  const presets = await page.evaluate(() => window.designer.presets());
  assert.ok(presets.length >= 8, 'a gallery of presets');
  for (const { name } of presets) {
    const button = page.locator(`.preset[data-preset="${name}"]`);
    // The thumbnail is drawn: not one colour.
    const colours = await button.locator('canvas').evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      return new Set(Array.from({ length: d.length / 4 }, (_, i) => d[i * 4] * 65536 + d[i * 4 + 1] * 256 + d[i * 4 + 2])).size;
    });
    assert.ok(colours > 2, `${name}: the thumbnail is blank`);
    await button.click();
    const scenario = await page.evaluate(() => window.designer.scenario());
    const file = path.join(scratchDir(), 'preset.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    const expected = pxhostBits(file).bits;
    assertSameBits(await pageBits(page, scenario), expected, name);
    const stages = await page.evaluate(() => window.designer.stages());
    assert.ok(stages.some((s) => s.stage >= 1), `${name}: the envelope never starts`);
  }
  // A preset is one step to undo: back to the one before it.
  const last = await page.evaluate(() => JSON.stringify(window.designer.scenario()));
  await page.locator(`.preset[data-preset="${presets[0].name}"]`).click();
  await page.locator('#undo').click();
  await page.waitForFunction((s) => JSON.stringify(window.designer.scenario()) === s, last);
});

// Every number a preset's description gives, measured in pxhost's render
// of it (`module`'s Env Out): the list of those that are not what it says.
function wrongClaims(presets, module) {
  const measures = {
    rise: (v, g) => v.indexOf(peakOf(v)) - g.on,
    fall: (v) => v.indexOf(0, v.lastIndexOf(peakOf(v))) - v.lastIndexOf(peakOf(v)),
    release: (v, g) => v.indexOf(0, g.off) - g.off,
    peak: (v) => peakOf(v),
    hold: (v, g) => v[g.off - 1],
    bpm: (v, g) => g.period,
    // From the first frame at the peak to the first at it again.
    cycle: (v) => { const a = v.indexOf(peakOf(v)), b = v.findIndex((x, i) => i > a && x === v[a] && v[i - 1] !== x); return b - a; },
    half: (v) => { const a = v.lastIndexOf(peakOf(v)); return v.findIndex((x, i) => i > a && x <= v[a] / 2) - a; },
    floor: (v, g) => v.slice(v.indexOf(peakOf(v)), g.lastOn).reduce((a, b) => Math.min(a, b), Infinity),
  };
  const peakOf = (v) => v.reduce((a, b) => Math.max(a, b), -Infinity);
  const measured = (scenario, claim) => {
    const file = path.join(scratchDir(), 'preset.json');
    fs.writeFileSync(file, JSON.stringify(scenario));
    const v = Array.from(new Float32Array(pxhostEnvBits(file, module).buffer));
    const rate = scenario.sample_rate;
    const frameOf = (at) => (typeof at === 'number' ? at : Math.round(parseFloat(at) * rate));
    const gates = scenario.events.filter((e) => e.pin === 'Gate In');
    const ons = gates.filter((e) => e.value > 0).map((e) => frameOf(e.at)), offs = gates.filter((e) => e.value === 0).map((e) => frameOf(e.at));
    const got = measures[claim.measure](v, { on: ons[0], off: offs[0], lastOn: ons[ons.length - 1], period: ons.length > 1 ? (ons[1] - ons[0]) / rate : NaN });
    // Times in seconds, levels in volts, the tempo whose eighth note the gate's period is.
    if (['peak', 'hold', 'floor'].includes(claim.measure)) return got * 10;
    if (claim.measure === 'bpm') return 60 / (2 * got);
    return got / rate;
  };
  const wrong = [];
  for (const p of presets) {
    const said = p.about.match(/\d+(\.\d+)?\s*(ms|s|V|BPM)\b/g) || [];
    const claims = p.claims || [];
    assert.deepEqual(said, claims.map((c) => c.text), `${p.name}: every number in "${p.about}" is a claim`);
    for (const c of claims) {
      const want = parseFloat(c.text) * (/ms$/.test(c.text) ? 1e-3 : 1);
      const scenarios = [['as shipped', p.scenario]];
      if (c.gateHeldToo) scenarios.push(['with the gate held', { ...p.scenario, events: p.scenario.events.filter((e) => e.value > 0) }]);
      for (const [how, s] of scenarios) {
        const got = measured(s, c);
        // Within 2 % (the module's steps come in tens of samples a second).
        if (!(Math.abs(got - want) <= 0.02 * want)) wrong.push(`${p.name}: "${c.text}" (${c.measure}) measures ${got.toFixed(3)} ${how}`);
      }
    }
  }
  return wrong;
}

test('every number a preset\'s description gives is what pxhost renders of it', async () => {
  const presets = await page.evaluate(() => window.designer.presets());
  assert.deepEqual(wrongClaims(presets, moduleFile), []);
});

test('moving a pin control re-renders and redraws with the new stage times', async () => {
  await page.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  const stageFrames = (st, n) => st.find((s) => s.stage === n && !s.holding).frames;
  const before = await page.evaluate(() => ({ stages: window.designer.stages(), image: document.getElementById('plot').toDataURL() }));
  // Rate 1 up: a slower attack.
  await page.locator('input[type=range][data-pin="Rate 1"]').fill('5');
  await settled(page);
  const afterMove = await page.evaluate(() => ({ stages: window.designer.stages(), image: document.getElementById('plot').toDataURL(), scenario: window.designer.scenario() }));
  assert.notEqual(stageFrames(afterMove.stages, 1), stageFrames(before.stages, 1), 'stage 1 takes as long as before');
  assert.equal(stageFrames(afterMove.stages, 2), stageFrames(before.stages, 2), 'stage 2 should not change');
  assert.notEqual(afterMove.image, before.image, 'the plot was not redrawn');
  // The stage times are those of the render pxhost makes of the new settings.
  const file = path.join(scratchDir(), 'moved.json');
  fs.writeFileSync(file, JSON.stringify(afterMove.scenario));
  const bits = pxhostBits(file).bits;
  const f = new Float32Array(bits.buffer);
  const stage2 = afterMove.stages.find((s) => s.stage === 2);
  assert.equal(f[stage2.begin - 1], afterMove.stages.find((s) => s.stage === 1).target, 'stage 1 ends on its target the frame before stage 2 begins');

  // A typed value in volts, and one that is not a value.
  await page.locator('input.volts[data-pin="Level 1"]').fill('7.5 V');
  await page.locator('input.volts[data-pin="Level 1"]').press('Enter');
  await page.waitForFunction(() => window.designer.stages().find((s) => s.stage === 1).target === Math.fround(0.75));

  // A new sample rate keeps the times in seconds: the frames follow it.
  const was = await page.evaluate(() => window.designer.scenario());
  await page.locator('#sample-rate').fill(String(was.sample_rate * 2));
  await page.locator('#sample-rate').press('Tab');
  await page.waitForFunction((r) => window.designer.scenario().sample_rate === r, was.sample_rate * 2);
  const now = await page.evaluate(() => window.designer.scenario());
  assert.equal(now.frames, was.frames * 2);
  assert.deepEqual(now.events.map((e) => e.at), was.events.map((e) => e.at * 2));
});

test('what the page reports is of its settings at once, before the change\'s frame is drawn', async () => {
  await page.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  // Within one task, so that no frame can come between the change and the reading.
  const seen = await page.evaluate(() => {
    const slider = document.querySelector('input[type=range][data-pin="Overall Level"]');
    slider.value = '5';
    slider.dispatchEvent(new Event('input'));
    const samples = window.designer.render(window.designer.scenario());
    return {
      overall: window.designer.scenario().pins['Overall Level'],
      target: window.designer.stages().find((x) => x.stage === 1).target,
      drawnHi: window.designer.drawnRange(0, samples.length).hi,
      renderedHi: samples.reduce((a, b) => Math.max(a, b), -Infinity),
    };
  });
  assert.equal(seen.overall, 5);
  assert.equal(seen.target, Math.fround(0.5), 'stage 1 goes to Level 1 x Overall Level / 10');
  assert.equal(seen.drawnHi, seen.renderedHi, 'the picture is the render of the settings');
  await settled(page);
});

test('the gate lane: a click adds a pulse, a drag moves an edge, Delete removes the pulse', async () => {
  await page.evaluate(() => window.designer.load({ sample_rate: 48000, frames: 96000, events: [] }));
  const gates = () => page.evaluate(() => window.designer.scenario().events.filter((e) => e.pin === 'Gate In').map((e) => [e.at, e.value > 0]));
  const box = await page.locator('#plot').boundingBox();
  const laneY = box.y + box.height - 20;
  const xAt = (frame) => page.evaluate((fr) => {
    // The plot's mapping, from its own margins: 58 px left, 14 px right.
    const c = document.getElementById('plot');
    return 58 + (fr / 96000) * (c.clientWidth - 72);
  }, frame);
  await page.mouse.click(box.x + await xAt(24000), laneY);
  await page.waitForFunction(() => window.designer.stages().some((s) => s.stage === 1));
  let g = await gates();
  assert.equal(g.length, 2, `one pulse: ${JSON.stringify(g)}`);
  assert.ok(Math.abs(g[0][0] - 24000) < 200 && g[0][1] && !g[1][1], JSON.stringify(g));
  assert.equal(g[1][0] - g[0][0], 24000, 'half a second long');
  // Drag the gate-off edge later.
  const offX = box.x + await xAt(g[1][0]);
  await page.mouse.move(offX, laneY);
  await page.mouse.down();
  await page.mouse.move(offX + 60, laneY, { steps: 5 });
  await page.mouse.up();
  await page.waitForFunction((was) => window.designer.scenario().events[1].at > was, g[1][0]);
  g = await gates();
  assert.ok(g[1][0] > 48000, `moved: ${JSON.stringify(g)}`);
  // The dragged edge stays selected: the arrows move it by a frame,
  // Delete removes its pulse.
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((was) => window.designer.scenario().events[1].at === was + 1, g[1][0]);
  await page.keyboard.press('Delete');
  await settled(page);
  assert.deepEqual(await gates(), []);
  assert.ok((await page.evaluate(() => window.designer.stages())).every((s) => s.stage === 0));
});

test('Shift and the wheel zoom the volts, a drag then moves them, and fitting restores the picture', async () => {
  await page.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  // The pictures stay in the page; a change is waited for, as input
  // events arrive in their own time.
  const keep = (name) => page.evaluate((n) => { window[n] = document.getElementById('plot').toDataURL(); }, name);
  const changedFrom = (name) => page.waitForFunction((n) => document.getElementById('plot').toDataURL() !== window[n], name, { timeout: 5000 });
  await keep('fitted');
  await page.evaluate(() => window.scrollTo(0, 0));
  const box = await page.locator('#plot').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + 150);
  await page.keyboard.down('Shift');
  for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100);
  await page.keyboard.up('Shift');
  await changedFrom('fitted');
  await page.screenshot({ path: path.join(shots, 'volts-zoomed.png') });
  await keep('zoomed');
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + 250, { steps: 4 });
  await page.mouse.up();
  await changedFrom('zoomed');
  await page.locator('#plot').press('0');
  assert.ok(await page.evaluate(() => document.getElementById('plot').toDataURL() === window.fitted), 'fitting did not restore the picture');
});

test('the address holds the settings: a link reproduces them', async () => {
  const s = readExample('retrigger_during_release.json');
  await page.evaluate((x) => window.designer.load(x), s);
  await page.locator('select[data-pin="Sustain Point"]').selectOption({ label: '2' });
  await page.locator('#block-size').fill('64');
  await page.locator('#block-size').press('Tab');
  await settled(page);
  const wanted = await page.evaluate(() => window.designer.scenario());
  assert.equal(wanted.block_size, 64);
  assert.equal(wanted.pins['Sustain Point'], '2');
  const other = await openPage(page.url());
  assert.deepEqual(await other.evaluate(() => window.designer.scenario()), wanted);
  assertSameBits(await pageBits(other, wanted), await pageBits(page, wanted), 'render from the link');
  await other.close();
});

test('an exported scenario, rendered by pxhost, gives the page\'s samples; the CSV download is pxhost\'s', async () => {
  await page.evaluate((x) => window.designer.load(x), readExample('release_during_attack.json'));
  await page.locator('input.volts[data-pin="Rate 8"]').fill('3.3');
  await page.locator('input.volts[data-pin="Rate 8"]').press('Enter');
  await page.waitForFunction(() => window.designer.scenario().pins['Rate 8'] !== 0);
  const dir = scratchDir();
  const save = async (button, name) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    const file = path.join(dir, name);
    await download.saveAs(file);
    return file;
  };
  const exported = await save('#export', 'envelope.json');
  // Loaded by a script, the settings have no name: the files are named after the shape.
  const [named] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  assert.match(named.suggestedFilename(), /^envelope-\d-stages(-sustain-\d)?-scenario\.json$/);
  const native = pxhostBits(exported);
  const scenario = await page.evaluate(() => window.designer.scenario());
  // Format 2: signal values in volts, times in frames, as typed and drawn.
  const file = JSON.parse(fs.readFileSync(exported, 'utf8'));
  assert.deepEqual(file, scenario);
  assert.equal(file.format, 2);
  assert.equal(file.pins['Rate 8'], 3.3);
  const gateOn = file.events.find((e) => e.pin === 'Gate In' && e.value !== 0);
  assert.equal(gateOn.value, 10, 'a gate on is 10 V');
  // The example's times in seconds come back as the frames they fall on.
  const frameOf = (at) => (typeof at === 'number' ? at : Math.round(parseFloat(at) * file.sample_rate));
  assert.deepEqual(file.events.map((e) => e.at), readExample('release_during_attack.json').events.map((e) => frameOf(e.at)));
  assertSameBits(await pageBits(page, scenario), native.bits, 'exported scenario');
  assert.equal(fs.readFileSync(await save('#csv', 'envelope.csv'), 'utf8'), native.text, 'CSV download');
  // The WAV download: pxhost render --audio's bytes, which soxi reads
  // without a warning.
  const wavFile = await save('#wav', 'envelope.wav');
  const nativeWav = path.join(dir, 'native.wav');
  execFileSync(pxhost, ['render', moduleFile, exported, '--audio', nativeWav]);
  assert.ok(fs.readFileSync(wavFile).equals(fs.readFileSync(nativeWav)), 'the WAV download is not pxhost\'s bytes');
  let soxi = null;
  try { soxi = spawnSync('soxi', [wavFile], { encoding: 'utf8' }); } catch { /* not installed */ }
  if (soxi && !soxi.error) assert.equal(soxi.stderr, '', 'soxi warns');

  // Imported back, after something else: the same settings. A broken file
  // is named in the status line and changes nothing.
  await page.evaluate((x) => window.designer.load(x), readExample('all_defaults.json'));
  await page.setInputFiles('#import', exported);
  await page.waitForFunction((w) => JSON.stringify(window.designer.scenario()) === w, JSON.stringify(scenario));
  const broken = path.join(dir, 'broken.json');
  fs.writeFileSync(broken, '{"frames": 100, "pins": {"Rate 1": }}');
  await page.setInputFiles('#import', broken);
  await page.waitForFunction(() => document.getElementById('import-error').textContent !== '');
  assert.match(await page.textContent('#import-error'), /^broken\.json: /);
  assert.deepEqual(await page.evaluate(() => window.designer.scenario()), scenario);

  // A file in the old format (sample values) is read as pxhost reads it,
  // with the reader's warning in the status line.
  const old = path.join(dir, 'old.json');
  fs.writeFileSync(old, JSON.stringify({ format: 1, frames: 4800, pins: { 'Level 1': 0.5 }, events: [{ at: 10, pin: 'Gate In', value: 1 }] }));
  await page.setInputFiles('#import', old);
  await page.waitForFunction(() => window.designer.scenario().frames === 4800);
  assert.match(await page.textContent('#status'), /^old\.json: format 1: plain numbers are read as sample values/);
  const read = await page.evaluate(() => window.designer.scenario());
  assert.equal(read.pins['Level 1'], 5);
  assert.deepEqual(read.events, [{ at: 10, pin: 'Gate In', value: 10 }]);
});

test('the picture downloads as SVG, drawn by the plot\'s code with its labels, and as PNG at the canvas\'s size', async () => {
  await page.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  // The musician's view counts no frames; the engineer's does.
  const texts = () => page.evaluate(() => Array.from(new DOMParser().parseFromString(window.designer.svg(), 'image/svg+xml').querySelectorAll('text'), (t) => t.textContent));
  assert.deepEqual((await texts()).filter((t) => /\bfr\b/.test(t)), []);
  await page.locator('#engineer').check();
  const dir = scratchDir();
  const save = async (button, name) => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    assert.equal(download.suggestedFilename(), name);
    const file = path.join(dir, name);
    await download.saveAs(file);
    return fs.readFileSync(file);
  };
  const svg = (await save('#svg', 'envelope.svg')).toString('utf8');
  const shown = await page.evaluate((text) => {
    const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    if (doc.querySelector('parsererror')) return { error: doc.querySelector('parsererror').textContent };
    const stages = window.designer.stages().filter((s) => s.stage >= 1 && !s.holding);
    return {
      texts: Array.from(doc.querySelectorAll('text'), (t) => t.textContent),
      paths: doc.querySelectorAll('path').length,
      width: Number(doc.documentElement.getAttribute('width')),
      plotWidth: document.getElementById('plot').clientWidth,
      lengths: stages.map((s) => `${s.frames} fr`),
    };
  }, svg);
  assert.equal(shown.error, undefined, 'the SVG parses');
  assert.equal(shown.width, shown.plotWidth);
  for (const label of ['A: Env Out', '1', '2', '3', 'sustain at 3', '10 V', '0 V'])
    assert.ok(shown.texts.includes(label), `the SVG says "${label}": ${shown.texts.join(' | ')}`);
  // Stage 1 is wide enough for its label (narrow stages leave theirs to the readout).
  assert.ok(shown.texts.some((t) => t.endsWith(shown.lengths[0])), `stage 1's label with ${shown.lengths[0]}`);
  assert.ok(shown.paths > 10, 'the SVG draws the curve and the grid');
  fs.writeFileSync(path.join(shots, 'picture.svg'), svg);
  await page.locator('#engineer').uncheck();
  const png = await save('#png', 'envelope.png');
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  const size = await page.evaluate(() => [document.getElementById('plot').width, document.getElementById('plot').height]);
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], size);
});

test('the patch sheet gives every pin as the panel shows it, copies as text and prints alone', async (t) => {
  t.after(() => page.evaluate(() => document.getElementById('sheet').close()));
  await page.locator('.preset[data-preset="Brass"]').click();
  const scenario = await page.evaluate(() => window.designer.scenario());
  await page.click('#sheet-open');
  const text = await page.evaluate(() => window.designer.patchSheet());
  const line = (name) => text.split('\n').find((l) => l.startsWith(name + ' '))?.slice(name.length).trim();
  // The preset's values, and the defaults of the pins it leaves alone.
  const cases = [['Rate Scale (Secs)', '1 s'], ['Sustain Point', '2'], ['Release Stage', '8'], ['Overall Level', '10 V'],
    ['Rate 1', '9.2 V'], ['Level 2', '7 V'], ['Rate 8', '5.7 V'], ['Level 7', '10 V'], ['Gate In', '0 V']];
  for (const [name, value] of cases) assert.equal(line(name), value, `${name} on the sheet:\n${text}`);
  assert.ok(text.includes(`Render: 48000 Hz, blocks of ${scenario.block_size ?? 1024} frames`), text);
  assert.match(text, /50 ms \(frame 2400\): Gate In = 10 V/);
  // The table shows the same, one row per input pin.
  // The stage times as rendered, beside the pins that set them.
  assert.match(text, /Stage times \(as rendered\):\n  Stage 1: 80 ms \(Rate 1 9\.2 V, Level 1 10 V\)\n  Stage 2: 150 ms \(Rate 2 5 V, Level 2 7 V\)/);
  const rows = await page.locator('#sheet-body .sheet-pins tbody tr').evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  assert.equal(rows.length, 20);
  assert.deepEqual(rows.find((r) => r[0] === 'Rate 1'), ['Rate 1', '9.2 V']);
  // Copy: to the clipboard, or, where the page has none, selected for Ctrl+C.
  const copy = async (works) => {
    await page.evaluate((works) => {
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
        writeText: async (t) => { if (!works) throw new Error('denied'); window.copiedText = t; } } });
      document.getElementById('sheet-note').textContent = '';
    }, works);
    await page.click('#sheet-copy');
    await page.waitForFunction(() => document.getElementById('sheet-note').textContent !== '');
    return page.evaluate(() => ({ copied: window.copiedText, selected: getSelection().toString(), note: document.getElementById('sheet-note').textContent }));
  };
  const copied = await copy(true);
  assert.equal(copied.copied, text);
  const selected = await copy(false);
  assert.ok(selected.selected.includes('Rate 1') && selected.selected.includes('9.2 V'), JSON.stringify(selected));
  assert.match(selected.note, /Ctrl\+C/);
  // In print the sheet shows without the page around it or its buttons.
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('#pins').isVisible(), false, 'the controls print with the sheet');
  assert.equal(await page.locator('#sheet-copy').isVisible(), false);
  assert.ok(await page.locator('#sheet-body .sheet-pins tbody tr').first().isVisible());
  await page.screenshot({ path: path.join(shots, 'patch-sheet-print.png') });
  await page.emulateMedia({ media: 'screen' });
  await page.click('#sheet-close');
});

test('a scenario the reader refuses is named in one line and changes nothing', async () => {
  const kept = await page.evaluate(() => window.designer.scenario());
  const message = await page.evaluate(() => {
    try { window.designer.load({ frames: 1000, block_size: 0 }); } catch (e) { return e.message; }
    return 'accepted';
  });
  assert.match(message, /block_size: the block size must be/);
  assert.doesNotMatch(message, /\n/);
  assert.deepEqual(await page.evaluate(() => window.designer.scenario()), kept);
});

test('every pin says what it does: a tooltip and its help from the pin reference; ? opens the keys', async () => {
  const reference = JSON.parse(fs.readFileSync(path.join(root, '8stage_env1/pin_reference.json'), 'utf8'));
  await page.evaluate(() => window.scrollTo(0, 0));
  for (const pin of reference.pins) {
    const row = page.locator('#pins .pin', { has: page.locator(`label:text-is(${JSON.stringify(pin.name)})`) });
    assert.equal(await row.getAttribute('data-tip'), `${pin.does} Range: ${pin.range}. Default: ${pin.default}.`, pin.name);
  }
  // The page's own tooltip shows it where the pointer rests, and goes with Escape.
  const rate1 = page.locator('#pins .pin', { has: page.locator('label:text-is("Rate 1")') });
  await rate1.locator('label').hover();
  await page.waitForFunction(() => !document.getElementById('tip').hidden);
  assert.equal(await page.textContent('#tip'), await rate1.getAttribute('data-tip'));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#tip').isHidden(), true);
  assert.equal(await page.locator('[title]').count(), 0, 'no element left to the browser\'s tooltip');
  // A pin's ? opens the help at its details, which hold the reference's text.
  await page.click('button[aria-label="About Rate 1"]');
  const dialog = page.locator('#help');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'help-rates');
  const text = await dialog.textContent();
  for (const d of reference.details) assert.ok(text.includes(d.title), d.title);
  assert.ok(text.includes('time = Rate Scale x (1 - Rate / 10 V) x (distance / 10 V)'), 'the time rule');
  assert.ok(text.includes('88 274 samples'), 'the worked example');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'hidden' });
  // ? from the plot opens the keys; typed into a field it is only typed.
  await page.locator('#plot').focus();
  await page.keyboard.press('?');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'help-keys');
  await page.click('#help-close');
  await page.locator('input.volts[data-pin="Level 2"]').focus();
  await page.keyboard.press('?');
  assert.equal(await dialog.isVisible(), false);
});

test('an error is said beside its field; a typed value outside the slider is kept, marked and explained', async () => {
  await page.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  const kept = await page.evaluate(() => window.designer.scenario());
  const noteOf = (name) => page.locator('#pins .pin', { has: page.locator(`[data-pin="${name}"]`) }).locator('.note');
  const typed = page.locator('input.volts[data-pin="Level 1"]');
  await typed.fill('loud');
  await typed.press('Enter');
  assert.equal(await noteOf('Level 1').textContent(), '"loud" is not a value in volts: give a number (7.5, 7.5 V), nan, inf or -inf.');
  assert.equal(await typed.getAttribute('aria-invalid'), 'true');
  assert.deepEqual(await page.evaluate(() => window.designer.scenario()), kept, 'nothing changed');
  for (const [id, value, message] of [
    ['#sample-rate', '-1', 'Give a positive number of Hz.'],
    ['#block-size', '2.5', 'Give a whole number of frames, 1 or more.'],
    ['#length', '0', 'Give a positive number of seconds.'],
  ]) {
    await page.locator(id).fill(value);
    await page.locator(id).press('Tab');
    assert.equal(await page.textContent(`${id}-error`), message, id);
  }
  // Rate Scale 20 s: kept, the slider at its end marked, the note says why.
  const scale = page.locator('input.volts[data-pin="Rate Scale (Secs)"]');
  await scale.fill('20');
  await scale.press('Enter');
  await settled(page);
  assert.equal((await page.evaluate(() => window.designer.scenario())).pins['Rate Scale (Secs)'], 20);
  assert.equal(await scale.inputValue(), '20');
  assert.equal(await page.locator('input[type=range][data-pin="Rate Scale (Secs)"]').inputValue(), '10');
  assert.equal(await noteOf('Rate Scale (Secs)').textContent(), '20 s is outside the slider\'s 0.5 to 10 s: kept as typed, and the module is given it as it is.');
  assert.ok(await page.locator('#pins .pin.outside [data-pin="Rate Scale (Secs)"]').count() > 0, 'marked');
  // Moving the slider takes it back inside.
  await page.locator('input[type=range][data-pin="Rate Scale (Secs)"]').fill('4');
  assert.equal(await noteOf('Rate Scale (Secs)').textContent(), '');
  await page.locator('input[type=range][data-pin="Rate 1"]').fill('-5');
  await page.waitForFunction(() => window.designer.scenario().pins['Rate 1'] === -5);
});

test('the layout: wide windows keep the plot in view beside every control; 800 px still works', async () => {
  const inView = (b, vp) => b && b.x >= 0 && b.y >= 0 && b.x + b.width <= vp.width && b.y + b.height <= vp.height;
  const controls = ['input[type=range][data-pin="Rate 1"]', 'input.volts[data-pin="Level 1"]', 'input[type=range][data-pin="Rate 8"]',
    'input.volts[data-pin="Level 7"]', 'input[type=range][data-pin="Overall Level"]', '#length', '#export'];
  for (const vp of [{ width: 1280, height: 800 }, { width: 1366, height: 768 }, { width: 1920, height: 1080 }, { width: 800, height: 900 }]) {
    const p = await browser.newPage({ viewport: vp });
    await p.goto(pageUrl);
    await p.waitForFunction(() => document.body.dataset.ready === 'true');
    assert.ok(await p.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), `${vp.width} px: no sideways scrolling`);
    await p.screenshot({ path: path.join(shots, `page-${vp.width}x${vp.height}.png`) });
    for (const c of controls) {
      await p.locator(c).scrollIntoViewIfNeeded();
      const control = await p.locator(c).boundingBox();
      assert.ok(inView(control, vp), `${vp.width} px: ${c} in view`);
      if (vp.width >= 1280) assert.ok(inView(await p.locator('#plot').boundingBox(), vp), `${vp.width}x${vp.height}: the plot in view with ${c}`);
    }
    if (vp.width === 1366) await p.screenshot({ path: path.join(shots, 'page-1366x768-controls.png') });
    // Narrow, the plot fills the width and a control still re-renders it.
    if (vp.width === 800) {
      const plot = await p.locator('#plot').boundingBox();
      assert.ok(plot.width > 600 && plot.x + plot.width <= 800, JSON.stringify(plot));
      const picture = () => p.evaluate(() => ({ image: document.getElementById('plot').toDataURL(), stages: window.designer.stages() }));
      const was = await picture();
      await p.locator('input[type=range][data-pin="Rate 1"]').fill('5');
      await settled(p);
      const now = await picture();
      assert.notEqual(now.image, was.image, '800 px: the plot was not redrawn');
      assert.notDeepEqual(now.stages, was.stages, '800 px: the stages did not change');
    }
    await p.close();
  }
});

test('the plot\'s small manners: the readout moves nothing, a point shows it drags, Fit shows the panel\'s volts, the SVG has a title and no point\'s values', async () => {
  const p = await openPage();
  await p.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  await settled(p);
  const box = await p.locator('#plot').boundingBox();
  // Where the line under the plot is in the plot's column (which stays in
  // view as the page scrolls).
  const below = () => p.evaluate(() => document.getElementById('status').getBoundingClientRect().top - document.querySelector('.view').getBoundingClientRect().top);
  const was = await below();
  await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await p.waitForFunction(() => document.getElementById('readout').textContent !== '');
  assert.equal(await below(), was, 'the readout pushed the page down');
  // Over stage 1's end point the cursor grabs.
  const st = (await p.evaluate(() => window.designer.stages())).find((x) => x.stage === 1);
  const at = await p.evaluate(([f]) => window.designer.plotPosition(f, 10), [st.begin + st.frames - 1]);
  await p.mouse.move(box.x + at.x, box.y + at.y);
  await p.waitForFunction(() => getComputedStyle(document.getElementById('plot')).cursor === 'grab');
  // A curve up to 10 V is fitted to the panel's 0 to 10 V, not to its own top.
  await p.evaluate((s) => window.designer.load(s), { format: 2, sample_rate: 48000, frames: 144000, pins: { 'Level 1': 8, 'Sustain Point': 1 }, events: [{ at: 0, pin: 'Gate In', value: 10 }] });
  await p.click('#fit');
  const texts = () => p.evaluate(() => Array.from(new DOMParser().parseFromString(window.designer.svg(), 'image/svg+xml').querySelectorAll('text'), (t) => t.textContent));
  assert.ok((await texts()).includes('10 V'), 'the volts axis reaches 10 V');
  // With a point selected and its values beside it, the file has neither.
  await p.locator('#plot').focus();
  await p.keyboard.press('Tab');
  await p.keyboard.press('Tab');
  await settled(p);
  assert.notEqual(await p.textContent('#point-note'), '');
  const svg = await p.evaluate(() => window.designer.svg());
  assert.match(svg, /<title>JTB 8-stage Envelope 1: Env Out, 144000 frames at 48000 Hz<\/title>/);
  assert.ok(!(await texts()).some((t) => t.startsWith('Level 1:')), 'the selected point\'s values are in the file');
  // Nor does that note, nor a shorter Length, whose gate-off is kept past the end and named.
  assert.equal(await below(), was, 'the point\'s note pushed the page down');
  await p.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  await p.locator('#length').fill('1');
  await p.locator('#length').press('Enter');
  await settled(p);
  assert.notEqual(await p.textContent('#kept'), '');
  assert.equal(await below(), was, 'the kept events\' line pushed the page down');
  await p.close();
});

test('undo and redo step through every change; events past a shorter length are kept, greyed, and come back', async () => {
  const p = await openPage();
  const scenario = () => p.evaluate(() => window.designer.scenario());
  // A change, rendered and made its undo step.
  const settle = async (act) => {
    await act();
    await settled(p);
    return scenario();
  };
  const states = [await scenario()];
  states.push(await settle(() => p.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'))));
  states.push(await settle(async () => {
    await p.locator('input.volts[data-pin="Level 1"]').fill('7.5');
    await p.locator('input.volts[data-pin="Level 1"]').press('Enter');
  }));
  // A slider dragged by the mouse is one step, however far it goes.
  states.push(await settle(async () => {
    const box = await p.locator('input[type=range][data-pin="Rate 1"]').boundingBox();
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down();
    await p.mouse.move(box.x + box.width * 0.7, box.y + box.height / 2, { steps: 6 });
    await p.mouse.move(box.x + box.width * 0.9, box.y + box.height / 2, { steps: 6 });
    await p.mouse.up();
  }));
  states.push(await settle(() => p.locator('select[data-pin="Sustain Point"]').selectOption({ label: 'Off' })));
  // Length 1 s: the gate-off at 2 s is kept past the end, greyed, and named.
  states.push(await settle(async () => {
    await p.locator('#length').fill('1');
    await p.locator('#length').press('Tab');
  }));
  assert.deepEqual(states.at(-1).events.map((e) => e.at), [0]);
  assert.match(await p.textContent('#kept'), /Kept past the end .*: Gate In = 0 V at 2 s/);
  // The gate pulse deleted from the plot, then the length back to 4 s: the pulse is gone, the kept gate-off is back.
  await p.evaluate(() => window.scrollTo(0, 0));
  states.push(await settle(async () => {
    await p.locator('#plot').focus();
    await p.keyboard.press('Tab');
    await p.keyboard.press('Delete');
  }));
  assert.deepEqual(states.at(-1).events, []);
  states.push(await settle(async () => {
    await p.locator('#length').fill('4');
    await p.locator('#length').press('Tab');
  }));
  assert.deepEqual(states.at(-1).events, [{ at: 2 * states[1].sample_rate, pin: 'Gate In', value: 0 }]);
  assert.equal(await p.textContent('#kept'), '');
  const distinct = new Set(states.map((s) => JSON.stringify(s)));
  assert.equal(distinct.size, states.length, 'every step changed the settings');
  // Back through every step, by keys and the button, and forward again.
  for (let i = states.length - 2; i >= 0; i--) {
    const got = await settle(async () => {
      if (i % 2) await p.keyboard.press('Control+z');
      else await p.click('#undo');
    });
    assert.deepEqual(got, states[i], `undo to step ${i}`);
  }
  assert.equal(await p.isDisabled('#undo'), true);
  for (let i = 1; i < states.length; i++) {
    const got = await settle(async () => {
      if (i % 2) await p.keyboard.press('Control+Shift+z');
      else await p.click('#redo');
    });
    assert.deepEqual(got, states[i], `redo to step ${i}`);
  }
  assert.equal(await p.isDisabled('#redo'), true);
  // The controls show what was undone to (the length and Sustain Off).
  await settle(() => p.keyboard.press('Control+z'));
  await settle(() => p.keyboard.press('Control+z'));
  assert.equal(await p.locator('#length').inputValue(), '1');
  assert.equal(await p.locator('select[data-pin="Sustain Point"]').inputValue(), '0');
  await p.close();
});

test('a stage\'s end point dragged to a time and a level sets Level and Rate; pxhost renders the stage ending there', async () => {
  const p = await openPage();
  const rate = 48000;
  await p.evaluate((s) => window.designer.load(s), {
    format: 2, sample_rate: rate, frames: 2 * rate,
    events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 1.9 * rate, pin: 'Gate In', value: 0 }],
  });
  const box = await p.locator('#plot').boundingBox();
  const at = (frame, volts) => p.evaluate(([f, v]) => window.designer.plotPosition(f, v), [frame, volts]);
  const endOf = async (stage) => {
    const st = (await p.evaluate(() => window.designer.stages())).find((x) => x.stage === stage && !x.holding);
    return st.begin + st.frames - 1;
  };
  const drag = async (from, to, shift) => {
    await p.mouse.move(box.x + from.x, box.y + from.y);
    await p.mouse.down();
    if (shift) await p.keyboard.down('Shift');
    await p.mouse.move(box.x + to.x, box.y + to.y, { steps: 8 });
    await p.mouse.up();
    if (shift) await p.keyboard.up('Shift');
    await settled(p);
  };
  // Stage 1 (0 to 10 V at Rate 0, 2 s, which the gate cuts at 1.9 s: its
  // ghost handle is at 2 s) to 1.000 s and 7.5 V, Shift snapping.
  await drag(await at(2 * rate - 1, 10), await at(rate * 1.0012, 7.43), true);
  const scenario = await p.evaluate(() => window.designer.scenario());
  assert.equal(scenario.pins['Level 1'], 7.5);
  assert.ok(scenario.pins['Rate 1'] > 3 && scenario.pins['Rate 1'] < 3.7, `Rate 1 ${scenario.pins['Rate 1']}`);
  assert.match(await p.textContent('#point-note'), /^Stage 1: Level 1: 7\.5 V · ends at 1 s, [\d.]+ (ms|s)( ≈ \S+)? long · Rate 1: [\d.]+ V$/);
  // The stage's last sample, at 7.5 V, in pxhost's render of the export,
  // with that Rate 1 and with the floats on either side of it: the page's
  // is the nearest to 1.000 s that the Rate can reach, within a frame.
  const lastAt = (rate1) => {
    const file = path.join(scratchDir(), 'dragged.json');
    fs.writeFileSync(file, JSON.stringify({ ...scenario, pins: { ...scenario.pins, 'Rate 1': rate1 } }));
    return new Float32Array(pxhostBits(file).bits.buffer).indexOf(Math.fround(0.75));
  };
  const last = lastAt(scenario.pins['Rate 1']);
  const bits = new Uint32Array(new Float32Array([scenario.pins['Rate 1'] / 10]).buffer)[0];
  const neighbour = (d) => new Float32Array(new Uint32Array([bits + d]).buffer)[0] * 10;
  const miss = (frame) => Math.abs(frame - rate);
  for (const d of [-1, 1]) assert.ok(miss(last) <= miss(lastAt(neighbour(d))) + 1, `a float ${d} away ends nearer: ${lastAt(neighbour(d))} against ${last}`);
  assert.ok(miss(last) < 60, `stage 1 ends at frame ${last}`);
  assert.equal(await endOf(1), last, 'the stage drawn is the stage rendered');
  // Past the slowest Rate on the panel the point stops and says why:
  // 7.5 V at Rate -10 V and Rate Scale 0.5 s take 0.75 s.
  await p.locator('input.volts[data-pin="Rate Scale (Secs)"]').fill('0.5');
  await p.locator('input.volts[data-pin="Rate Scale (Secs)"]').press('Enter');
  await p.waitForFunction(() => window.designer.scenario().pins['Rate Scale (Secs)'] === 0.5);
  await settled(p);
  await drag(await at(await endOf(1), 7.5), await at(rate * 1.5, 7.5), false);
  assert.equal((await p.evaluate(() => window.designer.scenario())).pins['Rate 1'], -10);
  assert.match(await p.textContent('#point-note'), /the slowest Rate on the panel, -10 V, takes 750 ms for 7\.5 V; a longer Rate Scale \(Secs\), now 0\.5 s, lets it go further$/);
  assert.ok(Math.abs(await endOf(1) - 0.75 * rate) < 100, `${await endOf(1)}`);
  // By keys: Tab past the two gate edges to stage 1's point; up raises
  // Level 1 by 0.1 V and keeps its time, Shift and right move its end
  // 10 ms later.
  await p.evaluate((s) => window.designer.load(s), scenario);
  await p.locator('#plot').focus();
  for (let i = 0; i < 3; i++) await p.keyboard.press('Tab');
  await p.keyboard.press('ArrowUp');
  await settled(p);
  assert.equal((await p.evaluate(() => window.designer.scenario())).pins['Level 1'], 7.6);
  assert.ok(Math.abs(await endOf(1) - rate) < 60, `ends at ${await endOf(1)}`);
  await p.keyboard.press('Shift+ArrowRight');
  await settled(p);
  assert.ok(Math.abs(await endOf(1) - 1.01 * rate) < 60, `ends at ${await endOf(1)}`);
  // One undo step a key.
  for (let i = 0; i < 2; i++) {
    await p.keyboard.press('Control+z');
    await settled(p);
  }
  assert.equal(await endOf(1), last);
  await p.close();
});

test('a stage the gate cuts short keeps its end point as a ghost where it would have ended, and the ghost drags', async () => {
  const p = await openPage();
  const rate = 48000;
  // Stage 1 would take 2 s (Rate Scale 2, Rate 1 0 V, 10 V); the gate falls at 0.5 s.
  await p.evaluate((s) => window.designer.load(s), {
    format: 2, sample_rate: rate, frames: 3 * rate,
    events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 0.5 * rate, pin: 'Gate In', value: 0 }],
  });
  await settled(p);
  const box = await p.locator('#plot').boundingBox();
  const ghost = await p.evaluate(([f]) => window.designer.plotPosition(f, 10), [2 * rate - 1]);
  // The handle is drawn there: its stage's colour under the pointer.
  const drawn = await ghostPixels(p, ghost);
  assert.ok(drawn > 0, 'no ghost handle drawn where stage 1 would have ended');
  await screen(p, 'ghost-handle.png');
  const to = await p.evaluate(([f]) => window.designer.plotPosition(f, 10), [0.3 * rate]);
  await p.mouse.move(box.x + ghost.x, box.y + ghost.y);
  await p.mouse.down();
  await p.mouse.move(box.x + to.x, box.y + to.y, { steps: 8 });
  await p.mouse.up();
  await settled(p);
  const st = (await p.evaluate(() => window.designer.stages())).find((x) => x.stage === 1);
  assert.ok(Math.abs(st.frames - 0.3 * rate) < 400, `stage 1 now ends before the gate falls: ${st.frames} frames`);
  assert.ok((await p.evaluate(() => window.designer.stages())).some((x) => x.stage === 2), 'stage 2 runs once stage 1 ends in time');
  await p.close();
});

test('a point\'s note lies wholly inside the plot wherever its handle is: turned, slid or wrapped, in both envelopes and both themes', async () => {
  const rate = 48000;
  const cut = (frames, pins = {}) => ({ format: 2, sample_rate: rate, frames, pins, events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 0.5 * rate, pin: 'Gate In', value: 0 }] });
  // Stage 1 alone would take 2 s (1.2 s curved at Velocity In 6 V): a ghost
  // right of the plot's middle has its note turned left, past the left
  // edge on a plot narrower than twice the note; a point held at the
  // panel's slowest Rate says so in a line wider than a narrow plot; a
  // short plot leaves no room above or below a point half way up, nor
  // beside it for the note's widest line.
  const cases = [
    ['a ghost right of the middle', '', { width: 1280, height: 900 }, cut(3.4 * rate), 1],
    ['a ghost in the engineer\'s view, 600 px', '', { width: 600, height: 900 }, cut(3.4 * rate), 1, { engineer: true }],
    ['the slowest Rate said, 600 px', '', { width: 600, height: 900 },
      { format: 2, sample_rate: rate, frames: 3 * rate, pins: { 'Sustain Point': 3, 'Rate Scale (Secs)': 0.5 }, events: [{ at: 0, pin: 'Gate In', value: 10 }] }, 1, { dragTo: 2.9 * rate }],
    ['a ghost half way up a short plot', '', { width: 1280, height: 560 }, cut(3.4 * rate, { 'Level 1': 5 }), 1],
    ['the second envelope\'s curved ghost', '?module=env2', { width: 1280, height: 900 }, cut(2 * rate, { 'Curve 1': 6, 'Velocity In': 6 }), 1],
    ['the second envelope\'s curved ghost, 600 px', '?module=env2', { width: 600, height: 900 }, cut(1.8 * rate, { 'Curve 1': 6, 'Velocity In': 6 }), 1],
  ];
  for (const [k, [what, query, viewport, scenario, stage, how = {}]] of cases.entries()) {
    const p = await browser.newPage({ viewport, colorScheme: k % 2 ? 'dark' : 'light' });
    p.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await p.goto(pageUrl + query);
    await p.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
    if (how.engineer) await p.locator('#engineer').check();
    await p.evaluate((s) => window.designer.load(s), scenario);
    await settled(p);
    // The point chosen by Tab (past the gate edges), its note beside it.
    await p.locator('#plot').focus();
    for (let i = 0; i < 8 && !(await p.textContent('#point-note')).startsWith(`Stage ${stage}:`); i++) {
      await p.keyboard.press('Tab');
      await settled(p);
    }
    if (how.dragTo) {
      const box = await p.locator('#plot').boundingBox();
      const from = (await p.evaluate(() => window.designer.endPoints())).find((q) => q.stage === stage);
      const to = await p.evaluate(([f]) => window.designer.plotPosition(f, 10), [how.dragTo]);
      await p.mouse.move(box.x + from.x, box.y + from.y);
      await p.mouse.down();
      await p.mouse.move(box.x + to.x, box.y + from.y, { steps: 8 });
      await p.mouse.up();
      await settled(p);
      assert.match(await p.textContent('#point-note'), /the slowest Rate on the panel/, `${what}: held at the slowest Rate`);
    }
    const note = await p.evaluate(() => window.designer.pointNote());
    const said = (await p.textContent('#point-note')).replace(/^Stage \d+: /, '');
    assert.ok(note, `${what}: no note drawn`);
    // Every word of it, in lines that fit.
    assert.equal(note.lines.join(' '), said.split(' · ').join(' '), `${what}: the note drawn`);
    // The frame is the plot's: from its first frame to its last, above the time axis.
    const left = await p.evaluate(() => window.designer.plotPosition(0, 0));
    const right = await p.evaluate(([f]) => window.designer.plotPosition(f, 0), [scenario.frames]);
    const height = await p.locator('#plot').evaluate((c) => c.clientHeight);
    assert.deepEqual([note.frame.x0, note.frame.x1], [left.x, right.x], `${what}: the plot's frame`);
    assert.ok(note.frame.y0 > 0 && note.frame.y1 < height, `${what}: the plot's frame ${JSON.stringify(note.frame)}`);
    const { x0, y0, x1, y1, frame } = note;
    assert.ok(x0 >= frame.x0 && x1 <= frame.x1 && y0 >= frame.y0 && y1 <= frame.y1,
      `${what}: the note at ${JSON.stringify({ x0, y0, x1, y1 })} leaves the plot's frame ${JSON.stringify(frame)}`);
    // And the point it speaks of is not under it.
    const point = (await p.evaluate(() => window.designer.endPoints())).find((q) => q.stage === stage);
    assert.ok(point.x < x0 || point.x > x1 || point.y < y0 || point.y > y1, `${what}: the note covers its point at ${point.x}, ${point.y}`);
    await screen(p, `point-note-${k + 1}.png`);
    await p.close();
  }
});

test('a stage\'s time typed in ms, s or a note value sets its Rate; the field, the plot and the sheet say it in a musician\'s terms', async () => {
  const p = await openPage();
  const rate = 48000;
  await p.evaluate((s) => window.designer.load(s), {
    format: 2, sample_rate: rate, frames: 3 * rate, pins: { 'Sustain Point': 3 },
    events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 2.9 * rate, pin: 'Gate In', value: 0 }],
  });
  const frames = async (n) => (await p.evaluate(() => window.designer.stages())).find((x) => x.stage === n && !x.holding).frames;
  const field = (n) => p.locator(`#stage-time-${n}`);
  for (const [typed, seconds] of [['250 ms', 0.25], ['0.4 s', 0.4], ['1/8', 0.25], ['1/4d', 0.75]]) {
    await field(1).fill(typed);
    await field(1).press('Enter');
    await settled(p);
    assert.ok(Math.abs(await frames(1) - seconds * rate) < 60, `"${typed}": stage 1 takes ${await frames(1)} frames`);
  }
  // At 120 BPM 375 ms is a dotted 1/8, and the field and the plot's label say so.
  await field(2).fill('375ms');
  await field(2).press('Enter');
  await settled(p);
  await p.locator('#plot').focus();
  assert.match(await field(2).inputValue(), /^37\d(\.\d)? ms ≈ dotted 1\/8$/);
  assert.ok((await p.evaluate(() => window.designer.svg())).includes('750 ms ≈ dotted 1/4'), 'the plot\'s label of stage 1');
  if (screens) {
    await field(2).scrollIntoViewIfNeeded();
    await p.screenshot({ path: path.join(screens, 'stage-times-typed.png') });
  }
  await field(3).fill('soon');
  await field(3).press('Enter');
  assert.match(await p.textContent('#stage-time-3-note'), /"soon" is not a time/);
  await p.close();
});

test('Shift snaps times to a note grid at a tempo: end points and gate edges land on it, by mouse and keys; the link and undo keep it', async () => {
  const p = await openPage();
  const rate = 48000;
  await p.evaluate((s) => window.designer.load(s), {
    format: 2, sample_rate: rate, frames: 3 * rate,
    events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 2.9 * rate, pin: 'Gate In', value: 0 }],
  });
  const settle = async (act) => {
    await act();
    await settled(p);
  };
  await settle(() => p.locator('#snap-grid').selectOption('1/8'));
  await settle(async () => {
    await p.locator('#bpm').fill('120');
    await p.locator('#bpm').press('Tab');
    await p.locator('#bpm').fill('150');
    await p.locator('#bpm').press('Tab');
  });
  await settle(async () => {
    await p.locator('#bpm').fill('120');
    await p.locator('#bpm').press('Tab');
  });
  const box = await p.locator('#plot').boundingBox();
  const at = (frame, volts) => p.evaluate(([f, v]) => window.designer.plotPosition(f, v), [frame, volts]);
  const stage = async (n) => (await p.evaluate(() => window.designer.stages())).find((x) => x.stage === n && !x.holding);
  const endOf = async (n) => { const st = await stage(n); return st.begin + st.frames - 1; };
  const shiftDrag = async (from, to) => {
    await settle(async () => {
      await p.mouse.move(box.x + from.x, box.y + from.y);
      await p.mouse.down();
      await p.keyboard.down('Shift');
      await p.mouse.move(box.x + to.x, box.y + to.y, { steps: 8 });
      await p.mouse.up();
      await p.keyboard.up('Shift');
    });
  };
  // A 1/8 at 120 BPM is 250 ms, 12 000 frames: stage 1's end dragged to
  // about 0.77 s comes to 0.75 s, as near as its Rate can bring it.
  const eighth = 0.25 * rate;
  await shiftDrag(await at(await endOf(1), 10), await at(0.77 * rate, 8.1));
  const near = (frame, k) => Math.abs(frame - k * eighth) < 60;
  assert.ok(near(await endOf(1), 3), `stage 1 ends at frame ${await endOf(1)}`);
  assert.equal((await p.evaluate(() => window.designer.scenario())).pins['Level 1'], 8);
  // The gate-off edge, which moves by whole frames, lands on the grid itself.
  const laneY = box.y + box.height - 20;
  const off = await at(2.9 * rate, 0);
  await shiftDrag({ x: off.x, y: laneY - box.y }, { x: (await at(2.3 * rate, 0)).x, y: laneY - box.y });
  const gateOff = () => p.evaluate(() => window.designer.scenario().events.find((e) => e.pin === 'Gate In' && e.value === 0).at);
  assert.equal(await gateOff(), 9 * eighth);
  // Keys: Shift and the arrows go to the grid's next line, for the edge
  // (still selected) and for stage 1's end point (Tab past the two edges).
  await settle(() => p.keyboard.press('Shift+ArrowLeft'));
  assert.equal(await gateOff(), 8 * eighth);
  await p.locator('#plot').press('Escape');
  for (let i = 0; i < 3; i++) await p.keyboard.press('Tab');
  await settle(() => p.keyboard.press('Shift+ArrowRight'));
  assert.ok(near(await endOf(1), 4), `stage 1 ends at frame ${await endOf(1)}`);
  // The link holds the grid and the tempo; a 10 ms grid and 120 BPM are left out of it.
  const url = p.url();
  assert.match(url, /&grid=1\/8&bpm=120$/);
  const other = await openPage(url);
  assert.deepEqual(await other.evaluate(() => [document.getElementById('snap-grid').value, document.getElementById('bpm').value]), ['1/8', '120']);
  assert.deepEqual(await other.evaluate(() => window.designer.scenario()), await p.evaluate(() => window.designer.scenario()));
  await other.close();
  // A tempo that is not one is said beside its field and changes nothing.
  await p.locator('#bpm').fill('0');
  await p.locator('#bpm').press('Tab');
  assert.match(await p.textContent('#bpm-error'), /^Give a tempo in beats per minute/);
  assert.equal(new URL(p.url()).hash.endsWith('&grid=1/8&bpm=120'), true);
  // Undo takes the changes back one by one (the four moves, the tempo),
  // to 150 BPM, then 120 and the 10 ms grid.
  for (let i = 0; i < 5; i++) await settle(() => p.keyboard.press('Control+z'));
  assert.equal(await p.locator('#bpm').inputValue(), '150');
  await settle(() => p.keyboard.press('Control+z'));
  await settle(() => p.keyboard.press('Control+z'));
  assert.equal(await p.locator('#snap-grid').inputValue(), '10ms');
  assert.doesNotMatch(p.url(), /grid=/);
  await p.close();
});

test('dark mode follows the system, and the toggle picks light, dark or the system\'s', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, colorScheme: 'dark' });
  const p = await ctx.newPage();
  await p.goto(pageUrl);
  await p.waitForFunction(() => document.body.dataset.ready === 'true');
  // The plot's background and the page's, as drawn.
  const shade = () => p.evaluate(() => {
    const c = document.getElementById('plot');
    const [r, g, b] = c.getContext('2d').getImageData(4, 4, 1, 1).data;
    const page = getComputedStyle(document.documentElement).backgroundColor;
    // Inside stage 1's label box ("at 50 ms ..."), above its text.
    const x = Math.round(window.designer.plotPosition(window.designer.stages().find((s) => s.stage === 1).begin, 0).x) + 3;
    const l = c.getContext('2d').getImageData(x * devicePixelRatio, 55 * devicePixelRatio, 1, 1).data;
    return { plot: (r + g + b) / 3, label: (l[0] + l[1] + l[2]) / 3, page };
  });
  const dark = await shade();
  assert.ok(dark.plot < 80 && dark.label < 80, `a dark plot and dark stage labels: ${JSON.stringify(dark)}`);
  await p.screenshot({ path: path.join(shots, 'page-1366x768-dark.png') });
  await p.click('#theme'); // light
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  const light = await shade();
  assert.ok(light.plot > 200 && light.label > 200 && light.page !== dark.page, JSON.stringify(light));
  await p.screenshot({ path: path.join(shots, 'page-1366x768-light.png') });
  await p.click('#theme'); // dark
  assert.ok((await shade()).plot < 80);
  // Kept for the next visit.
  await p.reload();
  await p.waitForFunction(() => document.body.dataset.ready === 'true');
  assert.equal(await p.textContent('#theme'), 'Theme: dark');
  await p.click('#theme'); // the system's: dark here
  assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), undefined);
  assert.ok((await shade()).plot < 80);
  await ctx.close();
});

test('extreme values draw, in bounded time: a tiny or huge range, infinities, not-a-number', async () => {
  const gateAt0 = [{ at: 0, pin: 'Gate In', value: 10 }];
  // The picture is the render of the settings: its least and greatest
  // sample those a scan of the render finds, NaN passed over.
  const drawnAsRendered = async (what) => {
    await settled(page);
    const [drawn, scanned] = await page.evaluate(() => {
      const samples = window.designer.render(window.designer.scenario());
      let lo = Infinity, hi = -Infinity;
      for (const v of samples) { if (v < lo) lo = v; if (v > hi) hi = v; }
      const { lo: dlo, hi: dhi } = window.designer.drawnRange(0, samples.length);
      return [[dlo, dhi], [lo, hi]].map((pair) => pair.map(String));
    });
    assert.deepEqual(drawn, scanned, what);
    assert.notEqual(await page.getAttribute('#status', 'class'), 'error', what);
  };
  for (const pins of [
    { 'Overall Level': 1e-16 }, // a range of 1e-17 V
    { 'Rate 1': -3.4e39 }, // a level of about 1e-39 V: denormal floats
    { 'Level 1': 3e38, 'Level 2': 'inf' },
    { 'Level 1': 'nan', 'Overall Level': '-inf' },
  ]) {
    await page.evaluate((s) => window.designer.load(s), { format: 2, frames: 48000, pins, events: gateAt0 });
    await drawnAsRendered(JSON.stringify(pins));
  }
  // Typed into its field, too.
  await page.locator('input.volts[data-pin="Overall Level"]').fill('1e-20');
  await page.locator('input.volts[data-pin="Overall Level"]').press('Enter');
  await drawnAsRendered('Overall Level 1e-20 typed');
  assert.equal((await page.evaluate(() => window.designer.scenario())).pins['Overall Level'], 1e-20);
});

test('the plot draws each column from the engine\'s summary of its samples: the least and greatest a scan finds, with the module asleep, in blocks across the chunks, with NaN', async () => {
  const gate = (frames) => frames.map((at, i) => ({ at, pin: 'Gate In', value: i % 2 ? 0 : 10 }));
  for (const s of [
    // At rest and asleep most of the time; a hold that sleeps; blocks that
    // do not divide the summary's chunks, and one frame a block.
    { format: 2, sample_rate: 48000, frames: 200000, block_size: 1024, pins: { 'Rate Scale (Secs)': 0.5 }, events: gate([100, 30000, 150000, 160000]) },
    { format: 2, sample_rate: 48000, frames: 100000, block_size: 100, pins: { 'Sustain Point': '3', 'Rate Scale (Secs)': 0.5 }, events: gate([7, 60001]) },
    { format: 2, sample_rate: 1000, frames: 3000, block_size: 1, pins: { 'Rate Scale (Secs)': 0.5 }, events: gate([5, 2000]) },
    { format: 2, sample_rate: 48000, frames: 50000, block_size: 64, pins: { 'Level 2': 'nan', 'Level 4': '-inf' }, events: gate([0]) },
  ]) {
    const wrong = await page.evaluate((s) => {
      window.designer.load(s);
      const samples = window.designer.render(s);
      const scan = (from, to) => {
        let lo = Infinity, hi = -Infinity;
        for (let i = from; i < to; i++) { if (samples[i] < lo) lo = samples[i]; if (samples[i] > hi) hi = samples[i]; }
        return { lo, hi };
      };
      const out = [];
      const check = (from, to) => {
        const want = scan(from, to), got = window.designer.drawnRange(from, to);
        if (!Object.is(got.lo, want.lo) && !(got.lo === 0 && want.lo === 0)) out.push(`[${from}, ${to}) least ${got.lo}, a scan ${want.lo}`);
        if (!Object.is(got.hi, want.hi) && !(got.hi === 0 && want.hi === 0)) out.push(`[${from}, ${to}) greatest ${got.hi}, a scan ${want.hi}`);
      };
      // Every stretch of 64, 256 and 1000 frames end to end (the first two
      // the summary's own chunks, alone and four at a time), and ranges
      // anywhere.
      for (const length of [64, 256, 1000])
        for (let from = 0; from < samples.length; from += length) check(from, Math.min(samples.length, from + length));
      let seed = 1;
      const next = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
      for (let k = 0; k < 400; k++) {
        const from = next(samples.length);
        check(from, Math.min(samples.length, from + 1 + next(k % 2 ? 200 : 20000)));
      }
      let lo = 0, hi = 0;
      for (const v of samples) { if (v < lo && v !== -Infinity) lo = v; else if (v > hi && v !== Infinity) hi = v; }
      const range = window.designer.drawnRange(0, 1).range;
      if (range[0] !== lo || range[1] !== hi) out.push(`range ${range}, a scan ${[lo, hi]}`);
      return out.slice(0, 5);
    }, s);
    assert.deepEqual(wrong, [], JSON.stringify(s));
  }
});

test('a scenario the page will not take says why: numbers JSON cannot hold, more events than the page shows', async () => {
  const kept = await page.evaluate(() => window.designer.scenario());
  const refusal = (s) => page.evaluate((x) => {
    const s = x.nan ? { ...x.s, pins: { 'Rate 1': NaN } } : x.inf ? { ...x.s, events: [{ at: 0, pin: 'Gate In', value: -Infinity }] } : x.s;
    try { window.designer.load(s); } catch (e) { return e.message; }
    return 'accepted';
  }, s);
  assert.equal(await refusal({ s: { frames: 100 }, nan: true }), 'scenario: /pins/Rate 1: NaN is not a number JSON can hold; give it as the text "nan"');
  assert.equal(await refusal({ s: { frames: 100 }, inf: true }), 'scenario: /events/0/value: -Infinity is not a number JSON can hold; give it as the text "-inf"');
  const many = Array.from({ length: 10001 }, (_, i) => ({ at: i, pin: 'Gate In', value: i % 2 ? 0 : 10 }));
  assert.equal(await refusal({ s: { frames: 20000, events: many } }),
    'scenario: /events: 10001 events; the page shows at most 10000 (pxhost render reads up to 1000000)');
  assert.deepEqual(await page.evaluate(() => window.designer.scenario()), kept);
  // The page's limit is the most it takes.
  await page.evaluate((s) => window.designer.load(s), { format: 2, frames: 20000, events: many.slice(0, 10000) });
  assert.equal((await page.evaluate(() => window.designer.scenario())).events.length, 10000);
});

test('a link the page cannot open keeps its message and its address', async () => {
  const hashOf = (s) => '#scenario=' + Buffer.from(JSON.stringify(s)).toString('base64url');
  for (const [hash, message] of [
    [hashOf({ frames: -5 }), /^This link's settings could not be opened .*: link: \/frames: /],
    ['#scenario=eyJmcmFtZXMiOiA', /cut or changed: they are not a scenario's JSON/],
    ['#scenario=a$b', /cut or changed: they hold characters/],
    ['#settings', /the address ends in "#settings"/],
  ]) {
    const p = await openPage(pageUrl + hash);
    assert.equal(await p.getAttribute('#status', 'class'), 'error', hash);
    assert.match(await p.textContent('#status'), message);
    assert.equal(new URL(p.url()).hash, new URL(pageUrl + hash).hash, 'the address is kept');
    // The defaults are drawn; a change takes the address over.
    await p.locator('input.volts[data-pin="Level 1"]').fill('3');
    await p.locator('input.volts[data-pin="Level 1"]').press('Enter');
    await p.waitForFunction(() => location.hash.startsWith('#scenario=') && document.getElementById('status').className !== 'error');
    await p.close();
  }
});

test('the live path (the AudioWorklet, rendered offline) plays the block render\'s samples for the same gate times', async () => {
  for (const f of ['sustain_and_release.json', 'retrigger_during_release.json', 'release_stage_off.json']) {
    const s = { ...readExample(f), sample_rate: 48000 };
    // Blocks that do not divide the worklet's 128-frame quantum, too.
    for (const blockSize of [1024, 100]) {
      const x = { ...s, block_size: blockSize };
      assertSameBits(await pageBits(page, x, true), await pageBits(page, x), `${f}, blocks of ${blockSize}, live`);
    }
  }
});

test('the accessibility audit finds nothing serious or critical, in both themes, at 1366 and 800 px, with the dialogs open', async () => {
  const found = [];
  for (const [width, height, colorScheme] of [[1366, 768, 'light'], [1366, 768, 'dark'], [800, 900, 'dark']]) {
    const ctx = await browser.newContext({ viewport: { width, height }, colorScheme });
    const p = await ctx.newPage();
    await p.goto(pageUrl);
    await p.waitForFunction(() => document.body.dataset.ready === 'true');
    await p.addScriptTag({ content: axeSource });
    const audit = async (what) => {
      const v = await p.evaluate(async () => (await window.axe.run(document)).violations
        .filter((x) => x.impact === 'serious' || x.impact === 'critical')
        .map((x) => `${x.id} (${x.impact}): ${x.nodes.map((n) => n.target.join(' ')).join(', ')}`));
      found.push(...v.map((x) => `${width} px ${colorScheme}, ${what}: ${x}`));
    };
    await audit('the page');
    await p.click('#help-open');
    await audit('the help');
    await p.keyboard.press('Escape');
    await p.click('#sheet-open');
    await audit('the patch sheet');
    await ctx.close();
  }
  assert.deepEqual(found, []);
});

test('every control is reached with Tab, and a preset and the patch sheet work from the keyboard', async () => {
  const p = await openPage();
  const controls = await p.evaluate(() => Array.from(document.querySelectorAll('main button, main input, main select, main canvas[tabindex], header button'))
    .filter((e) => !e.disabled && e.offsetParent !== null).map((e) => e.id || e.dataset.preset || e.dataset.pin + ' ' + e.type));
  const reached = new Set();
  await p.locator('#theme').focus();
  for (let i = 0; i < controls.length * 3 && reached.size < controls.length; i++) {
    reached.add(await p.evaluate(() => { const e = document.activeElement; return e.id || e.dataset.preset || e.dataset.pin + ' ' + e.type; }));
    await p.keyboard.press('Tab');
  }
  assert.deepEqual(controls.filter((c) => !reached.has(c)), [], 'controls Tab does not reach');
  // A preset, chosen with Enter, loads; the patch sheet opens with Enter and closes with Escape.
  await p.locator('.preset[data-preset="Organ"]').focus();
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => window.designer.scenario().pins['Rate 1'] === 10);
  await p.locator('#sheet-open').focus();
  await p.keyboard.press('Enter');
  assert.ok(await p.locator('#sheet').evaluate((d) => d.open));
  assert.match(await p.locator('#sheet-body').textContent(), /Rate 1\s*10 V/);
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('#sheet').evaluate((d) => d.open), false);
  await p.close();
});

// The screenshots looked at for the notes (DESIGNER_SCREENS, when given).
const screens = process.env.DESIGNER_SCREENS;
const screen = async (p, name) => { if (screens) { fs.mkdirSync(screens, { recursive: true }); await p.locator('#plot').screenshot({ path: path.join(screens, name) }); } };

test('a key plays the sound: the gate held while it is, the playhead moving and the gate in the lane; the sound downloaded is pxhost\'s render of the patch', async () => {
  const audible = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  try {
    const p = await openPage(pageUrl, audible);
    await p.locator('.preset[data-preset="Pad swell"]').click();
    await settled(p);
    assert.deepEqual(await p.evaluate(() => window.designer.live()), { playing: false, gate: false, frame: -1, stage: 0 });
    await p.locator('#plot').focus();
    await p.keyboard.down('a');
    await p.waitForFunction(() => { const l = window.designer.live(); return l.playing && l.gate && l.stage === 1; });
    const first = await p.evaluate(() => window.designer.live().frame);
    // Held for a musical half second.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const held = await p.evaluate(() => window.designer.live());
    assert.ok(held.gate && held.frame > first, `the playhead moved: ${first} then ${JSON.stringify(held)}`);
    // The gate lane shows the live gate: its colour between the rise and the playhead.
    await p.waitForFunction(() => {
      const c = document.getElementById('plot');
      const rise = window.designer.scenario().events.find((e) => e.pin === 'Gate In' && e.value > 0).at;
      const x = window.designer.plotPosition(rise + 100, 0).x + 2;
      const [r, g, b] = c.getContext('2d').getImageData(Math.round(x * devicePixelRatio), Math.round((c.clientHeight - 22) * devicePixelRatio), 1, 1).data;
      return r === 0xe8 && g === 0x59 && b === 0x0c;
    });
    await screen(p, 'playhead-mid-note.png');
    await p.keyboard.up('a');
    await p.waitForFunction(() => !window.designer.live().gate);
    // Typing in a field never plays; the key's note through the scripts' call does.
    await p.locator('#b-label').press('a');
    assert.equal((await p.evaluate(() => window.designer.live())).gate, false, 'a key typed into a field played');
    await p.evaluate(() => window.designer.pressKey(64, 100));
    await p.waitForFunction(() => window.designer.live().gate);
    await p.evaluate(() => window.designer.releaseKey(64));
    await p.waitForFunction(() => !window.designer.live().gate);

    // The sound, named after the preset, is pxhost's render of the patch.
    const dir = scratchDir();
    const [download] = await Promise.all([p.waitForEvent('download'), p.click('#sound-wav')]);
    assert.equal(download.suggestedFilename(), 'pad-swell.wav');
    const wav = path.join(dir, 'page.wav');
    await download.saveAs(wav);
    const patchFile = path.join(dir, 'pad.patch.json');
    fs.writeFileSync(patchFile, JSON.stringify(await p.evaluate(() => window.designer.patch())));
    const nativeWav = path.join(dir, 'native.wav');
    execFileSync(pxhost, ['render', patchFile, '--audio', nativeWav]);
    assert.ok(fs.readFileSync(wav).equals(fs.readFileSync(nativeWav)), 'the sound is not pxhost\'s bytes');
    const [patchDownload] = await Promise.all([p.waitForEvent('download'), p.click('#patch-json')]);
    assert.equal(patchDownload.suggestedFilename(), 'pad-swell.patch.json');
    const saved = path.join(dir, 'saved.patch.json');
    await patchDownload.saveAs(saved);
    assert.deepEqual(JSON.parse(fs.readFileSync(saved, 'utf8')), JSON.parse(fs.readFileSync(patchFile, 'utf8')));
    await p.close();

    // A MIDI keyboard (a stand-in for Web MIDI's one input): note on and
    // off, and a note on at velocity 0 as note off, as keyboards send them.
    const m = await audible.newPage();
    await m.addInitScript(() => {
      const input = { type: 'input', state: 'connected', onmidimessage: null };
      window.midiInput = input;
      navigator.requestMIDIAccess = async () => ({ inputs: new Map([['k', input]]), onstatechange: null });
    });
    await m.goto(pageUrl);
    await m.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
    assert.equal(await m.textContent('#midi'), 'MIDI: 1 input');
    const send = (bytes) => m.evaluate((b) => window.midiInput.onmidimessage({ data: Uint8Array.from(b) }), bytes);
    await send([0x90, 60, 100]);
    await m.waitForFunction(() => window.designer.live().gate);
    await send([0x80, 60, 0]);
    await m.waitForFunction(() => !window.designer.live().gate);
    await send([0x91, 67, 127]);
    await m.waitForFunction(() => window.designer.live().gate);
    await send([0x91, 67, 0]);
    await m.waitForFunction(() => !window.designer.live().gate);
    await m.close();
  } finally {
    await audible.close();
  }
});

test('the live sound (the AudioWorklet, rendered offline) is the patch\'s render for the same gate times', async () => {
  for (const f of ['sustain_and_release.json', 'retrigger_during_release.json']) {
    for (const blockSize of [1024, 100]) {
      const x = { ...readExample(f), sample_rate: 48000, block_size: blockSize };
      const [live, block] = await page.evaluate(async (s) => {
        const bits = (a) => Array.from(new Uint32Array(a.buffer, a.byteOffset, a.length));
        return [bits(await window.designer.renderLive(s, true)), bits(window.designer.renderSound(s))];
      }, x);
      assertSameBits(Uint32Array.from(live), Uint32Array.from(block), `${f}, blocks of ${blockSize}, the sound live`);
    }
  }
});

// How long the page is held is a figure of the machine's load as much as of
// the page, so make bench-designer measures it against its 50 ms goal; here
// the render of such a link is held to the worker, and the gap is reported.
test('a link of 28 800 000 frames in blocks of 1 with 10 000 events, imported and edited, is rendered in the worker, never on the page', async (t) => {
  const p = await openPage();
  const rate = 192000, frames = 28800000;
  const events = Array.from({ length: 10000 }, (_, i) => ({ at: i * 2880, pin: 'Gate In', value: i % 2 ? 0 : 10 }));
  const file = path.join(scratchDir(), 'heavy.json');
  fs.writeFileSync(file, JSON.stringify({ format: 2, sample_rate: rate, block_size: 1, frames, events }));
  // The longest gap between ticks of a 10 ms timer, from here on.
  await p.evaluate(() => {
    window.gaps = { last: performance.now(), longest: 0 };
    setInterval(() => { const t = performance.now(); window.gaps.longest = Math.max(window.gaps.longest, t - window.gaps.last); window.gaps.last = t; }, 10);
  });
  await p.setInputFiles('#import', file);
  await p.waitForFunction((n) => document.getElementById('status').textContent.startsWith(`${n} frames`), frames, { timeout: 60000 });
  // An edit while it renders, and one after: each a render of its own, the stale one dropped.
  await p.locator('input[type=range][data-pin="Rate 1"]').fill('5');
  await p.locator('input[type=range][data-pin="Rate 1"]').fill('6');
  await p.waitForFunction(() => !document.getElementById('status').textContent.startsWith('Rendering'), null, { timeout: 60000 });
  await settled(p);
  const longest = await p.evaluate(() => window.gaps.longest);
  const stats = await p.evaluate(() => window.designer.timing());
  assert.equal(stats.largestInWorker, frames, 'the link rendered in the worker');
  assert.ok(stats.largestHere < frames, `a render of ${stats.largestHere} frames made on the page's thread`);
  t.diagnostic(`the page's longest hold: ${longest.toFixed(1)} ms`);
  await p.close();
});

// The second envelope: opened from the chooser, its curves bent and its
// loops set on the plot, its presets, and a note's velocity into its own
// Velocity In; every render held to pxhost's through its library.
const pageBitsOf = async (p) => pageBits(p, await p.evaluate(() => window.designer.scenario()));
const pxhostOfPage = async (p) => {
  const file = path.join(scratchDir(), 'env2.json');
  fs.writeFileSync(file, JSON.stringify(await p.evaluate(() => window.designer.scenario())));
  return pxhostEnvBits(file, module2File);
};

test('the chooser opens the second envelope with the settings kept, its pins from its pin reference, its renders pxhost\'s', async () => {
  const p = await openPage();
  await p.evaluate((s) => window.designer.load(s), readExample('sustain_and_release.json'));
  await settled(p);
  const kept = await p.evaluate(() => window.designer.scenario());
  await Promise.all([p.waitForNavigation(), p.selectOption('#module', 'env2')]);
  await p.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  assert.equal(new URL(p.url()).searchParams.get('module'), 'env2');
  assert.deepEqual(await p.evaluate(() => window.designer.module()),
    { key: 'env2', file: '8stage_env2.pxp', id: 'JTB_8stageEnv2', name: 'JTB 8-stage Envelope 2' });
  // Every pin of the first envelope as it was; the new ones at their defaults.
  const now = await p.evaluate(() => window.designer.scenario());
  for (const [pin, value] of Object.entries(kept.pins)) assert.equal(now.pins[pin], value, pin);
  assert.deepEqual(now.events, kept.events);
  assert.equal(now.pins['Curve 3'], 0);
  assert.equal(now.pins['Retrigger'], 'From zero');
  // Its controls, each with its help from the second envelope's reference.
  const reference = JSON.parse(fs.readFileSync(path.join(root, '8stage_env2/pin_reference.json'), 'utf8'));
  for (const name of ['Curve 8', 'Velocity In']) {
    assert.equal(await p.locator(`input[type=range][data-pin="${name}"]`).count(), 1, name);
  }
  for (const name of ['Loop Start', 'Free Run', 'Retrigger']) {
    const entry = reference.pins.find((q) => q.name === name);
    const labels = await p.locator(`select[data-pin="${name}"] option`).allTextContents();
    assert.deepEqual(labels, entry.values.map((v) => v.label), name);
  }
  assertSameBits(await pageBitsOf(p), await pxhostOfPage(p), 'the second envelope');
  await p.close();
});

// A drag on a stage's middle handle, `dy` pixels down.
async function dragCurve(p, stage, dy) {
  const box = await p.locator('#plot').boundingBox();
  const h = (await p.evaluate(() => window.designer.curveHandles())).find((q) => q.stage === stage);
  assert.ok(h, `stage ${stage} has a curve handle`);
  await p.mouse.move(box.x + h.x, box.y + h.y);
  await p.mouse.down();
  await p.mouse.move(box.x + h.x, box.y + h.y + dy / 2, { steps: 3 });
  await p.mouse.move(box.x + h.x, box.y + h.y + dy, { steps: 3 });
  await p.mouse.up();
  await settled(p);
}

test('dragging the middle of a stage bends its curve: Curve N set, the plot drawn from the module\'s render, the patch pxhost\'s', async () => {
  const p = await openPage(pageUrl + '?module=env2');
  // Up on a rising stage, or down on a falling one, is further along its
  // way at the middle: a positive Curve (fast, then slowing); the other way negative.
  for (const [stage, dy, sign] of [[1, 60, -1], [2, 40, 1], [8, -40, -1]]) {
    const before = await p.evaluate((n) => window.designer.scenario().pins[`Curve ${n}`], stage);
    await dragCurve(p, stage, dy);
    const curve = await p.evaluate((n) => window.designer.scenario().pins[`Curve ${n}`], stage);
    assert.ok(Math.sign(curve) === sign && curve !== before && Math.abs(curve) <= 10, `stage ${stage}: Curve ${stage} is ${curve}`);
    // The handle follows the pointer: it is drawn on the module's own samples.
    const expected = await pxhostOfPage(p);
    assertSameBits(await pageBitsOf(p), expected, `Curve ${stage} at ${curve} V`);
    const handle = (await p.evaluate(() => window.designer.curveHandles())).find((q) => q.stage === stage);
    const drawn = await p.evaluate(() => window.designer.stages());
    assert.ok(handle && drawn.some((s) => s.stage === stage), `stage ${stage} still drawn`);
  }
  // A stage after one that jumps (Pluck's Rate 1 at 10 V passes within a
  // frame) starts from that one's level: it has its handle and bends too.
  const bent = await p.evaluate(() => JSON.stringify(window.designer.scenario()));
  await p.locator('.preset[data-preset="Pluck"]').click();
  await settled(p);
  await dragCurve(p, 2, 50);
  const plucked = await p.evaluate(() => window.designer.scenario().pins['Curve 2']);
  assert.ok(plucked > 0, `Pluck's fall bent down: Curve 2 is ${plucked}`);
  assertSameBits(await pageBitsOf(p), await pxhostOfPage(p), `Pluck with Curve 2 at ${plucked} V`);
  await p.locator('#undo').click();
  await p.waitForFunction(() => window.designer.scenario().pins['Curve 2'] === 0);
  await p.locator('#undo').click();
  await p.waitForFunction((s) => JSON.stringify(window.designer.scenario()) === s, bent);
  // The view kept Pluck's second: the whole render again.
  await p.locator('#fit').click();
  await settled(p);
  // Drags are undone one at a time.
  await p.locator('#undo').click();
  await p.waitForFunction(() => window.designer.scenario().pins['Curve 8'] === 0);
  await dragCurve(p, 8, -40);
  await screen(p, 'env2-curves-bent.png');
  // The sound of the bent shape: the page's and pxhost's of patch().
  const dir = scratchDir();
  const patchFile = path.join(dir, 'bent.patch.json');
  const patch = await p.evaluate(() => window.designer.patch());
  assert.equal(patch.modules[0].module, '8stage_env2.pxp');
  fs.writeFileSync(patchFile, JSON.stringify(patch));
  const csv = path.join(dir, 'bent.csv');
  execFileSync(pxhost, ['render', patchFile, '--csv', csv]);
  const sound = await p.evaluate(() => { const s = window.designer.renderSound(window.designer.scenario()); return Array.from(new Uint32Array(s.buffer, s.byteOffset, s.length)); });
  assertSameBits(Uint32Array.from(sound), csvColumnBits(fs.readFileSync(csv, 'utf8'), 'vca/Audio Out'), 'the patch\'s sound');
  await p.close();
});

test('a loop set from a stage label\'s menu is drawn where the module went round it, and taken away again', async () => {
  const p = await openPage(pageUrl + '?module=env2');
  const box = await p.locator('#plot').boundingBox();
  const choose = async (stage, item) => {
    const label = (await p.evaluate(() => window.designer.stageLabels())).find((q) => q.stage === stage);
    assert.ok(label, `stage ${stage} has a label`);
    await p.mouse.click(box.x + (label.x0 + label.x1) / 2, box.y + (label.y0 + label.y1) / 2, { button: 'right' });
    await p.getByRole('menuitem', { name: item }).click();
    await settled(p);
  };
  const gate = (await p.evaluate(() => window.designer.scenario())).events.filter((e) => e.pin === 'Gate In').map((e) => e.at);
  await choose(3, 'Loop stage 3 alone');
  await choose(2, 'Loop from stage 2 to 3');
  const pins = await p.evaluate(() => window.designer.scenario().pins);
  assert.deepEqual([pins['Loop Start'], pins['Loop End']], ['2', '3']);
  const loops = await p.evaluate(() => window.designer.loops());
  assert.equal(loops.length, 1, JSON.stringify(loops));
  assert.deepEqual([loops[0].from, loops[0].to], [2, 3]);
  // Gone round while the gate is held, left as it falls.
  assert.ok(loops[0].begin > gate[0] && loops[0].end === gate[1], JSON.stringify({ loops, gate }));
  assertSameBits(await pageBitsOf(p), await pxhostOfPage(p), 'looped 2 to 3');
  await screen(p, 'env2-loop-2-3.png');
  // The menu from the keyboard, on the selected point's stage.
  await p.locator('#plot').focus();
  await p.keyboard.press('Tab');
  await p.keyboard.press('Tab');
  await p.keyboard.press('Tab');
  await p.keyboard.press('Shift+F10');
  await p.getByRole('menuitem', { name: 'No loop' }).press('Enter');
  await settled(p);
  assert.deepEqual(await p.evaluate(() => window.designer.loops()), []);
  assert.equal(await p.evaluate(() => window.designer.scenario().pins['Loop Start']), 'Off');
  await p.close();
});

test('with the second envelope, a stage the gate cuts short keeps a ghost where the module would end it, straight, curved, scaled or looped, and the ghost drags its Rate', async () => {
  const p = await openPage(pageUrl + '?module=env2');
  const rate = 48000;
  const rise = { at: 0, pin: 'Gate In', value: 10 };
  const gate = [rise, { at: 0.5 * rate, pin: 'Gate In', value: 0 }];
  // pxhost's render of the page's settings with the gate held from its rise.
  const held = async () => {
    const scenario = await p.evaluate(() => window.designer.scenario());
    const file = path.join(scratchDir(), 'held.json');
    fs.writeFileSync(file, JSON.stringify({ ...scenario, frames: 4 * rate, events: [rise] }));
    return new Float32Array(pxhostEnvBits(file, module2File).buffer);
  };
  const pointOf = async (stage) => (await p.evaluate(() => window.designer.endPoints())).find((q) => q.stage === stage);
  const target1 = async () => (await p.evaluate(() => window.designer.stages())).find((q) => q.stage === 1).target;
  // The frame the held render reaches stage 1's target on, and the point's
  // last frame: a stage's stretch ends on the frame before that one, where
  // the module does not reach it sooner by rounding.
  const assertAtHeldEnd = async (point, what) => {
    const samples = await held(), target = await target1();
    const first = samples.indexOf(target);
    assert.ok(first > 0 && samples[point.frame + 1] === target && point.frame + 1 - first <= 1,
      `${what}: the point's last frame is ${point.frame}, the held render reaches ${target} at ${first}`);
    return first;
  };
  // Rate Scale 2 s: stage 1 at Rate 0 V takes 2 s for 10 V, 1.2 s for 6 V.
  for (const [what, pins, seconds] of [
    ['straight', {}, 2],
    ['curved, at Velocity In 6 V', { 'Curve 1': 6, 'Velocity In': 6 }, 1.2],
    ['looped, stages 1 and 2', { 'Loop Start': '1', 'Loop End': '2', 'Level 2': 3 }, 2],
  ]) {
    await p.evaluate((s) => window.designer.load(s), { format: 2, sample_rate: rate, frames: 3 * rate, pins, events: gate });
    await settled(p);
    const ghost = await pointOf(1);
    assert.ok(ghost && ghost.ghost, `${what}: stage 1 has a ghost`);
    const first = await assertAtHeldEnd(ghost, what);
    assert.ok(Math.abs(first - seconds * rate) < 0.03 * seconds * rate, `${what}: held, stage 1 ends at ${first}`);
  }
  // Curved and scaled: the handle is drawn where the point is, in stage
  // 1's colour, as the first envelope's ghost is.
  await p.evaluate((s) => window.designer.load(s), { format: 2, sample_rate: rate, frames: 3 * rate, pins: { 'Curve 1': 6, 'Velocity In': 6 }, events: gate });
  await settled(p);
  let ghost = await pointOf(1);
  const drawn = await ghostPixels(p, ghost);
  assert.ok(drawn > 0, 'no ghost handle drawn where stage 1 would have ended');
  await screen(p, 'env2-ghost-handle.png');
  const box = await p.locator('#plot').boundingBox();
  const drag = async (from, toFrame) => {
    const to = await p.evaluate(([f, v]) => window.designer.plotPosition(f, v), [toFrame, 6]);
    await p.mouse.move(box.x + from.x, box.y + from.y);
    await p.mouse.down();
    await p.keyboard.down('Shift');
    await p.mouse.move(box.x + to.x, box.y + to.y, { steps: 8 });
    await p.mouse.up();
    await p.keyboard.up('Shift');
    await settled(p);
  };
  // To 0.9 s, still past the gate's fall: a ghost there, its Rate set and
  // its curve, level and velocity kept.
  await drag(ghost, 0.9 * rate);
  const pins = (await p.evaluate(() => window.designer.scenario())).pins;
  assert.deepEqual([pins['Level 1'], pins['Curve 1'], pins['Velocity In']], [10, 6, 6]);
  assert.ok(pins['Rate 1'] > 2 && pins['Rate 1'] < 3, `Rate 1 ${pins['Rate 1']}`);
  ghost = await pointOf(1);
  assert.ok(ghost.ghost, 'still cut short at 0.9 s');
  const first = await assertAtHeldEnd(ghost, 'dragged to 0.9 s');
  assert.ok(Math.abs(first - 0.9 * rate) < 60, `held, stage 1 now ends at ${first}`);
  assert.ok((await p.evaluate(() => window.designer.curveHandles())).some((h) => h.stage === 1), 'the curve keeps its middle handle');
  // To 0.3 s, before the fall: no longer a ghost; the page draws pxhost's render.
  await drag(ghost, 0.3 * rate);
  const point = await pointOf(1);
  assert.ok(!point.ghost && Math.abs(point.frame - 0.3 * rate) < 60, JSON.stringify(point));
  assert.ok((await p.evaluate(() => window.designer.stages())).some((x) => x.stage === 2), 'stage 2 runs once stage 1 ends in time');
  assertSameBits(await pageBitsOf(p), await pxhostOfPage(p), 'stage 1 dragged to 0.3 s');
  await p.close();
});

test('the second envelope\'s presets: each loads and renders as pxhost does, and every number it gives is in the render', async () => {
  const p = await openPage(pageUrl + '?module=env2');
  const presets = await p.evaluate(() => window.designer.presets());
  const own = presets.filter((q) => ['LFO', 'Plucked curve', 'Legato line'].includes(q.name));
  assert.equal(own.length, 3);
  assert.deepEqual(wrongClaims(own, module2File), []);
  for (const { name, scenario } of own) {
    await p.locator(`.preset[data-preset="${name}"]`).click();
    await settled(p);
    assertSameBits(await pageBitsOf(p), await pxhostOfPage(p), name);
    await screen(p, `env2-preset-${name.toLowerCase().replace(/ /g, '-')}.png`);
    const pins = await p.evaluate(() => window.designer.scenario().pins);
    for (const [pin, value] of Object.entries(scenario.pins)) assert.equal(pins[pin], value, `${name}: ${pin}`);
  }
  // What each is for: the LFO loops with no gate, the legato line never
  // falls to 0 V between its notes (From zero would).
  await p.locator('.preset[data-preset="LFO"]').click();
  await settled(p);
  const lfo = await p.evaluate(() => window.designer.loops());
  assert.ok(lfo.length === 1 && lfo[0].from === 1 && lfo[0].to === 2, JSON.stringify(lfo));
  const legato = own.find((q) => q.name === 'Legato line').scenario;
  const fromZero = { ...legato, pins: { ...legato.pins, Retrigger: 'From zero' } };
  const file = path.join(scratchDir(), 'zero.json');
  fs.writeFileSync(file, JSON.stringify(fromZero));
  const v = new Float32Array(pxhostEnvBits(file, module2File).buffer);
  // (it starts stage 1 from 0 V: its first sample is a step above it).
  const low = v.slice(48000 * 0.3, 48000 * 1.59).reduce((a, x) => Math.min(a, x), Infinity);
  assert.ok(low < 0.01, `From zero falls to ${low * 10} V between the notes, not to about 0 V`);
  await p.close();
});

test('the second envelope\'s page and its loop menu: nothing serious or critical in the accessibility audit, in both themes', async () => {
  const found = [];
  for (const colorScheme of ['light', 'dark']) {
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, colorScheme });
    const p = await ctx.newPage();
    await p.goto(pageUrl + '?module=env2');
    await p.waitForFunction(() => document.body.dataset.ready === 'true');
    await p.addScriptTag({ content: axeSource });
    const audit = async (what) => {
      const v = await p.evaluate(async () => (await window.axe.run(document)).violations
        .filter((x) => x.impact === 'serious' || x.impact === 'critical')
        .map((x) => `${x.id} (${x.impact}): ${x.nodes.map((n) => n.target.join(' ')).join(', ')}`));
      found.push(...v.map((x) => `${colorScheme}, ${what}: ${x}`));
    };
    await audit('the page');
    const box = await p.locator('#plot').boundingBox();
    const label = (await p.evaluate(() => window.designer.stageLabels())).find((q) => q.stage === 2);
    await p.mouse.click(box.x + (label.x0 + label.x1) / 2, box.y + (label.y0 + label.y1) / 2, { button: 'right' });
    await p.getByRole('menu').waitFor();
    await audit('the loop menu');
    await ctx.close();
  }
  assert.deepEqual(found, []);
});

test('with the second envelope, a note\'s velocity feeds its Velocity In and leaves the VCA at unity', async () => {
  const p = await openPage(pageUrl + '?module=env2');
  await p.locator('.preset[data-preset="Pluck"]').click();
  await settled(p);
  const scenario = await p.evaluate(() => window.designer.scenario());
  const live = Uint32Array.from(await p.evaluate(async (s) => {
    const samples = await window.designer.renderLive(s, false, 64);
    return Array.from(new Uint32Array(samples.buffer, samples.byteOffset, samples.length));
  }, scenario));
  const file = path.join(scratchDir(), 'velocity.json');
  fs.writeFileSync(file, JSON.stringify({ ...scenario, pins: { ...scenario.pins, 'Velocity In': (10 * 64) / 127 } }));
  const expected = pxhostEnvBits(file, module2File);
  assertSameBits(live, expected, 'Env Out played at velocity 64');
  const peak = Math.max(...new Float32Array(expected.buffer));
  assert.ok(peak > 0.49 && peak < 0.52, `the peak at velocity 64 is ${peak * 10} V`);
  // The sound through the VCA: its Level stays at unity, the envelope scaled alone.
  const sound = await p.evaluate(async (s) => {
    const played = await window.designer.renderLive(s, true, 64);
    return played.reduce((a, x) => Math.max(a, Math.abs(x)), 0);
  }, scenario);
  assert.ok(sound > 0.24 && sound < 0.26, `the tone (5 V) at half the envelope peaks at ${sound * 10} V`);
  await p.close();
});

test('with the second envelope, the live session follows a loop of one-sample stages for as long as it plays: its stage stays lit', async () => {
  const audible = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  try {
    const p = await openPage(pageUrl + '?module=env2', audible);
    // Stages 1 and 2 at Rate 10 V pass in a frame each: held, a stage ends
    // at every frame, a hundred thousand of them in about two seconds.
    await p.evaluate((s) => window.designer.load(s), {
      format: 2, sample_rate: 48000, frames: 48000, pins: { 'Rate 1': 10, 'Rate 2': 10, 'Loop Start': '1', 'Loop End': '2' },
      events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 24000, pin: 'Gate In', value: 0 }],
    });
    await settled(p);
    await p.locator('#plot').focus();
    await p.keyboard.down('a');
    await p.waitForFunction(() => window.designer.live().frame > 100000, null, { timeout: 60000 });
    const live = await p.evaluate(() => window.designer.live());
    assert.ok(live.gate && (live.stage === 1 || live.stage === 2), `past 100 000 stages: ${JSON.stringify(live)}`);
    await p.keyboard.up('a');
    await p.waitForFunction(() => !window.designer.live().gate);
  } finally {
    await audible.close();
  }
});

test('playing a render of a long loop of short stages, hundreds of thousands of stretches, the playhead\'s stage is the picture\'s at its frame', async () => {
  const audible = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  try {
    const p = await openPage(pageUrl + '?module=env2', audible);
    // Stages 1 and 2 pass in a frame each, stage 3 in five, looped while
    // the gate is held for 5 s at 192 kHz; then the release and rest.
    const rate = 192000;
    await p.evaluate((s) => window.designer.load(s), {
      format: 2, sample_rate: rate, frames: 6 * rate,
      pins: { 'Rate Scale (Secs)': 0.5, 'Rate 1': 10, 'Rate 2': 10, 'Level 2': 2, 'Rate 3': 9.999, 'Level 3': 7, 'Rate 8': 10, 'Loop Start': '1', 'Loop End': '3' },
      events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: 5 * rate, pin: 'Gate In', value: 0 }],
    });
    await settled(p);
    // The stage at a frame, from the picture's stages one by one.
    const count = await p.evaluate(() => {
      const list = window.designer.stages();
      window.stageOfFrame = (frame) => {
        let stage = 0;
        for (const s of list) { if (s.begin > frame) break; stage = s.holding ? -s.stage : s.stage; }
        return stage;
      };
      return list.length;
    });
    assert.ok(count > 400000, `${count} stretches`);
    await p.click('#play');
    const seen = new Set();
    for (const seconds of [0.5, 1.5, 2.5, 3.5, 5.3]) {
      const at = await (await p.waitForFunction(([from]) => {
        const l = window.designer.live();
        return l.playing && l.frame >= from && { ...l, expected: window.stageOfFrame(l.frame) };
      }, [seconds * rate], { timeout: 60000 })).jsonValue();
      assert.equal(at.stage, at.expected, `at frame ${at.frame}`);
      seen.add(at.stage);
    }
    assert.ok(seen.has(0), `past the release, at rest: ${[...seen]}`);
    await p.click('#stop');
  } finally {
    await audible.close();
  }
});

test('no console error, uncaught exception or network request on any page', () => {
  assert.deepEqual(problems, []);
});

// The designer's speed, measured in the page with performance.now():
// a change of a pin control re-renders 10 s at 48 kHz and redraws (the
// page's own timing of each update, over many changes), and the render
// alone against the native pxhost, in frames per second.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './browser.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const pxhost = process.env.PXHOST || path.join(root, 'build/default/pxhost');
const moduleFile = process.env.PX_MODULE || path.join(root, 'build/default/8stage_env1.pxp');
const pageFile = process.env.DESIGNER_PAGE || path.join(root, 'out/designer/8stage-designer.html');
const CHANGES = 200;

const browser = await launchBrowser();
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
await page.goto('file://' + pageFile);
await page.waitForFunction(() => document.body.dataset.ready === 'true');

// The gate's 10 V as the page's reader wants it: volts with "format": 2,
// else the sample value.
const volts = 'format' in (await page.evaluate(() => window.designer.scenario()));
const on = volts ? 10 : 1;
const format = volts ? { format: 2 } : {};
const tenSeconds = {
  ...format, sample_rate: 48000, block_size: 1024, seconds: 10,
  pins: { 'Sustain Point': 3 },
  events: [{ at: 0, pin: 'Gate In', value: on }, { at: 240000, pin: 'Gate In', value: 0 }],
};
const perChange = await page.evaluate(async ({ s, changes }) => {
  window.designer.load(s);
  const slider = document.querySelector('input[type=range][data-pin="Rate 1"]');
  const wall = [], inPage = [];
  for (let i = 0; i < changes; i++) {
    const before = window.designer.timing();
    const t0 = performance.now();
    slider.value = String((i % 50) / 10);
    slider.dispatchEvent(new Event('input'));
    while (window.designer.timing().updates === before.updates) await new Promise(requestAnimationFrame);
    wall.push(performance.now() - t0);
    inPage.push(window.designer.timing().totalMs - before.totalMs);
  }
  const sorted = (a) => a.slice().sort((x, y) => x - y);
  const w = sorted(wall), p = sorted(inPage);
  return { updates: p.length, meanMs: p.reduce((a, b) => a + b, 0) / p.length, p95Ms: p[Math.floor(p.length * 0.95)],
           maxMs: p[p.length - 1], wallMedianMs: w[w.length >> 1] };
}, { s: tenSeconds, changes: CHANGES });

// A stage's end point dragged by the mouse: every move sets Level 2 and
// Rate 2 and re-renders and redraws; the page's time for each, at 10 s
// and 48 kHz and at 60 s and 96 kHz.
async function dragTimes(rate, seconds) {
  await page.evaluate((s) => window.designer.load(s), {
    ...format, sample_rate: rate, block_size: 1024, seconds,
    events: [{ at: 0, pin: 'Gate In', value: on }, { at: Math.round(seconds * 0.8 * rate), pin: 'Gate In', value: 0 }],
  });
  await page.evaluate(() => window.designer.settled());
  const box = await page.locator('#plot').boundingBox();
  const st = (await page.evaluate(() => window.designer.stages())).find((x) => x.stage === 2);
  const last = st.begin + st.frames - 1;
  const from = await page.evaluate(([f]) => window.designer.plotPosition(f, 5), [last]);
  await page.mouse.move(box.x + from.x, box.y + from.y);
  await startGaps();
  await page.mouse.down();
  const times = [];
  for (let i = 1; i <= 150; i++) {
    const n = await page.evaluate(() => window.designer.timing().updates);
    // Past the few pixels a press may wander before it is a drag.
    await page.mouse.move(box.x + from.x - 4 - i * 0.6, box.y + from.y + 4 + (i % 40) * 0.8);
    await page.waitForFunction((k) => window.designer.timing().updates > k, n);
    times.push(await page.evaluate(() => window.designer.timing().lastMs));
  }
  await page.mouse.up();
  await page.evaluate(() => window.designer.settled());
  times.sort((a, b) => a - b);
  return { p95Ms: times[Math.floor(times.length * 0.95)], medianMs: times[times.length >> 1], moves: times.length, gapMs: await longestGap() };
}

// The longest gap between ticks of a 10 ms timer on the page since
// startGaps(): how long the page's thread was held (the Long Tasks API
// reports nothing in headless Chromium).
const startGaps = () => page.evaluate(() => {
  clearInterval(window.gapTimer);
  window.gaps = { last: performance.now(), longest: 0 };
  window.gapTimer = setInterval(() => { const t = performance.now(); window.gaps.longest = Math.max(window.gaps.longest, t - window.gaps.last); window.gaps.last = t; }, 10);
});
const longestGap = () => page.evaluate(() => window.gaps.longest);
const drag48 = await dragTimes(48000, 10);
const drag96 = await dragTimes(96000, 60);

// The heaviest link the page takes: 192 kHz, blocks of 1, 28 800 000
// frames, 10 000 gate events; imported, then two edits, the first made
// stale by the second.
async function heavyLink() {
  const rate = 192000, frames = 28800000;
  const events = Array.from({ length: 10000 }, (_, i) => ({ at: i * 2880, pin: 'Gate In', value: i % 2 ? 0 : on }));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'designer-heavy-'));
  const file = path.join(dir, 'heavy.json');
  fs.writeFileSync(file, JSON.stringify({ ...format, sample_rate: rate, block_size: 1, frames, events }));
  await startGaps();
  const t0 = Date.now();
  await page.setInputFiles('#import', file);
  await page.waitForFunction((n) => document.getElementById('status').textContent.startsWith(`${n} frames`), frames, { timeout: 120000 });
  const importMs = Date.now() - t0;
  const slider = page.locator('input[type=range][data-pin="Rate 1"]');
  await slider.fill('5');
  await slider.fill('6');
  await page.evaluate(() => window.designer.settled());
  fs.rmSync(dir, { recursive: true, force: true });
  return { gapMs: await longestGap(), importMs };
}
const heavy = await heavyLink();

// Five minutes, the gate on for 9 s of every 10 and no sustain: the
// envelope moves nearly all the time (a held or resting one sleeps).
const long = { ...format, sample_rate: 48000, block_size: 1024, seconds: 300, events: [] };
for (let t = 0; t < 300; t += 10)
  long.events.push({ at: t * 48000, pin: 'Gate In', value: on }, { at: (t + 9) * 48000, pin: 'Gate In', value: 0 });
// designer.render() gives the samples alone; the picture's render also has
// the plain model follow the module for the stage marks (timed through a
// load, which renders and draws).
const pageFps = await page.evaluate((s) => {
  window.designer.render(s); // warm
  const runs = 3, t0 = performance.now();
  let frames = 0;
  for (let i = 0; i < runs; i++) frames += window.designer.render(s).length;
  return frames / ((performance.now() - t0) / 1000);
}, long);
const pictureFps = await page.evaluate((s) => {
  window.designer.load(s);
  const before = window.designer.timing();
  const runs = 3;
  for (let i = 0; i < runs; i++) window.designer.load(s);
  const after = window.designer.timing();
  return (runs * 300 * 48000) / ((after.totalMs - before.totalMs) / 1000);
}, long);
await browser.close();

// "Play the render" of a long loop of one-frame stages with the second
// envelope (20 s at 96 kHz: 1 824 002 stretches, all in view): the gaps
// between the display frames that move the playhead, and the whole
// picture's paint for comparison.
async function playheadFrames() {
  const audible = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
  try {
    const p = await audible.newPage({ viewport: { width: 1280, height: 900 } });
    await p.goto('file://' + pageFile + '?module=env2');
    await p.waitForFunction(() => document.body.dataset.ready === 'true');
    const rate = 96000, seconds = 20;
    await p.evaluate((s) => window.designer.load(s), {
      format: 2, sample_rate: rate, frames: seconds * rate, pins: { 'Rate 1': 10, 'Rate 2': 10, 'Loop Start': '1', 'Loop End': '2' },
      events: [{ at: 0, pin: 'Gate In', value: 10 }, { at: (seconds - 1) * rate, pin: 'Gate In', value: 0 }],
    });
    await p.evaluate(() => window.designer.settled());
    const stretches = await p.evaluate(() => window.designer.stages().length);
    const paintMs = await p.evaluate(() => { const t = performance.now(); for (let i = 0; i < 5; i++) window.designer.stageLabels(); return (performance.now() - t) / 5; });
    await p.click('#play');
    await p.waitForFunction(() => window.designer.live().frame > 0, null, { timeout: 60000 });
    // Up to 120 frames, while the sound plays (a slow page may reach its end first).
    const gaps = await p.evaluate(() => new Promise((resolve) => {
      const out = [];
      let last = performance.now();
      const step = () => {
        const t = performance.now();
        if (!window.designer.live().playing) { resolve(out); return; }
        out.push(t - last);
        last = t;
        if (out.length < 120) requestAnimationFrame(step); else resolve(out);
      };
      requestAnimationFrame(step);
    }));
    await p.click('#stop');
    gaps.sort((a, b) => a - b);
    return { stretches, paintMs, frames: gaps.length, medianMs: gaps[gaps.length >> 1], maxMs: gaps[gaps.length - 1] };
  } finally {
    await audible.close();
  }
}
const playhead = await playheadFrames();

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'designer-speed-'));
const file = path.join(dir, 'long.json');
fs.writeFileSync(file, JSON.stringify(long));
execFileSync(pxhost, ['render', moduleFile, file]);
const runs = 3, t0 = process.hrtime.bigint();
for (let i = 0; i < runs; i++) execFileSync(pxhost, ['render', moduleFile, file]);
const nativeFps = (runs * 300 * 48000) / (Number(process.hrtime.bigint() - t0) / 1e9);
fs.rmSync(dir, { recursive: true, force: true });

const fmt = (x) => (x / 1e6).toFixed(1) + ' M';
console.log(`control change, 10 s at 48 kHz re-rendered and redrawn: mean ${perChange.meanMs.toFixed(2)} ms, ` +
  `95th percentile ${perChange.p95Ms.toFixed(2)} ms, max ${perChange.maxMs.toFixed(2)} ms over ${perChange.updates} changes ` +
  `(input to drawn, median ${perChange.wallMedianMs.toFixed(1)} ms, the display frame included)`);
console.log(`a stage's end point dragged, each move re-rendered and redrawn: 10 s at 48 kHz 95th percentile ` +
  `${drag48.p95Ms.toFixed(2)} ms (median ${drag48.medianMs.toFixed(2)}), 60 s at 96 kHz ${drag96.p95Ms.toFixed(2)} ms ` +
  `(median ${drag96.medianMs.toFixed(2)}), over ${drag48.moves} moves each; the aims are 16 and 50 ms`);
console.log(`the page's thread held at most (the longest gap between ticks of a 10 ms timer; the aim is under 50 ms): ` +
  `${drag48.gapMs.toFixed(1)} ms in the drag at 10 s / 48 kHz, ${drag96.gapMs.toFixed(1)} ms at 60 s / 96 kHz (the release's ` +
  `exact Rate included), ${heavy.gapMs.toFixed(1)} ms for a link of 28 800 000 frames at 192 kHz in blocks of 1 with ` +
  `10 000 events imported and edited twice (its render took ${(heavy.importMs / 1000).toFixed(1)} s in the worker)`);
console.log(`render speed: page ${fmt(pageFps)} frames/s, native pxhost ${fmt(nativeFps)} frames/s ` +
  `(page/native ${(pageFps / nativeFps).toFixed(2)}; pxhost's time includes starting the process and loading the module); ` +
  `the picture, with the stage marks, ${fmt(pictureFps)} frames/s`);
console.log(`the playhead over ${playhead.stretches} stretches (a loop of one-frame stages, 20 s at 96 kHz, all in view): ` +
  `display frames median ${playhead.medianMs.toFixed(1)} ms, longest ${playhead.maxMs.toFixed(1)} ms over ${playhead.frames}; ` +
  `the whole picture's paint ${playhead.paintMs.toFixed(0)} ms`);

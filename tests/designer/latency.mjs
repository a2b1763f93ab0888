// The latency of a key: from the key press (the wall clock when the
// keydown arrives, Date.now() as on the audio thread) to the output buffer that first holds the gate's effect
// (the wall clock when the worklet runs the render quantum in which the
// module has the gate raised; the audio thread's clock is Date.now(), in
// whole ms, so each time is within a millisecond), at 44.1 and 48 kHz,
// over many presses of A; the median and the 99th percentile in ms and
// the frames they are at the rate.
// The time from the output buffer to the loudspeaker (the context's
// baseLatency and outputLatency) is the system's, and comes after.
import { launchBrowser } from './browser.mjs';

const root = new URL('../..', import.meta.url).pathname;
const pageFile = process.env.DESIGNER_PAGE || `${root}out/designer/8stage-designer.html`;
const PRESSES = 200;

const browser = await launchBrowser(['--autoplay-policy=no-user-gesture-required']);
const lines = [];
for (const rate of [44100, 48000]) {
  const page = await browser.newPage();
  // The page's AudioContext at the rate measured, its frame at each
  // keydown (before the page's own listener), and the worklet's reports.
  await page.addInitScript((rate) => {
    const Context = window.AudioContext;
    window.AudioContext = class extends Context {
      constructor(o) { super({ ...o, sampleRate: rate }); window.measured = this; }
    };
    const Node = window.AudioWorkletNode;
    window.AudioWorkletNode = class extends Node {
      constructor(...a) {
        super(...a);
        this.port.addEventListener('message', (e) => { if (e.data.gateLanded !== undefined) window.landed.push(e.data.wallMs); });
      }
    };
    window.pressed = [];
    window.landed = [];
    document.addEventListener('keydown', (e) => {
      if (e.code === 'KeyA' && !e.repeat) window.pressed.push(Date.now());
    }, true);
  }, rate);
  await page.goto('file://' + pageFile);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 20000 });
  await page.locator('#plot').focus();
  // The first press opens the context and the worklet: not measured.
  await page.keyboard.down('a');
  await page.waitForFunction(() => window.designer.live().gate && window.landed.length === 1);
  await page.keyboard.up('a');
  await page.evaluate(() => { window.pressed.length = 0; window.landed.length = 0; });
  for (let i = 0; i < PRESSES; i++) {
    await page.keyboard.down('a');
    await page.waitForFunction((n) => window.landed.length >= n, i + 1);
    await page.keyboard.up('a');
    await page.waitForFunction(() => !window.designer.live().gate);
  }
  const r = await page.evaluate(() => ({ pressed: window.pressed, landed: window.landed, base: window.measured.baseLatency, output: window.measured.outputLatency }));
  const took = r.landed.map((t, i) => t - r.pressed[i]).sort((a, b) => a - b);
  const at = (q) => took[Math.min(took.length - 1, Math.floor(q * took.length))];
  const frames = (ms) => Math.round((ms / 1000) * rate);
  lines.push(`${rate} Hz: key press to output buffer, median ${at(0.5).toFixed(1)} ms (${frames(at(0.5))} frames), 99th percentile ` +
    `${at(0.99).toFixed(1)} ms (${frames(at(0.99))} frames), over ${took.length} presses; then the system's output latency ` +
    `(baseLatency ${(r.base * 1000).toFixed(1)} ms, outputLatency ${(r.output * 1000).toFixed(1)} ms)`);
  await page.close();
}
await browser.close();
for (const l of lines) console.log(l);

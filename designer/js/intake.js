// What the page will take as a scenario, beyond what the reader checks.
import { nonFiniteNumber } from './settings.js';

// The page draws, keeps and undoes every event it holds, which pxhost
// render does not: 10 000 events show in about half a second, 100 000 would
// take seconds and a million most of a minute and over a gigabyte. Larger
// scenarios are refused with this limit named.
const PAGE_EVENT_LIMIT = 10000;

// Why the page will not take a scenario (an object, or its JSON text),
// in the reader's form ("source: /pointer: what is wrong"), or null.
export function scenarioProblem(scenario, source) {
  let value = scenario;
  if (typeof scenario === 'string') {
    // Text the page cannot parse goes to the reader, which says why.
    try { value = JSON.parse(scenario); } catch { return null; }
  } else {
    // JSON.stringify would make these null, and the reader then says "not null".
    const bad = nonFiniteNumber(scenario);
    if (bad) {
      const text = Number.isNaN(bad.value) ? 'nan' : bad.value > 0 ? 'inf' : '-inf';
      return `${source}: ${bad.pointer}: ${bad.value} is not a number JSON can hold; give it as the text "${text}"`;
    }
  }
  const events = value && typeof value === 'object' && Array.isArray(value.events) ? value.events.length : 0;
  if (events > PAGE_EVENT_LIMIT)
    return `${source}: /events: ${events} events; the page shows at most ${PAGE_EVENT_LIMIT} (pxhost render reads up to 1000000)`;
  return null;
}

export function checkScenario(scenario, source = 'scenario') {
  const problem = scenarioProblem(scenario, source);
  if (problem) throw new Error(problem);
}

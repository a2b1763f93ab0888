// The page's address holds its settings, so that a link opens them.
import { scenarioToHash } from './settings.js';
import { showStatus } from './dom.js';

// Chromium opens addresses of up to 2 MB; longer settings are not put in
// the address (the status line says so).
const LINK_LIMIT = 2 * 1024 * 1024;

// `hash`: scenarioToHash's, made here or (for a long scenario, whose text
// takes milliseconds to make) by the render worker.
export function keepInAddress(scenario, snap, hash = scenarioToHash(scenario, snap)) {
  if (hash.length + location.href.length - location.hash.length <= LINK_LIMIT) history.replaceState(null, '', hash);
  else {
    history.replaceState(null, '', location.pathname + location.search);
    showStatus(`These settings are ${(hash.length / 1048576).toFixed(1)} MB as a link, more than the ${LINK_LIMIT / 1048576} MB a browser opens: the address holds none; export the scenario to share them`);
  }
}

// Debian's Chromium, headless, for the page's tests and its speed run.
// The page works from disk, so the browser is started so that it reaches
// for nothing on the network: no update checks, component downloads, sync,
// metrics or account look-ups, and every host name resolves to nothing.
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// CHROMIUM names the browser; otherwise the first chromium on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH: install Debian\'s chromium, or name it in CHROMIUM');
}

export const offlineArgs = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-domain-reliability',
  '--disable-client-side-phishing-detection',
  '--disable-breakpad',
  '--no-first-run',
  '--no-default-browser-check',
  '--no-pings',
  '--disable-quic',
  '--metrics-recording-only',
  '--disable-features=OptimizationHints,MediaRouter,Translate,AutofillServerCommunication,CertificateTransparencyComponentUpdater',
  '--host-resolver-rules=MAP * ~NOTFOUND',
];

// `args`: more flags (--autoplay-policy=no-user-gesture-required, for a
// real-time AudioContext started without a click).
export function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: chromiumPath(),
    // Chromium's sandbox cannot start as root.
    args: [...offlineArgs, ...args, ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [])],
  });
}

// What the browser tests share: starting a torvik program and waiting for
// the line that says where it listens, a simulator with a server on it, and
// a fresh headless chromium.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const torvik = process.env.TORVIK_BIN;

// Starts `torvik ARGS` and resolves `found` with the first group of the
// first line that matches `pattern`; every later line goes to `onLine`.
export function Start(args, pattern, onLine = () => {}) {
  const child = spawn(torvik, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const found = new Promise((resolve, reject) => {
    let out = '';
    let match = null;
    const timer = setTimeout(() => reject(new Error(args[0] + ' did not start')), 10000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      let newline;
      while ((newline = out.indexOf('\n')) >= 0) {
        const line = out.slice(0, newline);
        out = out.slice(newline + 1);
        if (match) { onLine(line); continue; }
        match = line.match(pattern);
        if (match) { clearTimeout(timer); resolve(match[1]); }
      }
    });
  });
  return { child, found };
}

// A browser with a profile of its own under `folder`; Playwright adds
// --no-sandbox itself as root.
export function LaunchBrowser(folder) {
  return chromium.launchPersistentContext(mkdtempSync(path.join(folder, 'chromium-')), {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// `torvik sim SIM_ARGS` and a `torvik serve` on `profile`, which is pointed
// at the simulator first; each request the simulator reads is pushed to
// `journal` as it arrives.
export async function StartSimulatedServer(profile, simArgs, journal) {
  const simulator = Start(['sim', '--port', '0', ...simArgs], /^listening on [0-9.]+:(\d+)/,
    (line) => {
      const match = line.match(/ GET (\S+) ->/);
      if (match) journal.push(match[1]);
    });
  const simPort = await simulator.found;
  for (const [name, value] of [['IP Address', '127.0.0.1'], ['Port', simPort]]) {
    execFileSync(torvik, ['--profile', profile, 'profile', 'set', name, value]);
  }
  const serve = Start(['serve', '--profile', profile, '--port', '0', '--discovery-port', '0'],
    /^Setup page: (http:\/\/[0-9.:]+)/);
  return { sim: simulator.child, simPort, server: serve.child, base: await serve.found };
}

// After a file's tests: the browser closed, then the processes it started.
export async function StopAll(browser, ...children) {
  await browser?.close();
  for (const child of children) child?.kill('SIGTERM');
}

// After each test: a test that failed half-way leaves no page open.
export async function ClosePages(browser) {
  for (const page of browser.pages()) await page.close();
}

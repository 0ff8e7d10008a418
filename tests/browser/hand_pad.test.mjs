// The panel's hand pad in headless chromium against a real `torvik serve`
// and `torvik sim`: the mount moves while a button is held and stops on
// release, on a closed tab, on a killed browser and on a dropped
// connection (the server's dead-man), with the guide speed given back
// every time; all read from what the simulator was sent.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { LaunchBrowser, StartSimulatedServer, StopAll, ClosePages } from './support.mjs';

const folder = mkdtempSync(path.join(tmpdir(), 'torvik-handpad-'));
const profile = path.join(folder, 'profile.toml');
const journal = [];
let sim;
let server;
let base;
let browser;

const Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The commands sent since `mark`, polls left out.
const Sent = (mark) => journal.slice(mark).map((target) => target.replace(/^\//, ''))
  .filter((command) => command !== 'getstatus' && command !== 'gettime');

async function Until(check, limit, what) {
  const end = Date.now() + limit;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, what());
    await Sleep(25);
  }
}

async function Put(member, body) {
  const response = await fetch(base + '/api/v1/telescope/0/' + member, {
    method: 'PUT', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body,
  });
  const answer = await response.json();
  assert.equal(answer.ErrorNumber, 0, member + ': ' + answer.ErrorMessage);
}

before(async () => {
  ({ sim, server, base } = await StartSimulatedServer(profile, ['--slew-rate', '30'], journal));
  browser = await LaunchBrowser(folder);
  await Put('connected', 'Connected=True');
  // Guide speed index 2 (24x), so that its return is told apart from the
  // pad's default 192x (index 5).
  await Put('guideratedeclination', 'GuideRateDeclination=0.1');
});

after(() => StopAll(browser, server, sim));

afterEach(() => ClosePages(browser));

async function Panel(context) {
  const page = await context.newPage();
  await page.goto(base + '/mount/0');
  await page.waitForSelector('body[data-connected="1"]');
  return page;
}

// Holds the button down with the mouse; resolves once the controller has
// been told to move.
async function Hold(page, direction) {
  const mark = journal.length;
  const box = await page.locator(`.handpad .move[data-direction="${direction}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await Until(() => Sent(mark).includes(`move?${direction}=1`), 3000,
    () => 'no move: ' + Sent(mark).join(' '));
  assert.deepEqual(Sent(mark).slice(0, 2), ['setspeed?speed=5', `move?${direction}=1`]);
  return journal.length;
}

// The stop and the guide speed's return, in that order and nothing else.
async function Stopped(mark, direction, limit, why) {
  await Until(() => Sent(mark).includes('setspeed?speed=2'), limit,
    () => why + ': ' + Sent(mark).join(' '));
  assert.deepEqual(Sent(mark), [`move?${direction}=0`, 'setspeed?speed=2']);
}

test('the mount moves while a button is held, past the dead-man time, and stops on release',
  async () => {
    const page = await Panel(browser);
    const mark = await Hold(page, 'north');
    // Kept alive by the page: still moving after twice the dead-man time.
    await Sleep(2000);
    assert.deepEqual(Sent(mark), [], 'stopped while held');
    assert.match(await page.getAttribute('.handpad .move[data-direction="north"]', 'class'), /held/);
    await page.mouse.up();
    await Stopped(mark, 'north', 1000, 'no stop on release');
  });

test('closing the tab while a button is held stops the mount', async () => {
  const page = await Panel(browser);
  const mark = await Hold(page, 'east');
  await page.close();
  await Stopped(mark, 'east', 2000, 'no stop after the tab closed');
});

test('a killed browser leaves the stop to the server\'s dead-man', async () => {
  // A browser of its own process, to be killed outright: no page event,
  // no last request.
  const doomed = await chromium.launchServer({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const remote = await chromium.connect(doomed.wsEndpoint());
    const page = await Panel(await remote.newContext());
    const mark = await Hold(page, 'west');
    doomed.process().kill('SIGKILL');
    const killed = Date.now();
    await Stopped(mark, 'west', 3000, 'no stop after the browser was killed');
    // Nothing of the page ran after the kill: the stop came from the server.
    assert.ok(Date.now() - killed >= 500, 'stopped too soon for a dead-man');
  } finally {
    await doomed.kill().catch(() => {});
  }
});

test('a dropped connection leaves the stop to the server\'s dead-man', async () => {
  const page = await Panel(browser);
  const mark = await Hold(page, 'south');
  await page.context().setOffline(true);
  await Stopped(mark, 'south', 3000, 'no stop after the connection dropped');
  await page.context().setOffline(false);
  await page.mouse.up();
  // The release after the dead-man's stop sends nothing more.
  await Sleep(300);
  assert.deepEqual(Sent(mark), ['move?south=0', 'setspeed?speed=2']);
  assert.equal(await (await fetch(base + '/api/v1/telescope/0/slewing')).json().then((a) => a.Value),
    false);
});

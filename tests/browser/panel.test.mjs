// The control panel and the setup page's drawing, in headless chromium
// against a real `torvik serve` whose profile points at a real `torvik sim`:
// the simulator prints one line per request, which is what the controller
// was sent.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { LaunchBrowser, StartSimulatedServer, StopAll, ClosePages } from './support.mjs';

const folder = mkdtempSync(path.join(tmpdir(), 'torvik-panel-'));
const shots = process.env.TORVIK_SCREENSHOTS || mkdtempSync(path.join(tmpdir(), 'torvik-shots-'));
mkdirSync(shots, { recursive: true });
const profile = path.join(folder, 'profile.toml');
const journal = [];
let sim;
let server;
let base;
let browser;

const Names = (mark) => journal.slice(mark).map((target) => target.replace(/^\//, '').split('?')[0]);
const Sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function Alpaca(member) {
  return (await (await fetch(base + '/api/v1/telescope/0/' + member)).json()).Value;
}

// Waits for `check` to hold, at most `limit` ms; a fault is the only way
// to reach the limit.
async function Until(check, limit, what) {
  const end = Date.now() + limit;
  for (;;) {
    if (await check()) return;
    assert.ok(Date.now() < end, what);
    await Sleep(50);
  }
}

before(async () => {
  // A fast mount, so that a slew across the sky takes seconds.
  ({ sim, server, base } = await StartSimulatedServer(profile, ['--slew-rate', '30'], journal));
  browser = await LaunchBrowser(folder);
});

after(() => StopAll(browser, server, sim));

afterEach(() => ClosePages(browser));

async function OpenPanel(viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await page.goto(base + '/mount/0');
  await page.waitForSelector('body[data-ready="1"]');
  return page;
}

async function ConnectedPanel(viewport) {
  const page = await OpenPanel(viewport);
  if ((await page.getAttribute('body', 'data-connected')) !== '1') await page.click('#btnConnect');
  await page.waitForSelector('body[data-connected="1"]');
  return page;
}

// The decimal the page shows in brackets after the sexagesimal.
async function Decimal(page, id) {
  const text = await page.textContent('#' + id);
  const match = text.match(/\((-?[0-9.]+)/);
  assert.ok(match, id + ' shows no decimal: ' + text);
  return Number(match[1]);
}

test('the home page links each mount\'s panel, setup page and log page', async () => {
  const page = await browser.newPage();
  await page.goto(base + '/');
  for (const href of ['/mount/0', '/setup/v1/telescope/0/setup', '/setup/v1/telescope/0/log']) {
    assert.equal(await page.locator(`a[href="${href}"]`).count(), 1, href);
  }
  await page.click('a[href="/mount/0"]');
  await page.waitForSelector('body[data-ready="1"]');
});

test('live values match the Alpaca values, with their age', async () => {
  const page = await ConnectedPanel();
  // A still mount: what the page shows and what Alpaca answers agree.
  await Until(async () => (await page.getAttribute('body', 'data-slewing')) === '0', 8000, 'still slewing');
  await Sleep(700);
  const ra = await Alpaca('rightascension');
  const dec = await Alpaca('declination');
  assert.ok(Math.abs(await Decimal(page, 'ra') - ra) < 1e-4, 'ra');
  assert.ok(Math.abs(await Decimal(page, 'dec') - dec) < 1e-3, 'dec');
  assert.match(await page.textContent('#age'), /^read [0-9.]+ s ago$/);
  assert.match(await page.textContent('#holders'), /client/);
  assert.equal(await page.locator('#mountMark').count(), 1);
});

test('two open pages cost the controller no more than one', async () => {
  const one = await ConnectedPanel();
  const two = await OpenPanel();
  await Sleep(500);
  const mark = journal.length;
  const polls = async () => Number(await one.getAttribute('body', 'data-polls')) +
    Number(await two.getAttribute('body', 'data-polls'));
  const before = await polls();
  const started = Date.now();
  await Sleep(3000);
  const seconds = (Date.now() - started) / 1000;
  const asked = await polls() - before;
  const statuses = Names(mark).filter((name) => name === 'getstatus').length;
  // Both pages asked twice a second; the controller was asked for its
  // status at most once per polling interval (half a second), plus one.
  assert.ok(asked >= seconds * 2 * 1.5, 'the pages asked ' + asked + ' times');
  assert.ok(statuses <= seconds * 2 + 1, statuses + ' status reads in ' + seconds + ' s');
  assert.ok(Names(mark).length <= 2 * (seconds * 2 + 1), Names(mark).join(' '));
});

test('the panel is pushed its readings on one event stream, with their age and the firmware', async () => {
  const page = await browser.newPage();
  const asked = [];
  page.on('request', (request) => asked.push([request.resourceType(), new URL(request.url()).pathname]));
  await page.goto(base + '/mount/0');
  await page.waitForSelector('body[data-ready="1"]');
  if ((await page.getAttribute('body', 'data-connected')) !== '1') await page.click('#btnConnect');
  await page.waitForSelector('body[data-connected="1"]');
  assert.equal(await page.textContent('#firmware'), '1.3');
  // The mount moves by another client's hand: the page follows without
  // asking for anything.
  const from = await Decimal(page, 'ra');
  const events = Number(await page.getAttribute('body', 'data-polls'));
  const mark = asked.length;
  const target = (from + 3) % 24;
  const put = await fetch(base + '/api/v1/telescope/0/slewtocoordinatesasync', {
    method: 'PUT', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'RightAscension=' + target + '&Declination=10&ClientID=9&ClientTransactionID=1',
  });
  assert.equal((await put.json()).ErrorNumber, 0);
  await Until(async () => Math.abs(await Decimal(page, 'ra') - from) > 0.01, 8000, 'the page never moved');
  await Sleep(1000);
  assert.ok(Number(await page.getAttribute('body', 'data-polls')) - events >= 2, 'too few events');
  const since = asked.slice(mark).filter(([type]) => type === 'fetch' || type === 'xhr');
  assert.deepEqual(since.filter(([, where]) => !where.endsWith('/sky')), [], 'the page asked for more');
  assert.equal(asked.filter(([type, where]) => type === 'eventsource' && where === '/mount/0/events').length, 1);
  assert.match(await page.textContent('#age'), /^read [0-9.]+ s ago$/);
  await Until(async () => (await page.getAttribute('body', 'data-slewing')) === '0', 8000, 'still slewing');
});

async function Place(name) {
  const found = await (await fetch(base + '/mount/0/find?name=' + encodeURIComponent(name))).json();
  assert.ok(found.found, name);
  return found;
}

test('a goto by name lands within the controller\'s resolution of the catalogue place', async () => {
  const page = await ConnectedPanel();
  // M42 if it is up; else it asks, and the user says yes.
  await page.fill('#txtName', 'M42');
  await page.click('#btnGotoName');
  const place = await Place('M42');
  if (place.alt < 0) {
    await page.waitForSelector('#confirm:not([hidden])');
    assert.match(await page.textContent('#confirmText'), /below the horizon/);
    await page.click('#btnConfirmYes');
  }
  await page.waitForSelector('#message:has-text("Slewing to")');
  await Until(async () => (await Alpaca('slewing')) === false, 9000, 'the slew did not end');
  const ra = await Alpaca('rightascension');
  const dec = await Alpaca('declination');
  assert.ok(Math.abs(ra - place.ra) * 60 <= 0.1 + 1e-9, `RA ${ra} against ${place.ra}`);
  assert.ok(Math.abs(dec - place.dec) * 60 <= 0.1 + 1e-9, `Dec ${dec} against ${place.dec}`);
  assert.ok(Math.abs(await Alpaca('targetrightascension') - place.ra) < 1e-6);
  await page.waitForSelector('#targetMark');
});

test('the Sun is refused, and so is a name the catalogue lacks', async () => {
  const page = await ConnectedPanel();
  const mark = journal.length;
  for (const [name, text] of [['Sun', /never points the telescope at the Sun/], ['M111', /no object named/]]) {
    await page.fill('#txtName', name);
    await page.click('#btnGotoName');
    await page.waitForSelector('#message.bad');
    assert.match(await page.textContent('#message'), text);
    await page.fill('#txtName', '');
    await page.evaluate(() => { document.getElementById('message').className = ''; });
  }
  assert.ok(!Names(mark).includes('gotoradec'), Names(mark).join(' '));
});

test('abort stops a slew under way', async () => {
  const page = await ConnectedPanel();
  await Until(async () => (await Alpaca('slewing')) === false, 9000, 'an earlier slew did not end');
  // Half the sky away from where it points: seconds of slewing.
  const ra = await Alpaca('rightascension');
  await page.fill('#txtRa', String(((ra + 8) % 24).toFixed(4)));
  await page.fill('#txtDec', '10');
  await page.click('#btnGotoCoord');
  const answered = await page.waitForSelector('#confirm:not([hidden]), #message:has-text("Slewing to")');
  if (await answered.evaluate((node) => node.id === 'confirm')) await page.click('#btnConfirmYes');
  await Until(async () => (await Alpaca('slewing')) === true, 2000, 'the slew did not start');
  const mark = journal.length;
  await page.click('#btnAbort');
  await Until(async () => (await Alpaca('slewing')) === false, 1000, 'the abort did not stop it');
  assert.ok(Names(mark).includes('stop'), Names(mark).join(' '));
});

test('a change from another origin or without the page\'s token is refused', async () => {
  const html = await (await fetch(base + '/mount/0')).text();
  const token = html.match(/torvik-token" content="([^"]+)/)[1];
  const post = (origin, body) => fetch(base + '/mount/0/action', {
    method: 'POST', headers: { 'Content-Type': 'application/json', Origin: origin }, body: JSON.stringify(body),
  });
  assert.equal((await post('http://evil.example', { token, action: 'abort' })).status, 403);
  assert.equal((await post(base, { token: 'made-up', action: 'abort' })).status, 403);
  assert.equal((await post(base, { token, action: 'abort' })).status, 200);
  // The panel's own texts and policy: nothing it shows is markup.
  const response = await fetch(base + '/mount/0');
  assert.match(response.headers.get('content-security-policy'), /default-src 'self'/);
});

// Every pixel of a screenshot, in a page of no policy of its own.
async function Pixels(png) {
  const blank = await browser.newPage();
  const counts = await blank.evaluate(async (data) => {
    const image = new Image();
    image.src = 'data:image/png;base64,' + data;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const pixels = context.getImageData(0, 0, image.width, image.height).data;
    let greener = 0;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i + 1] > pixels[i] || pixels[i + 2] > pixels[i]) greener++;
      if (pixels[i] > 40) lit++;
    }
    return { greener, lit, total: pixels.length / 4 };
  }, png.toString('base64'));
  await blank.close();
  return counts;
}

test('night mode has no pixel greener or bluer than it is red, and is remembered', async () => {
  const page = await ConnectedPanel();
  await page.click('#btnNight');
  await page.waitForSelector('html.night');
  await Sleep(600);
  const night = await Pixels(await page.screenshot({ fullPage: true }));
  assert.equal(night.greener, 0, `${night.greener} of ${night.total} pixels are not red`);
  assert.ok(night.lit > 1000, 'the page shows something');
  await page.screenshot({ path: path.join(shots, 'panel-night.png') });
  const again = await OpenPanel();
  await again.waitForSelector('html.night');
  await again.click('#btnNight');
  await again.waitForSelector('html:not(.night)');
  await Sleep(600);
  await again.screenshot({ path: path.join(shots, 'panel-day.png') });
});

test('the panel fits a phone: nothing wider than 390 px, the stop button in view', async () => {
  const page = await ConnectedPanel({ width: 390, height: 844 });
  await Sleep(600);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
  const stop = await page.locator('#btnAbort').boundingBox();
  assert.ok(stop.y + stop.height <= 844 && stop.width >= 100 && stop.height >= 48, JSON.stringify(stop));
  await page.screenshot({ path: path.join(shots, 'panel-phone.png') });
});

test('the log page says how to turn the trace on and shows the Alpaca calls beside it', async () => {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(base + '/setup/v1/telescope/0/log');
  await page.waitForSelector('body[data-ready="1"]');
  assert.match(await page.textContent('#traceHelp'), /Trace on for this run/);
  await fetch(base + '/api/v1/telescope/0/declination?ClientID=77&ClientTransactionID=5');
  await page.waitForSelector('#lstCalls li:has-text("declination client 77 transaction 5")', { timeout: 2000 });
  // A phone shows it without scrolling sideways.
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
});

// ---- The setup page draws right ----

// The boxes of what the dialog draws, and what overlaps or leaves its frame.
async function LayoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const client = document.querySelector('#frmSetup .client');
    const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 &&
      a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
    const meet = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 &&
      a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
    // A label's box is its text's: measured as its contents.
    const Box = (node) => {
      if (node.matches('label, span, output, a') && !node.querySelector('input')) {
        const range = document.createRange();
        range.selectNodeContents(node);
        const r = range.getBoundingClientRect();
        if (r.width > 0) return r;
      }
      return node.getBoundingClientRect();
    };
    const items = [...client.querySelectorAll(
      'fieldset > :not(legend):not(datalist), .client > :not(fieldset), legend')]
      .filter((node) => node.getClientRects().length > 0);
    const clientBox = client.getBoundingClientRect();
    for (const node of items) {
      const box = Box(node);
      const name = node.id || node.tagName;
      if (!inside(box, clientBox)) faults.push(name + ' leaves the dialog');
      const frame = node.parentElement.closest('fieldset');
      if (frame && node.tagName !== 'LEGEND') {
        const f = frame.getBoundingClientRect();
        // Inside the border, which runs 7 px below the frame's top.
        const border = { left: f.left + 1, right: f.right - 1, top: f.top + 8, bottom: f.bottom - 1 };
        if (!inside(box, border)) faults.push(name + ' crosses the border of ' + frame.id);
      }
      // A text box shows its whole text.
      if (node.matches('input:not([type=checkbox])') && node.scrollWidth > node.clientWidth) {
        faults.push(name + ' cuts its text ' + JSON.stringify(node.value));
      }
    }
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        if (items[i].contains(items[j]) || items[j].contains(items[i])) continue;
        if (meet(Box(items[i]), Box(items[j]))) {
          faults.push((items[i].id || items[i].tagName) + ' overlaps ' + (items[j].id || items[j].tagName));
        }
      }
    }
    return faults;
  });
}

for (const [font, sheet] of [['the page\'s own faces', ''],
  ['DejaVu Sans', '.client, .client * { font-family: "DejaVu Sans" !important; }']]) {
  test(`nothing on the setup page overlaps or leaves its frame, in ${font}`, async () => {
    // The page's policy would refuse the face forced on it here.
    const context = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--disable-gpu'] });
    try {
      const page = await (await context.newContext({ bypassCSP: true })).newPage();
      await page.goto(base + '/setup/v1/telescope/0/setup');
      await page.waitForSelector('body[data-ready="1"]');
      if (sheet) await page.addStyleTag({ content: sheet });
      // The widest number the polling box takes (1 to 60 tenths).
      await page.fill('#lstPollSecs', '60');
      await page.click('#btnConnect');
      await page.waitForSelector('#lblConnectStatus:text-is("Found")');
      assert.deepEqual(await LayoutFaults(page), []);
      // The status colour is drawn on all eight, not only named.
      for (const id of ['lblConnectStatus', 'txtLongDeg', 'txtLongMin', 'cmbEW', 'txtLatDeg',
        'txtLatMin', 'cmbNS', 'txtTimezone']) {
        assert.equal(await page.$eval('#' + id, (node) => getComputedStyle(node).backgroundColor),
          'rgb(0, 255, 0)', id);
      }
      assert.deepEqual(await page.$$eval('#lstGuideRate option', (options) => options.map((o) => o.textContent.trim())),
        ['2', '12', '24', '48', '96', '192', '384', '768']);
      assert.equal(await page.getAttribute('meta[name="viewport"]', 'content'),
        'width=device-width, initial-scale=1');
      await page.click('#btnClose');
      await page.waitForSelector('#closedNote:not([hidden])');
    } finally {
      await context.close();
    }
  });
}

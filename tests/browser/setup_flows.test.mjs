// The setup page's flows in headless chromium against a real `torvik serve`
// whose profile points at a real `torvik sim`: the simulator prints one
// line per request, which is what the controller was sent.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { LaunchBrowser, StartSimulatedServer, torvik, StopAll, ClosePages } from './support.mjs';

const folder = mkdtempSync(path.join(tmpdir(), 'torvik-flows-'));
const profile = path.join(folder, 'profile.toml');
const journal = [];
let sim;
let simPort;
let server;
let base;
let browser;

function Profile(...args) {
  return execFileSync(torvik, ['--profile', profile, 'profile', ...args], { encoding: 'utf8' }).trim();
}

// The commands the simulator received since `mark`, without their query.
const Sent = (mark) => journal.slice(mark);
const Names = (mark) => Sent(mark).map((target) => target.replace(/^\//, '').split('?')[0]);

before(async () => {
  ({ sim, simPort, server, base } = await StartSimulatedServer(profile, [], journal));
  browser = await LaunchBrowser(folder);
});

after(() => StopAll(browser, server, sim));

// A test that failed half-way leaves no page holding the dialog: leaving a
// page closes its dialog.
afterEach(() => ClosePages(browser));

async function OpenSetup() {
  const page = await browser.newPage();
  await page.goto(base + '/setup/v1/telescope/0/setup');
  await page.waitForSelector('body[data-ready="1"]');
  return page;
}

// Answers the box that is up with the button of that caption and waits
// for it to go.
async function Answer(page, caption) {
  await page.waitForSelector('#modal:not([hidden])');
  await page.click(`#boxButtons button:text-is("${caption}")`);
}

async function CloseBox(page) {
  await page.click('#btnClose');
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
}

async function Connected() {
  return (await (await fetch(base + '/api/v1/telescope/0/connected')).json()).Value;
}

// Check connects the driver for the test; the site boxes then hold the
// controller's site.
async function OpenChecked() {
  const page = await OpenSetup();
  await page.click('#btnConnect');
  await page.waitForSelector('#lblConnectStatus:text-is("Found")');
  return page;
}

async function Okay(page) {
  await page.click('#btnOK');
}

async function Okayed(page) {
  await Okay(page);
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
}

// Waits, without a fixed sleep, until the driver has asked the controller
// for its status since `mark`: a position read asks again once the
// polling interval has passed.
async function FreshStatusSince(mark) {
  const limit = Date.now() + 20000;
  while (!Names(mark).includes('getstatus')) {
    assert.ok(Date.now() < limit, 'the driver read no status: ' + Sent(mark).join(' '));
    await fetch(base + '/api/v1/telescope/0/rightascension');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The controller back out of INIT, whatever a site test left it in.
async function StartController() {
  await fetch(`http://127.0.0.1:${simPort}/start`);
}

// The time zone changes too, so that this is a change whatever site an
// earlier test left in the controller.
async function ChangeLongitudeToFiveSevenWest(page) {
  await page.fill('#txtLongDeg', '5');
  await page.fill('#txtLongMin', '7');
  await page.selectOption('#cmbEW', 'W');
  await page.fill('#txtTimezone', (await page.inputValue('#txtTimezone')) === '3' ? '4' : '3');
}

test('opening disconnected: Unknown in grey, empty site boxes, time zone 0, the address over four boxes', async () => {
  const page = await OpenSetup();
  assert.equal(await page.textContent('#lblConnectStatus'), 'Unknown');
  assert.match(await page.getAttribute('#lblConnectStatus', 'class'), /grey/);
  for (const id of ['txtLatDeg', 'txtLatMin', 'cmbNS', 'txtLongDeg', 'txtLongMin', 'cmbEW']) {
    assert.equal(await page.inputValue('#' + id), '', id);
  }
  assert.equal(await page.inputValue('#txtTimezone'), '0');
  const octets = [];
  for (const i of [0, 1, 2, 3]) octets.push(await page.inputValue('#octet' + i));
  assert.deepEqual(octets, ['127', '0', '0', '1']);
  assert.equal(await page.textContent('#lblPort'), simPort);
  await CloseBox(page);
});

test('Okay sends setspeed with the chosen index and neither reset nor setplace', async () => {
  const page = await OpenChecked();
  const mark = journal.length;
  await page.selectOption('#lstGuideRate', '5');
  await Okayed(page);
  assert.ok(Sent(mark).includes('/setspeed?speed=5'), Sent(mark).join(' '));
  assert.ok(!Names(mark).includes('reset'), Sent(mark).join(' '));
  assert.ok(!Names(mark).includes('setplace'), Sent(mark).join(' '));
  assert.equal(Profile('get', 'GuideRate'), '5');
});

test('a site change answered No sends nothing', async () => {
  const page = await OpenChecked();
  const mark = journal.length;
  await ChangeLongitudeToFiveSevenWest(page);
  await Okay(page);
  await page.waitForSelector('#boxText:text-is("Change the Longitude, Latitude or Timezone requires the hand controller to be reset. Is it okay to proceed?")');
  assert.equal(await page.textContent('#boxTitle'), 'Reset Hand Controller');
  await Answer(page, 'No');
  await page.waitForSelector('#boxText:text-is("Your change to Longitude, Latitude or Timezone will be ignored.")');
  await Answer(page, 'OK');
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
  const names = Names(mark);
  assert.ok(!names.includes('reset') && !names.includes('setplace'), names.join(' '));
});

test('a site change answered Yes in another state resets, then sets the place only if the state then reads INIT', async () => {
  const page = await OpenChecked();
  const mark = journal.length;
  try {
    await ChangeLongitudeToFiveSevenWest(page);
    await Okay(page);
    await Answer(page, 'Yes');
    await page.waitForSelector('#closedNote:not([hidden])');
  } finally {
    await StartController();
  }
  await page.close();
  const sent = Sent(mark);
  const reset = sent.indexOf('/reset?reset');
  assert.ok(reset >= 0, sent.join(' '));
  // The second reading of the state is the cached one from before the
  // reset unless the polling interval had passed: only a status asked
  // for after the reset can read INIT.
  const fresh = Names(mark).slice(reset + 1).includes('getstatus');
  const places = sent.filter((target) => target.startsWith('/setplace?'));
  assert.equal(places.length, fresh ? 1 : 0, sent.join(' '));
  if (fresh) {
    assert.ok(sent.indexOf(places[0]) > reset, sent.join(' '));
    assert.match(places[0], /^\/setplace\?longitude=W005\+07&latitude=/);
  }
});

// A controller put back in INIT behind the driver's back is, to the
// driver, one that restarted: while the connection is held it is started
// again by itself, and a site change then finds it out of INIT (the
// dialog's INIT branch, setplace alone, is the driver tests' to cover).
test('a controller put back in INIT behind the driver is started again by itself, before any site change', async () => {
  const page = await OpenChecked();
  try {
    const reset = journal.length;
    await fetch(`http://127.0.0.1:${simPort}/reset?reset`);
    await FreshStatusSince(reset + 1);
    const limit = Date.now() + 10000;
    while (!Names(reset + 1).includes('start')) {
      assert.ok(Date.now() < limit, 'not started again: ' + Sent(reset + 1).join(' '));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const names = Names(reset + 1);
    assert.ok(names.indexOf('getstatus') < names.indexOf('start'), names.join(' '));
    assert.ok(!names.includes('stop'), 'the reconnection reset the mount: ' + names.join(' '));
    const mark = journal.length;
    await ChangeLongitudeToFiveSevenWest(page);
    await Okay(page);
    await Answer(page, 'Yes');
    await page.waitForSelector('#closedNote:not([hidden])');
    assert.ok(Names(mark).includes('reset'), Names(mark).join(' '));
  } finally {
    await StartController();
  }
  await page.close();
});

test('octets: 255 and empty are refused with the focus kept, 254 and 0 accepted', async () => {
  const page = await OpenSetup();
  for (const [text, refused] of [['255', true], ['254', false], ['', true], ['0', false]]) {
    await page.fill('#octet2', text);
    await page.press('#octet2', 'Tab');
    if (refused) {
      await page.waitForSelector('#boxText:text-is("Octet must be between 0 and 254.")');
      await page.click('#boxButtons button');
      await page.waitForSelector('#octet2:focus');
    } else {
      await page.waitForSelector('#octet3:focus');
      await page.waitForSelector('#frmSetup:not(.disabled)');
      assert.equal(await page.isHidden('#modal'), true, JSON.stringify(text));
    }
  }
  await CloseBox(page);
  assert.equal(Profile('get', 'IP Address'), '127.0.0.1', 'the close box applied nothing');
});

test('polling 0, 61 and 300 are refused; 1, 60 and 2.5 accepted, 2.5 stored as 2', async () => {
  const page = await OpenSetup();
  for (const [text, refused] of [['0', true], ['61', true], ['300', true], ['1', false], ['60', false], ['2.5', false]]) {
    await page.fill('#lstPollSecs', text);
    await page.press('#lstPollSecs', 'Tab');
    if (refused) {
      await page.waitForSelector('#boxText:text-is("Polling Interval must be between 1 and 60 tenths of a second.")');
      assert.equal(await page.textContent('#boxTitle'), 'Polling Interval');
      await page.click('#boxButtons button');
      await page.waitForSelector('#lstPollSecs:focus');
    } else {
      await page.waitForSelector('#frmSetup:not(.disabled)');
      assert.equal(await page.isHidden('#modal'), true, text);
    }
  }
  await Okayed(page);
  assert.equal(Profile('get', 'Polling Interval'), '2');
});

test('Check with the controller down gives Not found; closing after a Check that found it keeps only the address', async () => {
  let page = await OpenSetup();
  // Nothing listens on the simulator's port at 127.0.0.2.
  await page.fill('#octet3', '2');
  await page.press('#octet3', 'Tab');
  await page.click('#btnConnect');
  await page.waitForSelector('#lblConnectStatus:text-is("Not found")', { timeout: 15000 });
  assert.match(await page.getAttribute('#lblConnectStatus', 'class'), /red/);
  // Whatever boxes the failed connect showed are answered.
  while (await page.isVisible('#modal')) await page.click('#boxButtons button');
  await CloseBox(page);
  // Check saved the address it tried.
  assert.equal(Profile('get', 'IP Address'), '127.0.0.2');
  const polling = Profile('get', 'Polling Interval');
  const rate = Profile('get', 'GuideRate');

  page = await OpenSetup();
  await page.fill('#octet3', '1');
  await page.press('#octet3', 'Tab');
  await page.click('#btnConnect');
  await page.waitForSelector('#lblConnectStatus:text-is("Found")');
  const mark = journal.length;
  await page.fill('#lstPollSecs', '7');
  await page.press('#lstPollSecs', 'Tab');
  await page.waitForSelector('#frmSetup:not(.disabled)');
  await page.selectOption('#lstGuideRate', rate === '3' ? '4' : '3');
  await page.check('#chkSoftErrors');
  await CloseBox(page);
  assert.equal(Profile('get', 'IP Address'), '127.0.0.1');
  assert.equal(Profile('get', 'Polling Interval'), polling);
  assert.equal(Profile('get', 'GuideRate'), rate);
  assert.equal(Profile('get', 'SoftErrors'), '0');
  assert.ok(!Names(mark).includes('setspeed'), Sent(mark).join(' '));
  assert.equal(await Connected(), false, 'the test connection was undone');
});

test('Alt+C checks and Alt+O okays, the letters underlined in the captions', async () => {
  const page = await OpenSetup();
  assert.equal(await page.textContent('#btnConnect u'), 'C');
  assert.equal(await page.textContent('#btnOK u'), 'O');
  await page.focus('#octet0');
  await page.keyboard.press('Alt+KeyC');
  await page.waitForSelector('#lblConnectStatus:text-is("Found")');
  await page.keyboard.press('Alt+KeyO');
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
});

// Leaving a box for a button starts the box's validation just before the
// click arrives; the click was dropped as a second action.
test('Okay straight after typing in a box is not dropped: the box is validated first', async () => {
  let page = await OpenSetup();
  await page.fill('#lstPollSecs', '6');
  await Okayed(page);
  assert.equal(Profile('get', 'Polling Interval'), '6');

  page = await OpenSetup();
  await page.fill('#lstPollSecs', '0');
  await Okay(page);
  await page.waitForSelector('#boxText:text-is("Polling Interval must be between 1 and 60 tenths of a second.")');
  await page.click('#boxButtons button');
  await page.waitForSelector('#lstPollSecs:focus');
  assert.equal(await page.isHidden('#closedNote'), true, 'a refused box stops the click');
  assert.equal(await page.isHidden('#modal'), true, 'the box was shown once');
  await page.fill('#lstPollSecs', '5');
  await Okayed(page);
  assert.equal(Profile('get', 'Polling Interval'), '5');
});

test('soft errors: checked and Okayed, the next open shows it checked', async () => {
  let page = await OpenSetup();
  await page.check('#chkSoftErrors');
  await Okayed(page);
  assert.equal(Profile('get', 'SoftErrors'), '1');
  page = await OpenSetup();
  assert.equal(await page.isChecked('#chkSoftErrors'), true);
  await Okayed(page);
  assert.equal(Profile('get', 'SoftErrors'), '1', 'Okay keeps it');
  page = await OpenSetup();
  await page.uncheck('#chkSoftErrors');
  await Okayed(page);
  assert.equal(Profile('get', 'SoftErrors'), '0');
});

test('two browsers: one holds, the other is told and may take over; nothing is applied twice', async () => {
  const first = await OpenSetup();
  await first.fill('#lstPollSecs', '9');
  const second = await browser.newPage();
  await second.goto(base + '/setup/v1/telescope/0/setup');
  await second.waitForSelector('#boxText:text-is("The setup dialog is open in another browser. Take it over here?")');
  await Answer(second, 'Yes');
  await second.waitForSelector('body[data-ready="1"]');
  // The first page no longer holds it: its Okay is told so and applies nothing.
  await Okay(first);
  await first.waitForSelector('#boxText:text-is("The setup dialog is open in another browser. Take it over here?")');
  await Answer(first, 'No');
  await first.waitForSelector('#closedNote:not([hidden])');
  assert.notEqual(Profile('get', 'Polling Interval'), '9');
  await second.fill('#lstPollSecs', '4');
  await Okay(second);
  await second.waitForSelector('#closedNote:not([hidden])');
  assert.equal(Profile('get', 'Polling Interval'), '4');
  await first.close();
  await second.close();
});

test('a POST from another origin is refused, from a script and from a page of another site', async () => {
  const page = await OpenSetup();
  const token = await page.getAttribute('meta[name="torvik-token"]', 'content');
  const action = base + '/setup/v1/telescope/0/setup/action';
  const post = (headers) => fetch(action, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ token, action: 'close' }),
  });
  assert.equal((await post({ Origin: 'http://evil.example' })).status, 403);
  assert.equal((await post({ 'Sec-Fetch-Site': 'cross-site' })).status, 403);
  // A page under another name of this machine is another site to the
  // browser; its simple request needs no preflight, so only the server's
  // refusal stops it.
  const other = await browser.newPage();
  await other.goto(`http://localhost:${new URL(base).port}/setup`);
  await other.evaluate(([url, body]) => fetch(url, { method: 'POST', mode: 'no-cors',
    headers: { 'Content-Type': 'text/plain' }, body }).catch(() => {}),
  [action, JSON.stringify({ token, action: 'close' })]);
  await other.close();
  // The dialog is still the page's: its own Okay applies and closes it.
  await page.fill('#lstPollSecs', '8');
  await page.press('#lstPollSecs', 'Tab');
  await Okayed(page);
  assert.equal(Profile('get', 'Polling Interval'), '8');
});

test('the clients holding the connection are listed by ClientID', async () => {
  const put = (connected) => fetch(base + '/api/v1/telescope/0/connected', {
    method: 'PUT', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `Connected=${connected}&ClientID=4242&ClientTransactionID=1`,
  });
  assert.equal((await (await put(true)).json()).ErrorNumber, 0);
  const page = await OpenSetup();
  assert.match(await page.textContent('#holders'), /4242/);
  await CloseBox(page);
  // Closing the dialog kept the client's connection.
  assert.equal(await Connected(), true);
  await put(false);
});

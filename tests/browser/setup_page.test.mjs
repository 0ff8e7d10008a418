// The setup and log pages in headless chromium against the real
// `torvik serve --simulator` on free ports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { LaunchBrowser, Start, StopAll } from './support.mjs';

const shots = process.env.TORVIK_SCREENSHOTS || mkdtempSync(path.join(tmpdir(), 'torvik-shots-'));
mkdirSync(shots, { recursive: true });
let server;
let base;
let browser;

before(async () => {
  const serve = Start(['serve', '--simulator', '--port', '0', '--discovery-port', '0'],
    /Setup page: (http:\/\/[0-9.:]+)/);
  server = serve.child;
  base = await serve.found;
  browser = await LaunchBrowser(mkdtempSync(path.join(tmpdir(), 'torvik-browser-')));
});

after(() => StopAll(browser, server));

async function OpenSetup() {
  const page = await browser.newPage();
  await page.goto(base + '/setup/v1/telescope/0/setup');
  await page.waitForSelector('body[data-ready="1"]');
  return page;
}

test('opening disconnected shows Unknown, empty site boxes, time zone 0 and the address', async () => {
  const page = await OpenSetup();
  assert.equal(await page.title(), 'Torvik Driver Setup');
  assert.equal(await page.textContent('#lblConnectStatus'), 'Unknown');
  assert.match(await page.getAttribute('#lblConnectStatus', 'class'), /grey/);
  assert.equal(await page.inputValue('#txtLatDeg'), '');
  assert.equal(await page.inputValue('#txtTimezone'), '0');
  const octets = [];
  for (const i of [0, 1, 2, 3]) octets.push(await page.inputValue('#octet' + i));
  assert.deepEqual(octets, ['127', '0', '0', '1']);
  // The dialog's state once blanked the buttons' captions.
  assert.equal(await page.textContent('#btnConnect'), 'Check');
  assert.equal(await page.textContent('#btnOK'), 'Okay');
  await page.screenshot({ path: path.join(shots, 'setup-page.png') });
  await page.click('#btnClose');
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
});

test('an octet of 255 is refused with the box and the focus stays in the box', async () => {
  const page = await OpenSetup();
  await page.fill('#octet1', '255');
  await page.press('#octet1', 'Tab');
  await page.waitForSelector('#modal:not([hidden])');
  assert.equal(await page.textContent('#boxText'), 'Octet must be between 0 and 254.');
  assert.equal(await page.textContent('#boxTitle'), 'IP Address');
  await page.click('#boxButtons button');
  await page.waitForSelector('#octet1:focus');
  await page.fill('#octet1', '254');
  await page.press('#octet1', 'Tab');
  await page.waitForSelector('#octet2:focus');
  assert.equal(await page.isHidden('#modal'), true);
  await page.click('#btnClose');
  await page.waitForSelector('#closedNote:not([hidden])');
  await page.close();
});

test('Check finds the controller; the close box undoes the test connection', async () => {
  const page = await OpenSetup();
  await page.click('#btnConnect');
  await page.waitForSelector('#lblConnectStatus:text-is("Found")');
  assert.match(await page.getAttribute('#lblConnectStatus', 'class'), /green/);
  assert.equal(await page.inputValue('#cmbEW'), 'E');
  await page.click('#btnClose');
  await page.waitForSelector('#closedNote:not([hidden])');
  const connected = await (await fetch(base + '/api/v1/telescope/0/connected')).json();
  assert.equal(connected.Value, false);
  await page.close();
});

test('the log page shows a new line within a second of a request', async () => {
  const page = await browser.newPage();
  await page.goto(base + '/setup/v1/telescope/0/log');
  await page.waitForSelector('body[data-ready="1"]');
  assert.equal(await page.title(), 'ASCOM Torvik Logging');
  if (!(await page.isChecked('#chkTrace'))) await page.check('#chkTrace');
  await page.waitForSelector('#chkTrace:checked');
  await fetch(base + '/api/v1/telescope/0/connected', { method: 'PUT',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'Connected=true' });
  await page.waitForSelector('#lstLog li:has-text("CommandString")', { timeout: 1000 });
  await page.screenshot({ path: path.join(shots, 'log-page.png') });
  await page.close();
});

// The control panel: the shared readings pushed twice a second, the sky chart
// drawn from them, and the actions, each a POST with this page's token.
'use strict';

const token = document.querySelector('meta[name="torvik-token"]').content;
// The page is served at /mount/N: its state and actions are below it.
const base = location.pathname.replace(/\/+$/, '');
const $ = (id) => document.getElementById(id);
const svg = 'http://www.w3.org/2000/svg';
const kRadians = Math.PI / 180;
let last = null;   // the last state
let sky = null;    // stars and bodies of date
let skyAt = 0;
let pending = null;  // a slew waiting for the user's yes

// ---- Night mode, remembered by this browser ----
function SetNight(on) {
  document.documentElement.classList.toggle('night', on);
  $('btnNight').setAttribute('aria-pressed', String(on));
  $('btnNight').textContent = on ? 'Day' : 'Night';
  try { localStorage.setItem('torvik-night', on ? '1' : '0'); } catch (error) { /* private mode */ }
}
let night = false;
try { night = localStorage.getItem('torvik-night') === '1'; } catch (error) { /* private mode */ }
SetNight(night);
$('btnNight').addEventListener('click', () => SetNight(!document.documentElement.classList.contains('night')));

// ---- Texts ----
function Sexagesimal(value, hours) {
  if (typeof value !== 'number') return '-';
  const sign = value < 0 ? '-' : (hours ? '' : '+');
  let rest = Math.abs(value);
  let a = Math.floor(rest); rest = (rest - a) * 60;
  let b = Math.floor(rest); let c = (rest - b) * 60;
  c = Math.round(c * (hours ? 10 : 1)) / (hours ? 10 : 1);
  if (c >= 60) { c = 0; b += 1; }
  if (b >= 60) { b = 0; a += 1; }
  const two = (n) => String(n).padStart(2, '0');
  const secs = hours ? c.toFixed(1).padStart(4, '0') : two(c);
  return sign + two(a) + (hours ? 'h ' : '° ') + two(b) + (hours ? 'm ' : "' ") + secs +
    (hours ? 's' : '"');
}
const Fixed = (v, n) => (typeof v === 'number' ? v.toFixed(n) : '-');
const Both = (v, hours) => (typeof v === 'number' ? Sexagesimal(v, hours) + '  (' +
  v.toFixed(hours ? 5 : 4) + (hours ? ' h)' : '°)') : '-');

function Say(text, bad) {
  $('message').textContent = text;
  $('message').classList.toggle('bad', !!bad);
}

// ---- The chart: the sky above the site, zenith in the middle, north up,
// east to the left as one sees it lying on one's back; 100 units to the
// horizon, the 30 degrees below it shaded ----
function AltAz(ra, dec, lst, lat) {
  const ha = (lst - ra) * 15 * kRadians;
  const d = dec * kRadians;
  const p = lat * kRadians;
  const sinAlt = Math.sin(d) * Math.sin(p) + Math.cos(d) * Math.cos(p) * Math.cos(ha);
  const alt = Math.asin(Math.max(-1, Math.min(1, sinAlt)));
  const az = Math.atan2(-Math.cos(d) * Math.sin(ha),
    Math.sin(d) * Math.cos(p) - Math.cos(d) * Math.sin(p) * Math.cos(ha));
  return [alt / kRadians, ((az / kRadians) + 360) % 360];
}
function Project(alt, az) {
  const r = (90 - alt) / 90 * 100;
  return [-r * Math.sin(az * kRadians), -r * Math.cos(az * kRadians)];
}
function Node(name, attributes, text) {
  const node = document.createElementNS(svg, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function DrawChart(state) {
  const chart = $('chart');
  const r = state.readings || {};
  const nodes = [];
  nodes.push(Node('circle', { cx: 0, cy: 0, r: 133, class: 'below' }));
  nodes.push(Node('circle', { cx: 0, cy: 0, r: 100, class: 'sky' }));
  for (const alt of [30, 60]) {
    nodes.push(Node('circle', { cx: 0, cy: 0, r: (90 - alt) / 90 * 100, class: 'grid' }));
  }
  nodes.push(Node('line', { x1: 0, y1: -100, x2: 0, y2: 100, class: 'meridian' }));
  for (const [label, az] of [['N', 0], ['E', 90], ['S', 180], ['W', 270]]) {
    const [x, y] = Project(-10, az);
    nodes.push(Node('text', { x, y, class: 'cardinal', 'text-anchor': 'middle', 'dominant-baseline': 'middle' }, label));
  }
  const lat = r.latitude;
  const lst = r.lst;
  if (typeof lat === 'number' && typeof lst === 'number') {
    const [px, py] = Project(Math.abs(lat), lat >= 0 ? 0 : 180);
    nodes.push(Node('circle', { cx: px, cy: py, r: 2.5, class: 'pole', id: 'pole' }));
    if (sky) {
      for (const star of sky.stars) {
        const [alt, az] = AltAz(star.ra, star.dec, lst, lat);
        if (alt < -30) continue;
        const [x, y] = Project(alt, az);
        const size = Math.max(0.6, 2.6 - star.mag * 0.6);
        const dot = Node('circle', { cx: x.toFixed(2), cy: y.toFixed(2), r: size.toFixed(2), class: 'star' });
        dot.append(Node('title', {}, star.name));
        nodes.push(dot);
      }
      for (const body of sky.bodies) {
        const [alt, az] = AltAz(body.ra, body.dec, lst, lat);
        if (alt < -30) continue;
        const [x, y] = Project(alt, az);
        nodes.push(Node('circle', { cx: x, cy: y, r: body.name === 'Sun' || body.name === 'Moon' ? 4 : 2.2, class: 'body' }));
        nodes.push(Node('text', { x: x + 4, y: y - 3, class: 'bodyname' }, body.name));
      }
    }
    if (typeof r.target_ra === 'number' && typeof r.target_dec === 'number') {
      const [alt, az] = AltAz(r.target_ra, r.target_dec, lst, lat);
      const [x, y] = Project(alt, az);
      nodes.push(Node('rect', { x: x - 4, y: y - 4, width: 8, height: 8, class: 'target', id: 'targetMark' }));
    }
  }
  if (typeof r.alt === 'number' && typeof r.az === 'number') {
    const [x, y] = Project(r.alt, r.az);
    const mark = Node('g', { class: 'mount', id: 'mountMark', transform: `translate(${x.toFixed(2)} ${y.toFixed(2)})` });
    mark.append(Node('circle', { cx: 0, cy: 0, r: 5 }), Node('line', { x1: -9, y1: 0, x2: 9, y2: 0 }),
      Node('line', { x1: 0, y1: -9, x2: 0, y2: 9 }));
    nodes.push(mark);
  }
  chart.replaceChildren(...nodes);
}

// ---- The readings ----
function Show(state) {
  const r = state.readings || {};
  const on = r.connected === true;
  $('connState').textContent = on ? 'Connected' : 'Not connected';
  $('btnConnect').textContent = on ? 'Disconnect' : 'Connect';
  $('ra').textContent = Both(r.ra, true);
  $('dec').textContent = Both(r.dec, false);
  $('altaz').textContent = typeof r.alt === 'number' ? Fixed(r.alt, 2) + '° / ' + Fixed(r.az, 2) + '°' : '-';
  if (typeof r.lst === 'number' && typeof r.ra === 'number') {
    let ha = r.lst - r.ra;
    if (ha < -12) ha += 24;
    if (ha >= 12) ha -= 24;
    $('ha').textContent = Both(ha, true);
  } else {
    $('ha').textContent = '-';
  }
  $('pier').textContent = r.pier === 0 ? 'East' : r.pier === 1 ? 'West' : '-';
  $('lst').textContent = Both(r.lst, true);
  $('utc').textContent = typeof r.utc === 'string' ? r.utc.replace('T', ' ') : '-';
  const motion = [];
  if (r.slewing) motion.push('slewing');
  if (r.tracking === true) motion.push('tracking');
  if (r.tracking === false) motion.push('not tracking');
  if (r.at_home) motion.push('at home');
  if (r.pulse_guiding) motion.push('pulse guiding');
  $('motion').textContent = on ? motion.join(', ') || 'still' : '-';
  $('target').textContent = typeof r.target_ra === 'number'
    ? Sexagesimal(r.target_ra, true) + '  ' + Sexagesimal(r.target_dec, false) : 'none';
  $('site').textContent = typeof r.latitude === 'number'
    ? Fixed(r.latitude, 3) + '°, ' + Fixed(r.longitude, 3) + '°' : '-';
  $('holders').textContent = (r.holders || []).join(', ') || 'none';
  $('firmware').textContent = r.firmware || '-';
  $('lastError').textContent = state.last_error || 'none';
  $('btnTracking').textContent = r.tracking ? 'Stop tracking' : 'Start tracking';
  document.body.dataset.connected = on ? '1' : '0';
  document.body.dataset.slewing = r.slewing ? '1' : '0';
  DrawChart(state);
}

// The readings come pushed, twice a second, on one event stream per page;
// every page's stream carries the one set the server shares among them.
let stream = null;
let heard = 0;  // when the last event came, by this page's clock
function ShowAge() {
  if (!last || typeof last.age_ms !== 'number') return;
  const quiet = Date.now() - heard;
  $('age').textContent = quiet > 3000
    ? 'no news from the server for ' + Math.round(quiet / 1000) + ' s'
    : 'read ' + ((last.age_ms + quiet) / 1000).toFixed(1) + ' s ago';
}
async function Sky() {
  try {
    sky = await (await fetch(base + '/sky')).json();
    skyAt = Date.now();
    if (last) DrawChart(last);
  } catch (error) { /* drawn without it until the next try */ }
}
function Watch() {
  stream = new EventSource(base + '/events?token=' + encodeURIComponent(token));
  stream.onmessage = (event) => {
    try { last = JSON.parse(event.data); } catch (error) { return; }
    heard = Date.now();
    if (!sky || heard - skyAt > 60000) Sky();
    Show(last);
    ShowAge();
    document.body.dataset.ready = '1';
    document.body.dataset.polls = String(Number(document.body.dataset.polls || 0) + 1);
  };
  stream.onerror = () => {
    // A stream that ended is asked for again by the browser; one refused
    // (the server busy, or gone) is closed, and asked for again here.
    if (stream.readyState === EventSource.CLOSED) {
      $('age').textContent = 'no answer from the server';
      setTimeout(Watch, 2000);
    }
  };
}
setInterval(ShowAge, 1000);

// ---- Actions ----
async function Act(action, extra = {}) {
  try {
    const response = await fetch(base + '/action', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token, action, ...extra }),
    });
    if (!response.ok) { Say(await response.text(), true); return null; }
    const answer = await response.json();
    if (answer.confirm) {
      pending = { action, extra };
      $('confirmText').textContent = answer.message + ' Slew anyway?';
      $('confirm').hidden = false;
      $('btnConfirmNo').focus();
      return answer;
    }
    Say(answer.ok ? Done(action, answer) : answer.message, !answer.ok);
    return answer;
  } catch (error) {
    Say('The server did not answer: ' + error.message, true);
    return null;
  }
}
function Done(action, answer) {
  const where = typeof answer.ra === 'number'
    ? ' ' + Sexagesimal(answer.ra, true) + ' ' + Sexagesimal(answer.dec, false) : '';
  return { slew: 'Slewing to', sync: 'Synced on', abort: 'Stopped.', home: 'Finding home.',
    connect: 'Connected.', disconnect: 'Disconnected.', tracking: 'Tracking changed.',
    pulse: 'Pulse sent.' }[action] + where;
}

$('btnAbort').addEventListener('click', () => Act('abort'));
$('btnConnect').addEventListener('click', () =>
  Act(last && last.readings && last.readings.connected ? 'disconnect' : 'connect'));
$('btnHome').addEventListener('click', () => Act('home'));
$('btnTracking').addEventListener('click', () =>
  Act('tracking', { on: !(last && last.readings && last.readings.tracking) }));
$('findForm').addEventListener('submit', (event) => {
  event.preventDefault();
  Act('slew', { name: $('txtName').value });
});
$('btnSyncName').addEventListener('click', () => Act('sync', { name: $('txtName').value }));
$('coordForm').addEventListener('submit', (event) => {
  event.preventDefault();
  Act('slew', { ra: $('txtRa').value, dec: $('txtDec').value });
});
$('btnSyncCoord').addEventListener('click', () =>
  Act('sync', { ra: $('txtRa').value, dec: $('txtDec').value }));
for (const button of document.querySelectorAll('.pulse')) {
  button.addEventListener('click', () =>
    Act('pulse', { direction: button.dataset.direction, duration: Number($('txtDuration').value) }));
}
$('btnConfirmYes').addEventListener('click', () => {
  $('confirm').hidden = true;
  if (pending) Act(pending.action, { ...pending.extra, confirm: true });
  pending = null;
});
$('btnConfirmNo').addEventListener('click', () => {
  $('confirm').hidden = true;
  pending = null;
  Say('Not slewed.');
});

// ---- The hand pad: a direction moves while its button is held down. The
// server stops it on release, and when this page is hidden, loses focus
// or goes; should none of those reach it (a browser killed, a network
// gone), its dead-man stops the mount once the keep-alives stop coming ----
const padHeld = new Set();
let padAlive = 0;         // the keep-alive timer while anything is held
let padQueue = Promise.resolve();
let padAliveOut = false;  // a keep-alive on its way
async function PadPost(action, extra, keepalive) {
  try {
    const response = await fetch(base + '/action', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, keepalive: !!keepalive,
      body: JSON.stringify({ token, action, ...extra }),
    });
    if (!response.ok) return { ok: false, message: await response.text() };
    return await response.json();
  } catch (error) {
    return { ok: false, message: 'The server did not answer: ' + error.message };
  }
}
// In order, so that a release never overtakes its press.
function PadSend(action, extra) {
  padQueue = padQueue.then(() => PadPost(action, extra));
  return padQueue;
}
function PadButton(direction) {
  return document.querySelector('.handpad .move[data-direction="' + direction + '"]');
}
function PadForget(direction) {
  padHeld.delete(direction);
  PadButton(direction).classList.remove('held');
  if (!padHeld.size && padAlive) { clearInterval(padAlive); padAlive = 0; }
}
function PadPress(direction) {
  if (padHeld.has(direction)) return;
  padHeld.add(direction);
  PadButton(direction).classList.add('held');
  PadSend('pad_press', { direction, speed: Number($('lstSpeed').value) }).then((answer) => {
    if (answer.ok) {
      Say('Moving ' + direction + ' at ' + $('lstSpeed').selectedOptions[0].textContent + '.');
    } else {
      PadForget(direction);
      Say(answer.message, true);
    }
  });
  if (!padAlive) padAlive = setInterval(PadKeepAlive, 250);
}
function PadKeepAlive() {
  if (!padHeld.size || padAliveOut) return;
  padAliveOut = true;
  PadPost('pad_alive', {}).then((answer) => {
    padAliveOut = false;
    // Stopped without this page: an abort, another client, the dead-man.
    if (!answer.ok && padHeld.size && answer.error_number) {
      for (const direction of [...padHeld]) PadForget(direction);
      Say(answer.message, true);
    }
  });
}
function PadRelease(direction) {
  if (!padHeld.has(direction)) return;
  PadForget(direction);
  PadSend('pad_release', { direction }).then((answer) => {
    if (answer.ok) Say('Stopped moving ' + direction + '.');
  });
}
function PadReleaseAll() {
  for (const direction of [...padHeld]) PadRelease(direction);
}
// The page is going: its releases must leave now, without waiting their turn.
function PadReleaseAllNow() {
  for (const direction of [...padHeld]) {
    PadForget(direction);
    PadPost('pad_release', { direction }, true);
  }
}
for (const button of document.querySelectorAll('.handpad .move')) {
  const direction = button.dataset.direction;
  button.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    try { button.setPointerCapture(event.pointerId); } catch (error) { /* not capturable */ }
    PadPress(direction);
  });
  for (const ending of ['pointerup', 'pointercancel', 'pointerleave', 'lostpointercapture']) {
    button.addEventListener(ending, () => PadRelease(direction));
  }
  button.addEventListener('keydown', (event) => {
    if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
      event.preventDefault();
      PadPress(direction);
    }
  });
  button.addEventListener('keyup', (event) => {
    if (event.key === ' ' || event.key === 'Enter') PadRelease(direction);
  });
  button.addEventListener('blur', () => PadRelease(direction));
  button.addEventListener('contextmenu', (event) => event.preventDefault());
}
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') PadReleaseAllNow();
});
window.addEventListener('blur', PadReleaseAll);
window.addEventListener('pagehide', PadReleaseAllNow);

let findTimer = 0;
$('txtName').addEventListener('input', () => {
  clearTimeout(findTimer);
  findTimer = setTimeout(async () => {
    const name = $('txtName').value;
    try {
      const found = await (await fetch(base + '/find?name=' + encodeURIComponent(name))).json();
      $('names').replaceChildren(...(found.names || []).map((n) => {
        const option = document.createElement('option');
        option.value = n;
        return option;
      }));
      $('found').textContent = found.found
        ? found.name + ': ' + Sexagesimal(found.ra, true) + ' ' + Sexagesimal(found.dec, false) +
          (typeof found.alt === 'number' ? ', altitude ' + found.alt.toFixed(1) + '°' : '')
        : (name ? 'Not in the catalogue.' : '');
    } catch (error) { /* the next keystroke asks again */ }
  }, 150);
});

Watch();

// The setup dialog in the browser: draws what the server's dialog logic
// says, sends the user's edits with each action, and shows its boxes as
// modal in-page dialogs. Validation runs on the server when a box is left;
// a refusal keeps the focus in the box.
'use strict';

const token = document.querySelector('meta[name="torvik-token"]').content;
// The page is served at .../telescope/N/setup, by the server for each of
// its telescopes and by the in-process host: its actions go beside it.
const action_path = location.pathname.replace(/\/+$/, '') + '/action';
const edit_texts = ['octet0', 'octet1', 'octet2', 'octet3', 'lstPollSecs', 'txtLatDeg',
  'txtLatMin', 'cmbNS', 'txtLongDeg', 'txtLongMin', 'cmbEW', 'txtTimezone'];
const status_class = { '-1': 'red', '0': 'grey', '1': 'green' };
const $ = (id) => document.getElementById(id);
let closed = false;
let in_flight = false;

function Edits() {
  const texts = {};
  for (const id of edit_texts) texts[id] = $(id).value;
  return { texts, values: { chkSoftErrors: $('chkSoftErrors').checked ? 1 : 0 },
    lists: { lstGuideRate: $('lstGuideRate').selectedIndex } };
}

async function Send(body) {
  const response = await fetch(action_path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(Object.assign({ token }, body)),
  });
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

// A box: resolves with the button pressed ("ok", "yes", "no").
function ShowBox(box) {
  return new Promise((resolve) => {
    $('boxTitle').textContent = box.title;
    $('boxText').textContent = box.text.replace(/\r\n?/g, '\n');
    $('boxIcon').className = 'boxicon ' + (box.icon || '');
    const buttons = $('boxButtons');
    buttons.replaceChildren();
    const names = box.buttons === 'yesno' ? [['yes', 'Yes', 'y'], ['no', 'No', 'n']]
      : [['ok', 'OK', '']];
    for (const [value, caption, key] of names) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = caption;
      button.dataset.answer = value;
      if (key) button.accessKey = key;
      button.addEventListener('click', () => { $('modal').hidden = true; resolve(value); });
      buttons.append(button);
    }
    $('modal').hidden = false;
    buttons.firstChild.focus();
  });
}

function Draw(state) {
  for (const [id, control] of Object.entries(state.controls || {})) {
    const element = $(id);
    if (!element) continue;
    if (element.type === 'checkbox') {
      element.checked = control.value === 1;
      element.indeterminate = control.value === 2;
    } else if (id === 'lstGuideRate') {
      element.selectedIndex = control.list === undefined ? -1 : control.list;
    } else if (element.tagName === 'INPUT' || element.tagName === 'SELECT') {
      element.value = control.text;
    } else if (element.tagName === 'BUTTON') {
      // A button keeps its caption and its underlined access key; the
      // dialog's state carries no text for it.
    } else if (id !== 'frmSetup') {
      element.textContent = control.text;
    }
    if (control.status !== undefined) {
      element.classList.remove('red', 'grey', 'green');
      element.classList.add(status_class[String(control.status)]);
    }
    if (id === 'frmSetup') {
      element.classList.toggle('disabled', !control.enabled);
    } else if (element.tagName === 'BUTTON' || (element.tagName === 'INPUT' && id !== 'chkResetMount' && id !== 'chkSaveChanges')) {
      element.disabled = !control.enabled;
    }
  }
  // The in-process dialog's page has no server, so no holders to show.
  if ($('holders')) $('holders').textContent = state.holders && state.holders.length ? state.holders.join(', ') : 'none';
}

async function Handle(state) {
  if (state.held_elsewhere) {
    const take = await ShowBox({ title: 'Torvik Driver Setup', buttons: 'yesno', icon: 'question',
      text: 'The setup dialog is open in another browser. Take it over here?' });
    if (take === 'yes') return Handle(await Send({ action: 'load', takeover: true }));
    Close(false);
    return false;
  }
  Draw(state);
  for (const link of state.opened || []) window.open(link, '_blank', 'noopener');
  for (const box of state.notices || []) await ShowBox(box);
  if (state.question) {
    const answer = await ShowBox(state.question);
    return Handle(await Send({ action: 'answer', answer, ...Edits() }));
  }
  if (state.closed) Close(true);
  return true;
}

function Close(sent) {
  closed = true;
  $('frmSetup').hidden = true;
  $('closedNote').hidden = false;
  if (!sent) return;
}

// One action at a time: a second click while one runs is dropped. A
// validation leaves the page usable, so that the click which ended the
// box's editing reaches its button and waits for the validation there.
async function Act(body, busy, blocking = true) {
  if (closed || in_flight) return null;
  in_flight = true;
  const form = $('frmSetup');
  if (blocking) form.classList.add('disabled');
  if (busy) form.classList.add('busy');
  try {
    const state = await Send(Object.assign(body, Edits()));
    form.classList.remove('busy');
    form.classList.remove('disabled');
    return state;
  } catch (error) {
    form.classList.remove('busy', 'disabled');
    await ShowBox({ title: 'Torvik Driver Setup', text: String(error.message || error), buttons: 'ok' });
    return null;
  } finally {
    in_flight = false;
  }
}

// The validation of the box being left, while it runs: resolves true when
// the box was accepted. A button's click waits for it, since leaving the
// box for the button starts it just before the click arrives.
let validation = null;

async function Validate(event) {
  const id = event.target.id;
  if (closed || in_flight || !$('modal').hidden) return;
  const run = (async () => {
    const state = await Act({ action: 'validate', control: id }, false, false);
    if (!state) return false;
    const refused = (state.notices || []).length > 0;
    if (!(await Handle(state))) return false;
    if (refused) {
      $(id).focus();
      $(id).select();
    }
    return !refused;
  })();
  validation = run;
  try {
    await run;
  } finally {
    if (validation === run) validation = null;
  }
}

async function Click(id) {
  // A refused box keeps the focus and the click is not made, as on the
  // dialog whose buttons take part in validation.
  if (validation && !(await validation)) return;
  const state = await Act({ action: 'click', control: id }, id === 'btnConnect');
  if (state) await Handle(state);
}

for (const id of ['octet0', 'octet1', 'octet2', 'octet3', 'lstPollSecs']) {
  $(id).addEventListener('change', Validate);
  $(id).addEventListener('blur', (event) => { if (event.target.dataset.dirty) { delete event.target.dataset.dirty; Validate(event); } });
  $(id).addEventListener('input', (event) => { event.target.dataset.dirty = '1'; });
}
for (const id of ['octet0', 'octet1', 'octet2', 'octet3']) {
  $(id).addEventListener('focus', (event) => event.target.select());
}
$('btnConnect').addEventListener('click', () => Click('btnConnect'));
$('btnOK').addEventListener('click', () => Click('btnOK'));
$('picASCOM').addEventListener('click', (event) => { event.preventDefault(); Click('picASCOM'); });
$('lblEmail').addEventListener('click', (event) => { event.preventDefault(); Click('lblEmail'); });
$('btnClose').addEventListener('click', async () => {
  const state = await Act({ action: 'close' }, false);
  if (state) Close(true);
});

// Alt and a caption's underlined letter press that button, as on the
// dialog, whatever the browser's own access-key modifier; while a box is up
// only its buttons answer. Focus moves first, so the box being left is
// validated before the click, as a mouse click does.
document.addEventListener('keydown', (event) => {
  if (!event.altKey || event.ctrlKey || event.metaKey || event.key.length !== 1) return;
  const scope = $('modal').hidden ? $('frmSetup') : $('boxButtons');
  const key = event.key.toLowerCase();
  const button = [...scope.querySelectorAll('button[accesskey]')]
    .find((candidate) => candidate.accessKey.toLowerCase() === key && !candidate.disabled);
  if (!button) return;
  event.preventDefault();
  button.focus();
  button.click();
});

// Leaving the page is its close box: an in-process SetupDialog returns, and
// the server's dialog is free for the next page at once.
window.addEventListener('pagehide', () => {
  if (closed) return;
  closed = true;
  fetch(action_path, { method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ token, action: 'close' }) }).catch(() => {});
});

(async () => {
  try {
    await Handle(await Send({ action: 'load' }));
  } catch (error) {
    await ShowBox({ title: 'Torvik Driver Setup', text: String(error.message || error), buttons: 'ok' });
  }
  document.body.dataset.ready = '1';
})();

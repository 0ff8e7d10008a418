// The trace window: newest line first, new lines by a long poll, and the
// trace switch for this run.
'use strict';

const token = document.querySelector('meta[name="torvik-token"]').content;
const list = document.getElementById('lstLog');
const boxes = document.getElementById('lstBoxes');
const trace = document.getElementById('chkTrace');
// The page is served at .../telescope/N/log: its lines and switch are below it.
const log_path = location.pathname.replace(/\/+$/, '');
let last = 0;

function Line(text) {
  const item = document.createElement('li');
  // Source, event and value start in columns, as the tab stops put them.
  for (const field of text.split('\t')) {
    const span = document.createElement('span');
    span.textContent = field;
    item.append(span);
  }
  return item;
}

async function Poll() {
  for (;;) {
    try {
      const response = await fetch(log_path + '/lines?wait=' + (last ? 1 : 0) +
        '&after=' + last);
      const batch = await response.json();
      for (const line of batch.lines || []) list.prepend(Line(line));
      last = batch.last || last;
      boxes.replaceChildren(...(batch.boxes || []).map((text) => {
        const item = document.createElement('li');
        item.textContent = text;
        return item;
      }));
      document.body.dataset.last = String(last);
      if (!last) await new Promise((resolve) => setTimeout(resolve, 500));
    } catch (error) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

// The Alpaca calls, newest first, by the same long poll.
const calls = document.getElementById('lstCalls');
let last_call = 0;
async function PollCalls() {
  for (;;) {
    try {
      const response = await fetch(log_path + '/calls?wait=' + (last_call ? 1 : 0) +
        '&after=' + last_call);
      const batch = await response.json();
      for (const line of batch.lines || []) {
        const item = document.createElement('li');
        item.textContent = line;
        calls.prepend(item);
      }
      while (calls.childElementCount > 500) calls.lastElementChild.remove();
      last_call = batch.last || last_call;
      if (!last_call) await new Promise((resolve) => setTimeout(resolve, 500));
    } catch (error) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

async function Trace(on) {
  const body = { token };
  if (on !== undefined) body.on = on;
  const response = await fetch(log_path + '/trace', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  trace.checked = (await response.json()).on;
}

trace.addEventListener('change', () => Trace(trace.checked));
Trace().then(() => { document.body.dataset.ready = '1'; });
Poll();
PollCalls();

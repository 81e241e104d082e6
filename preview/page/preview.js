// The preview page: builds the panel from the controls the module declared,
// sends each change to the server, and draws the frames it renders. While a
// control moves, frames come at a reduced resolution, one at a time (the
// newest change waits for the frame in flight); once it rests, the full frame
// follows, and any change ends that render on the server.
'use strict';

const page = {
  controls: [], values: {}, panel: {}, frames: null, animated: [],
  frame: 1, width: 1, height: 1, save: null,
  rows: new Map(),          // control index -> its row's parts
  pending: null,            // the newest change not yet sent
  busy: false,              // a change or quick frame in flight
  full: null,               // the full-resolution render in flight, if any
  restTimer: 0,
  resting: false,           // the full frame is due once changes rest
  inputCount: 0,
  msPerPixel: null,         // the render time per output pixel, as last seen
  playing: 0,
};
window.quiltoraPreview = page;  // for tests and the speed script

const $ = (id) => document.getElementById(id);

function say(text, bad) {
  const m = $('message');
  m.textContent = text || '';
  m.className = bad ? 'bad' : '';
}

async function call(method, path, body, headers) {
  const response = await fetch(path, { method, body, headers });
  return response;
}

async function jsonOf(response) {
  try { return await response.json(); } catch (e) { return { error: 'the server answered ' + response.status }; }
}

// ---- the panel -----------------------------------------------------------------

function numberStep(c) {
  if (c.type === 'slider') return 1;
  if (c.type === 'angle') return 0.1;
  const span = (c.sliderMax ?? 100) - (c.sliderMin ?? 0);
  return span > 0 ? Math.min(1, span / 1000) : 0.01;
}

function makeRow(c) {
  const row = document.createElement('div');
  row.className = 'control';
  row.dataset.index = c.index;
  row.dataset.name = c.name;
  const label = document.createElement('label');
  label.textContent = c.name;
  label.title = c.name + (c.range ? ' (' + c.range + ')' : '');
  const inputs = document.createElement('div');
  inputs.className = 'inputs';
  const error = document.createElement('div');
  error.className = 'error';
  row.append(label, inputs, error);
  const parts = { row, error, set: () => {} };
  const send = (text, moving) => change(c.index, text, moving);

  if (['slider', 'float slider', 'percent', 'angle'].includes(c.type)) {
    const range = document.createElement('input');
    range.type = 'range';
    range.min = c.type === 'angle' ? -180 : (c.sliderMin ?? c.min ?? 0);
    range.max = c.type === 'angle' ? 180 : (c.sliderMax ?? c.max ?? 100);
    range.step = numberStep(c);
    const box = document.createElement('input');
    box.type = 'number';
    box.step = 'any';
    range.addEventListener('input', () => { box.value = range.value; send(range.value, true); });
    range.addEventListener('change', () => send(range.value, false));
    box.addEventListener('change', () => { range.value = box.value; send(box.value, false); });
    inputs.append(range, box);
    parts.set = (text) => { const v = parseFloat(text); box.value = isNaN(v) ? text : v; range.value = v; };
    parts.range = range;
  } else if (c.type === 'checkbox') {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.addEventListener('change', () => send(box.checked ? 'on' : 'off', false));
    inputs.append(box);
    parts.set = (text) => { box.checked = text === 'on'; };
  } else if (c.type === 'popup') {
    const select = document.createElement('select');
    c.choices.forEach((choice, i) => {
      const o = document.createElement('option');
      o.value = c.choiceValues[i];
      o.textContent = choice;
      select.append(o);
    });
    select.addEventListener('change', () => send(select.value, false));
    inputs.append(select);
    parts.set = (text) => { select.value = text; };
  } else if (c.type === 'colour') {
    const colour = document.createElement('input');
    colour.type = 'color';
    colour.addEventListener('input', () => send(colour.value, true));
    colour.addEventListener('change', () => send(colour.value, false));
    inputs.append(colour);
    parts.set = (text) => { colour.value = text.slice(0, 7).toLowerCase(); };
  } else if (c.type === 'point') {
    const x = document.createElement('input'), y = document.createElement('input');
    for (const box of [x, y]) {
      box.type = 'number';
      box.step = 'any';
      box.addEventListener('change', () => send(x.value + ',' + y.value, false));
    }
    inputs.append(x, y);
    parts.set = (text) => { const [a, b] = text.split(','); x.value = parseFloat(a); y.value = parseFloat(b); };
  } else if (c.type === 'layer') {
    const name = document.createElement('span');
    const pick = document.createElement('label');
    pick.className = 'button';
    pick.textContent = 'Image…';
    const file = document.createElement('input');
    file.type = 'file';
    file.id = 'layer-file';
    file.addEventListener('change', () => { if (file.files[0]) upload('layer', file.files[0], parts); file.value = ''; });
    pick.append(file);
    inputs.append(pick, name);
    parts.set = (text) => { name.textContent = text || 'none'; };
  }
  page.rows.set(c.index, parts);
  return row;
}

function buildPanel() {
  const panel = $('panel');
  panel.textContent = '';
  page.rows.clear();
  const stack = [panel];
  for (const c of page.controls) {
    const parent = stack[stack.length - 1];
    if (c.type === 'group') {
      const set = document.createElement('fieldset');
      set.dataset.index = c.index;
      const legend = document.createElement('legend');
      legend.textContent = c.name;
      set.append(legend);
      parent.append(set);
      stack.push(set);
      page.rows.set(c.index, { row: set, set: () => {} });
    } else if (c.type === 'group end') {
      if (stack.length > 1) stack.pop();
    } else {
      parent.append(makeRow(c));
    }
  }
}

// Values and the panel's state as the module's panel update left them.
function applyState(s) {
  if (s.notice) say(s.notice, true);
  page.values = s.values;
  page.panel = s.panel;
  page.animated = s.animated;
  page.save = s.save;
  if (s.input.width !== page.width || s.input.height !== page.height) {
    page.width = s.input.width;
    page.height = s.input.height;
    const view = $('view');
    view.width = page.width;
    view.height = page.height;
    fitView();
  }
  for (const [index, parts] of page.rows) {
    const state = page.panel[index] || {};
    parts.row.classList.toggle('hidden', !!state.hidden);
    parts.row.classList.toggle('disabled', !!state.disabled);
    for (const el of parts.row.querySelectorAll('input, select')) el.disabled = !!state.disabled;
    if (index in page.values) parts.set(page.values[index]);
  }
  const timeline = $('timeline');
  page.frames = s.frames;
  timeline.hidden = !s.frames;
  if (s.frames) {
    const slider = $('frame');
    slider.min = s.frames.first;
    slider.max = s.frames.last;
    if (page.frame < s.frames.first || page.frame > s.frames.last) setFrame(s.frames.first, false);
  }
}

// The frame as large as the stage allows, its pixels' shape kept.
function fitView() {
  const stage = $('stage');
  const room = { w: stage.clientWidth - 24, h: stage.clientHeight - 24 };
  const scale = Math.max(0.05, Math.min(room.w / page.width, room.h / page.height));
  for (const canvas of [$('view'), $('quick')]) {
    canvas.style.width = Math.floor(page.width * scale) + 'px';
    canvas.style.height = Math.floor(page.height * scale) + 'px';
  }
}
window.addEventListener('resize', fitView);

// ---- changes and frames ------------------------------------------------------------

function change(index, text, moving) {
  const id = ++page.inputCount;
  performance.mark('input-' + id);
  page.pending = { index, text, id, moving };
  clearTimeout(page.restTimer);
  page.resting = false;
  pump();
}

async function pump() {
  // A quick frame in flight: its end sends the newest change. A full frame in
  // flight is ended by the change itself.
  if (page.busy || !page.pending) return;
  const p = page.pending;
  page.pending = null;
  page.busy = true;
  try {
    if (p.index !== undefined) {
      const r = await call('POST', '/api/control', JSON.stringify({ index: p.index, value: p.text, frame: page.frame }),
                           { 'Content-Type': 'application/json' });
      const body = await jsonOf(r);
      const parts = page.rows.get(p.index);
      if (!r.ok) {
        if (parts && parts.error) parts.error.textContent = body.error;
        else say(body.error, true);
      } else {
        if (parts && parts.error) parts.error.textContent = '';
        applyState(body);
      }
      if (r.ok && p.moving) await render(quickDownsample(), p.id);
    } else if (p.moving) {
      await render(quickDownsample(), p.id);
    }
  } catch (e) {
    say('the preview server cannot be reached: ' + e.message, true);
  }
  page.busy = false;
  if (page.pending) pump();
  else {
    page.resting = true;
    page.restTimer = setTimeout(() => rest(p), p.moving ? 60 : 0);
  }
}

// Once changes rest: the full frame, and (after a new frame) the values it has.
async function rest(p) {
  if (p.index === undefined && page.animated.length) {
    try {
      const r = await fetch('/api/state?frame=' + page.frame);
      if (r.ok) applyState(await r.json());
    } catch (e) { /* the frame still renders */ }
    if (page.busy || page.pending || !page.resting) return;  // a newer change has taken over
  }
  page.resting = false;  // render() marks its full frame in flight before it waits
  render(1, p.id);
}

// The finest reduced resolution whose frame should come within the budget.
function quickDownsample() {
  if (page.msPerPixel === null) return 2;
  const pixels = page.width * page.height;
  for (const n of [2, 3, 4]) if (page.msPerPixel * pixels / (n * n) <= 35) return n;
  return 4;
}

async function render(downsample, inputId) {
  const full = downsample === 1;
  const token = {};
  if (full) {
    page.full = token;
    watchProgress(token);
  }
  let r;
  try {
    r = await call('POST', '/api/render', JSON.stringify({ frame: page.frame, downsample }),
                   { 'Content-Type': 'application/json' });
  } catch (e) {
    if (full && page.full === token) page.full = null;
    say('the preview server cannot be reached: ' + e.message, true);
    return;
  }
  if (full && page.full === token) page.full = null;
  if (r.status === 409) return;  // a newer change took over
  if (!r.ok) { say((await jsonOf(r)).error, true); return; }
  const w = +r.headers.get('X-Width'), h = +r.headers.get('X-Height');
  const ms = +r.headers.get('X-Render-Milliseconds');
  const bytes = new Uint8ClampedArray(await r.arrayBuffer());
  if (bytes.length !== w * h * 4) { say('the frame came incomplete', true); return; }
  page.msPerPixel = ms / Math.max(1, w * h);
  draw(bytes, w, h, downsample);
  const names = { 1: 'full', 2: 'half', 3: 'third', 4: 'quarter' };
  $('resolution').textContent = w + '×' + h + ' (' + names[downsample] + ')';
  $('render-time').textContent = ms.toFixed(1) + ' ms';
  if (full && $('message').className === 'bad') say('');  // a frame came: the error has passed
  if (inputId !== undefined) {
    const mark = 'drawn-' + inputId + '-' + downsample;
    performance.mark(mark);
    try {
      performance.measure((full ? 'full-' : 'quick-') + inputId, { start: 'input-' + inputId, end: mark,
                                                                  detail: { downsample, width: w, height: h } });
    } catch (e) { /* the input's mark is gone */ }
  }
  page.drawn = { downsample, width: w, height: h, frame: page.frame, ms };
}

// A full frame goes to the view pixel for pixel; a reduced one to the quick
// canvas at its own size, which the page stretches over the view (no resampling
// of a full-size canvas for every quick frame).
function draw(bytes, w, h, downsample) {
  const view = $('view'), quick = $('quick');
  const image = new ImageData(bytes, w, h);
  if (downsample === 1 && w === view.width && h === view.height) {
    view.getContext('2d').putImageData(image, 0, 0);
    quick.hidden = true;
    return;
  }
  if (quick.width !== w || quick.height !== h) {
    quick.width = w;
    quick.height = h;
  }
  quick.getContext('2d').putImageData(image, 0, 0);
  quick.hidden = false;
}

// A full frame that takes more than a moment shows how far it has come.
function watchProgress(token) {
  const bar = $('progress');
  setTimeout(async function poll() {
    if (page.full !== token) { bar.hidden = true; return; }
    try {
      const p = await (await fetch('/api/progress')).json();
      bar.hidden = !p.rendering;
      bar.value = p.percent;
    } catch (e) { bar.hidden = true; return; }
    setTimeout(poll, 150);
  }, 250);
}

// ---- time ---------------------------------------------------------------------------

function setFrame(frame, moving) {
  page.frame = frame;
  $('frame').value = frame;
  $('frame-label').textContent = 'frame ' + frame;
  const id = ++page.inputCount;
  performance.mark('input-' + id);
  page.pending = { id, moving };
  clearTimeout(page.restTimer);
  page.resting = false;
  pump();
}

function play() {
  if (page.playing) {
    clearInterval(page.playing);
    page.playing = 0;
    $('play').textContent = 'Play';
    setFrame(page.frame, false);
    return;
  }
  $('play').textContent = 'Stop';
  page.playing = setInterval(() => {
    if (page.busy) return;  // frames are dropped, never queued
    const f = page.frame >= page.frames.last ? page.frames.first : page.frame + 1;
    setFrame(f, true);
  }, 1000 / (page.frames.fps || 24));
}

// ---- files -----------------------------------------------------------------------------

async function upload(role, file, parts) {
  say('reading ' + file.name + '…');
  const r = await call('POST', '/api/image?role=' + role + '&name=' + encodeURIComponent(file.name) + '&frame=' + page.frame,
                       file, { 'Content-Type': 'application/octet-stream' });
  const body = await jsonOf(r);
  if (!r.ok) {
    if (parts && parts.error) parts.error.textContent = body.error;
    else say(body.error, true);
    return;
  }
  if (parts && parts.error) parts.error.textContent = '';
  say('');
  applyState(body);
  render(1);
}

async function loadPreset(file) {
  const text = await file.text();
  const r = await call('POST', '/api/preset?name=' + encodeURIComponent(file.name) + '&frame=' + page.frame, text,
                       { 'Content-Type': 'application/json' });
  const body = await jsonOf(r);
  if (!r.ok) { say(body.error, true); return; }
  for (const parts of page.rows.values()) if (parts.error) parts.error.textContent = '';
  applyState(body);
  say(body.asks ? body.asks.message : 'loaded ' + file.name);
  render(1);
}

async function savePreset() {
  if (page.save) {
    const r = await call('POST', '/api/save');
    const body = await jsonOf(r);
    say(r.ok ? 'saved ' + body.saved : body.error, !r.ok);
    return;
  }
  const r = await fetch('/api/preset');
  if (!r.ok) { say((await jsonOf(r)).error, true); return; }
  const link = document.createElement('a');
  link.href = URL.createObjectURL(await r.blob());
  link.download = 'quiltora-preset.json';
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  say('preset downloaded');
}

async function copyCommand() {
  const r = await fetch('/api/command?frame=' + page.frame);
  const body = await jsonOf(r);
  if (!r.ok) { say(body.error, true); return; }
  const pre = $('command');
  pre.hidden = false;
  pre.textContent = body.command;
  try {
    await navigator.clipboard.writeText(body.command);
    say('command copied');
  } catch (e) {
    say('command shown below (the browser keeps the clipboard closed)');
  }
}

async function start() {
  const r = await fetch('/api/state');
  const s = await jsonOf(r);
  if (!r.ok) { say(s.error, true); return; }
  page.controls = s.controls;
  buildPanel();
  applyState(s);
  $('input-file').addEventListener('change', (e) => { if (e.target.files[0]) upload('input', e.target.files[0]); e.target.value = ''; });
  $('preset-file').addEventListener('change', (e) => { if (e.target.files[0]) loadPreset(e.target.files[0]); e.target.value = ''; });
  $('save-preset').addEventListener('click', savePreset);
  $('copy-command').addEventListener('click', copyCommand);
  $('play').addEventListener('click', play);
  $('frame').addEventListener('input', (e) => setFrame(+e.target.value, true));
  $('frame').addEventListener('change', (e) => setFrame(+e.target.value, false));
  await render(1);
  document.body.dataset.ready = '1';
}

start();

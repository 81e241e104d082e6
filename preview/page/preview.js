// The preview page: every edit of the panel or the frame goes through
// change(), which keeps its undo history and hands the value to the live view
// (live.js); files, presets, time and the page's start are here.
'use strict';

async function jsonOf(response) {
  try { return await response.json(); } catch (e) { return { error: 'the server answered ' + response.status }; }
}

// ---- changes and their history --------------------------------------------------

const history = { undo: [], redo: [] };
page.history = history;

function controlOf(index) { return page.controls.find((c) => c.index === index); }

function sameValue(index, a, b) {
  const c = controlOf(index);
  return c && a !== undefined && b !== undefined && shownValue(c, a) === shownValue(c, b);
}

function showHistory() {
  $('undo').disabled = history.undo.length === 0;
  $('redo').disabled = history.redo.length === 0;
}

// A control's new value, from the panel, a handle or a key. A drag is one
// step of the history, from where it started to where it rests.
function change(index, text, options = {}) {
  const moving = !!options.moving;
  const parts = page.rows.get(index);
  const from = parts ? parts.text : undefined;
  if (options.record !== false) {
    const top = history.undo[history.undo.length - 1];
    if (top && top.open && top.changes.length === 1 && top.changes[0].index === index) {
      top.changes[0].to = text;
      top.open = moving;
    } else if (!sameValue(index, from, text)) {
      history.undo.push({ changes: [{ index, from, to: text }], open: moving });
    }
    history.redo.length = 0;
    showHistory();
  }
  if (parts) {
    parts.text = text;
    parts.shown = undefined;  // what the server has next is shown again
    parts.set(text);
  }
  if (controlOf(index)?.type === 'point') placeHandles();
  live.input(index, text, moving, !!options.removeAnimation);
}

// A refused value leaves the history with the value.
function dropRefused(index, text) {
  const top = history.undo[history.undo.length - 1];
  if (top && top.changes.length === 1 && top.changes[0].index === index && top.changes[0].to === text) {
    history.undo.pop();
    showHistory();
  }
}

function replay(entry, key) {
  for (const c of entry.changes) change(c.index, c[key], { record: false });
}

function undo() {
  const entry = history.undo.pop();
  if (!entry) return;
  entry.open = false;
  replay(entry, 'from');
  history.redo.push(entry);
  showHistory();
}

function redo() {
  const entry = history.redo.pop();
  if (!entry) return;
  replay(entry, 'to');
  history.undo.push(entry);
  showHistory();
}

function resetAll() {
  const changes = [];
  for (const c of page.controls) {
    const parts = page.rows.get(c.index);
    if (!parts || c.type === 'layer' || !c.settable) continue;
    const to = defaultText(c);
    if (!sameValue(c.index, parts.text, to)) changes.push({ index: c.index, from: parts.text, to });
  }
  if (!changes.length) return;
  history.undo.push({ changes, open: false });
  history.redo.length = 0;
  replay({ changes }, 'to');
  showHistory();
}

// The control keeps, at every frame, the value it has at this one: sent as an
// edit that says so, so a server that keys edits of animated controls flattens it.
function removeAnimation(index) {
  const parts = page.rows.get(index);
  if (parts) change(index, parts.text, { record: false, removeAnimation: true });
}

// ---- time ---------------------------------------------------------------------------

function setFrame(frame, moving) {
  page.frame = frame;
  $('frame').value = frame;
  $('frame-label').textContent = 'frame ' + frame;
  live.refresh(moving);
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
    if (live.outstanding) return;  // frames are dropped, never queued
    const f = page.frame >= page.frames.last ? page.frames.first : page.frame + 1;
    setFrame(f, true);
  }, 1000 / (page.frames.fps || 24));
}

// ---- files -----------------------------------------------------------------------------

async function upload(role, file, parts) {
  say('reading ' + file.name + '…');
  const r = await fetch('/api/image?role=' + role + '&name=' + encodeURIComponent(file.name) + '&frame=' + page.frame,
                        { method: 'POST', body: file, headers: { 'Content-Type': 'application/octet-stream' } });
  const body = await jsonOf(r);
  if (!r.ok) {
    if (parts && parts.error) parts.error.textContent = body.error;
    else say(body.error, true);
    return;
  }
  if (parts && parts.error) parts.error.textContent = '';
  say('');
  applyState(body);
  live.refresh(false);
}

async function loadPreset(file) {
  const text = await file.text();
  const r = await fetch('/api/preset?name=' + encodeURIComponent(file.name) + '&frame=' + page.frame,
                        { method: 'POST', body: text, headers: { 'Content-Type': 'application/json' } });
  const body = await jsonOf(r);
  if (!r.ok) { say(body.error, true); return; }
  for (const parts of page.rows.values()) if (parts.error) parts.error.textContent = '';
  applyState(body);
  say(body.asks ? body.asks.message : 'loaded ' + file.name);
  live.refresh(false);
}

async function savePreset() {
  if (page.save) {
    const r = await fetch('/api/save', { method: 'POST' });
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

// The command line shown follows the look: it is fetched again whenever a frame settles.
async function showCommand(copy) {
  const r = await fetch('/api/command?frame=' + page.frame);
  const body = await jsonOf(r);
  const pre = $('command');
  if (!r.ok) {
    // A line shown stays true to the look: it gives way to the reason there is
    // none. The reason is said aloud only when the line was asked for, so a
    // frame settling never talks over what the page said last.
    if (!pre.hidden) pre.textContent = body.error;
    if (copy) say(body.error, true);
    return;
  }
  pre.hidden = false;
  pre.textContent = body.command;
  if (!copy) return;
  try {
    await navigator.clipboard.writeText(body.command);
    say('command copied');
  } catch (e) {
    say('command shown below (the browser keeps the clipboard closed)');
  }
}

// ---- keys and start ------------------------------------------------------------------

function keys(e) {
  const mod = e.ctrlKey || e.metaKey;
  if (!mod) return;
  const key = e.key.toLowerCase();
  if (key === 'z' && !e.shiftKey) undo();
  else if ((key === 'z' && e.shiftKey) || key === 'y') redo();
  else return;
  e.preventDefault();  // the browser's own undo would revert a box's text without applying it
}

async function start() {
  const r = await fetch('/api/state');
  const s = await jsonOf(r);
  if (!r.ok) { say(s.error, true); return; }
  page.controls = s.controls.map((c) => ({ ...c, settable: !['group', 'group end'].includes(c.type) }));
  buildPanel();
  applyState(s);
  startViewer();
  layout();
  $('input-file').addEventListener('change', (e) => { if (e.target.files[0]) upload('input', e.target.files[0]); e.target.value = ''; });
  $('preset-file').addEventListener('change', (e) => { if (e.target.files[0]) loadPreset(e.target.files[0]); e.target.value = ''; });
  $('save-preset').addEventListener('click', savePreset);
  $('copy-command').addEventListener('click', () => showCommand(true));
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('reset-all').addEventListener('click', resetAll);
  $('play').addEventListener('click', play);
  $('frame').addEventListener('input', (e) => setFrame(+e.target.value, true));
  $('frame').addEventListener('change', (e) => setFrame(+e.target.value, false));
  document.addEventListener('keydown', keys);
  document.addEventListener('quiltora-settled', () => { if (!$('command').hidden) showCommand(false); });
  showHistory();
  document.addEventListener('quiltora-settled', () => { document.body.dataset.ready = '1'; }, { once: true });
  live.refresh(false);
}

start();

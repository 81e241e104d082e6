// The preview page: every edit of the panel or the frame goes through
// change(), which keeps its undo history and hands the value to the live view
// (live.js); a change of the whole look (a preset, an animation removed) goes
// through wholeLook(), which keeps the look before it. Files, presets, time,
// following another page and the page's start are here.
'use strict';

async function jsonOf(response) {
  try { return await response.json(); } catch (e) { return { error: 'the server answered ' + response.status }; }
}

// ---- changes and their history --------------------------------------------------

const history = { undo: [], redo: [], queue: Promise.resolve() };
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
// step of the history, from where it started to where it rests. An edit of an
// animated control (a keyframe set or changed) is undone as a change of the
// whole look, which gives the keyframes back as they were.
function change(index, text, options = {}) {
  const moving = !!options.moving;
  const parts = page.rows.get(index);
  const from = parts ? parts.text : undefined;
  if (options.record !== false) {
    const top = history.undo[history.undo.length - 1];
    if (top && top.open && top.index === index) {
      if (top.changes) top.changes[0].to = text;
      else top.text = text;
      top.open = moving;
    } else if (!sameValue(index, from, text)) {
      history.undo.push(page.animated.includes(index)
        ? { index, look: { from: page.look, to: null }, open: moving, text }
        : { index, changes: [{ index, from, to: text }], open: moving });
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
  live.input(index, text, moving);
}

// A refused value leaves the history with the value.
function dropRefused(index, text) {
  const top = history.undo[history.undo.length - 1];
  if (top && top.index === index && (top.changes ? top.changes[0].to : top.text) === text) {
    history.undo.pop();
    showHistory();
  }
}

// A preset's text taken as the whole look; whether it was.
async function takeLook(text, name) {
  const r = await fetch('/api/preset?name=' + encodeURIComponent(name) + '&frame=' + page.frame,
                        { method: 'POST', body: text, headers: { 'Content-Type': 'application/json' } });
  const body = await jsonOf(r);
  if (!r.ok) { say(body.error, true); return null; }
  for (const parts of page.rows.values()) if (parts.error) parts.error.textContent = '';
  applyState(body);
  live.refresh(false);
  return body;
}

// A change of the whole look, one step of the history: the look before it is
// kept (as the server last told it, a preset of its values), and undo takes
// it back, keeping the look it undoes for redo. `act` makes the change and
// says whether it was made. Steps of the history run one after another, after
// every change of the panel already sent.
function wholeLook(act) {
  return queued(async () => {
    await live.whenApplied();
    const from = page.look;
    if (!(await act())) return;
    history.undo.push({ look: { from, to: null } });
    history.redo.length = 0;
    showHistory();
  });
}

function queued(step) {
  history.queue = history.queue.then(step).catch((e) => say('the preview server cannot be reached: ' + e.message, true));
  return history.queue;
}

// An image this session had, chosen again.
async function chooseImage(role, number) {
  const r = await fetch('/api/image/choose', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                               body: JSON.stringify({ role, number, frame: page.frame }) });
  const body = await jsonOf(r);
  if (!r.ok) { say(body.error, true); return; }
  applyState(body);
  live.refresh(false);
}

async function replay(entry, key) {
  if (entry.image) {
    await chooseImage(entry.image.role, entry.image[key]);
    return;
  }
  if (!entry.look) {
    for (const c of entry.changes) change(c.index, c[key], { record: false });
    return;
  }
  await live.whenApplied();
  if (key === 'from') entry.look.to = page.look;
  await takeLook(entry.look[key], key === 'from' ? 'undo' : 'redo');
}

function undo() {
  const entry = history.undo.pop();
  if (!entry) return;
  entry.open = false;
  history.redo.push(entry);
  showHistory();
  queued(() => replay(entry, 'from'));
}

function redo() {
  const entry = history.redo.pop();
  if (!entry) return;
  history.undo.push(entry);
  showHistory();
  queued(() => replay(entry, 'to'));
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
  // With an animated control among them, keyframes are set: undone as a change of the whole look.
  const keyed = changes.some((c) => page.animated.includes(c.index));
  history.undo.push(keyed ? { look: { from: page.look, to: null }, open: false } : { changes, open: false });
  history.redo.length = 0;
  for (const c of changes) change(c.index, c.to, { record: false });
  showHistory();
}

// The control keeps, at every frame, the value it has at this one; undo gives
// its keyframes back.
function removeAnimation(index) {
  return wholeLook(async () => {
    const r = await fetch('/api/animation', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                              body: JSON.stringify({ index, animated: false, frame: page.frame }) });
    const body = await jsonOf(r);
    if (!r.ok) { showError(index, body.error); return false; }
    clearError(index);
    applyState(body);
    live.refresh(false);
    return true;
  });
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

// An image chosen is a step of the history: undo chooses the one before again.
function upload(role, file, parts) {
  return queued(async () => {
    say('reading ' + file.name + '…');
    const from = page.images[role];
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
    history.undo.push({ image: { role, from, to: body.images[role] } });
    history.redo.length = 0;
    showHistory();
  });
}

async function loadPreset(file) {
  const text = await file.text();
  await wholeLook(async () => {
    const body = await takeLook(text, file.name);
    if (body) say(body.asks ? body.asks.message : 'loaded ' + file.name);
    return !!body;
  });
}

async function savePreset() {
  if (page.save) {
    const r = await fetch('/api/save', { method: 'POST' });
    const body = await jsonOf(r);
    say(r.ok ? 'saved ' + body.saved : body.error, !r.ok);
    // An animated look's command reads the saved preset: the line shown follows.
    if (r.ok && !$('command').hidden) showCommand(false);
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
  follow();
}

// Another page's changes: the state is asked for again and again, each time
// answered once the look has changed (or, unchanged, after a while). The panel
// takes the new values, and the view renders them once nothing of this page's
// is out (live.learn).
async function follow() {
  for (;;) {
    try {
      const frame = page.frame;
      const r = await fetch('/api/state?since=' + page.version + '&frame=' + frame);
      const s = await jsonOf(r);
      if (!r.ok) throw new Error(s.error);
      // Values at another frame than the one now on view are not taken: the
      // frame asked for the look brings them.
      if (frame === page.frame) applyState(s);
      live.learn(s.version);
      // While this page's own changes are out, their frames bring the look:
      // the state is asked less often, not once for every change of a drag.
      if (live.moving || live.outstanding) await new Promise((done) => setTimeout(done, 250));
    } catch (e) {
      await new Promise((done) => setTimeout(done, 2000));  // the server is away: ask again in a while
    }
  }
}

start();

// Changes and frames, pipelined. Each request to /api/live carries every
// change the server has not yet applied and asks for the frame they make, so
// no change waits a round trip for its frame. At most two requests are out:
// one rendering and the newest waiting behind it (the server answers an older
// waiter at once); a change that comes while both are out waits in the page,
// and only the newest does. While a control moves, frames come at a reduced
// resolution the render can keep pace with; once it rests, at the view's.
//
// Every look has a version. A frame's answer says the version it shows; a
// newer one the server tells (another page changed the look) is rendered once
// nothing of this page's is out, so this page's own changes, which come back
// with their frames, are never rendered twice.
'use strict';

const QUICK_BUDGET_MS = 18;   // a moving frame's render, at most
const REST_MS = 120;          // no move for this long: the control rests

const live = {
  id: Math.random().toString(36).slice(2, 10) + Date.now().toString(36),
  sequence: 0,
  dirty: new Map(),           // control index -> { value, sequence }, oldest first
  outstanding: 0,
  wanted: false,              // a newer frame is due once a request returns
  moving: false,
  restTimer: 0,
  inputCount: 0,
  inputTimes: new Map(),      // input id -> performance.now() of its event
  credited: 0,                // inputs up to this one have been drawn
  epoch: 0,                   // bumped by what changes the frame besides controls
  drawn: null,                // the target the frame on view was asked for, and its size
  failed: null,               // a target the server refused: not asked again
  latencies: [],              // { id, ms, downsample, moving, render } for each input, when first drawn
  settled: [],                // { upTo, at, downsample } for each frame at rest
  msPerPixel: null,
  before: false,
  covered: 0,                 // the newest version of the look a frame has shown
  known: 0,                   // the newest version the server has told
  followed: 0,                // the newest version asked for because another page made it
  applied: [],                // waiting until every change of this page is applied
};
page.live = live;

const KEPT = 2000;             // the inputs whose marks and timings are kept

function noteInput(moving) {
  const id = ++live.inputCount;
  live.inputTimes.set(id, performance.now());
  performance.mark('input-' + id, { detail: { moving: !!moving } });
  performance.clearMarks('input-' + (id - KEPT));
  live.inputTimes.delete(id - KEPT);
  if (live.latencies.length > 2 * KEPT) live.latencies.splice(0, KEPT);
  if (live.settled.length > 2 * KEPT) live.settled.splice(0, KEPT);
  return id;
}

function setMoving(moving) {
  clearTimeout(live.restTimer);
  live.moving = moving;
  if (moving) live.restTimer = setTimeout(() => { live.moving = false; kick(); }, REST_MS);
}

// A control's new value: sent with the next request (an older unsent value of
// the same control is replaced).
live.input = (index, text, moving) => {
  noteInput(moving);
  live.dirty.delete(index);
  live.dirty.set(index, { value: text, sequence: ++live.sequence });
  setMoving(moving);
  kick();
};

// Time, an image or a preset changed the frame.
live.refresh = (moving) => {
  noteInput(moving);
  ++live.epoch;
  setMoving(!!moving);
  kick();
};

function quickFactor() {
  const base = viewFactor();
  if (live.msPerPixel === null) return Math.max(base, 2);
  for (let n = base; n <= 8; ++n) {
    if (live.msPerPixel * Math.ceil(page.width / n) * Math.ceil(page.height / n) <= QUICK_BUDGET_MS) return n;
  }
  return 8;
}

function target() {
  return { upTo: live.inputCount, epoch: live.epoch, moving: live.moving, before: live.before, frame: page.frame,
           downsample: live.moving ? quickFactor() : viewFactor() };
}

function sameTarget(a, b) {
  return !!a && !!b && a.upTo === b.upTo && a.epoch === b.epoch && a.before === b.before && a.frame === b.frame &&
    (b.moving || (!a.moving && a.downsample === b.downsample));
}

// Whether the view shows what the page asks, at rest, with nothing out.
page.settled = () => live.outstanding === 0 && !live.moving && live.dirty.size === 0 && sameTarget(live.drawn, target()) &&
  live.known <= Math.max(live.covered, live.followed);

function kick() {
  if (live.outstanding >= 2) live.wanted = true;
  else send();
}

function next() {
  if (live.wanted) {
    live.wanted = false;
    send();
  } else if (live.outstanding === 0) {
    const t = target();
    if (!sameTarget(live.drawn, t) && !sameTarget(live.failed, t)) {
      send();
    } else if (live.known > Math.max(live.covered, live.followed) && live.dirty.size === 0) {
      live.followed = live.known;  // asked once: a frame refused is not asked again and again
      live.refresh(false);
    }
  }
}

// A version of the look the server told (the state another page's change woke).
live.learn = (version) => {
  live.known = Math.max(live.known, version);
  next();
};

// Resolves once the server has applied every change this page made (or after
// a while, if it never says): a change of the whole look comes after them.
live.whenApplied = () => new Promise((resolve) => {
  if (live.dirty.size === 0) { resolve(); return; }
  live.applied.push(resolve);
  setTimeout(resolve, 5000);
});

async function send() {
  const t = target();
  const changes = [];
  let sequence = 0;
  for (const [index, c] of live.dirty) {
    changes.push({ index, value: c.value });
    sequence = c.sequence;
  }
  const body = { page: live.id, sequence, changes, frame: t.frame, downsample: t.downsample, moving: t.moving,
                 before: t.before };
  live.outstanding++;
  try {
    const r = await fetch('/api/live', { method: 'POST', body: JSON.stringify(body),
                                         headers: { 'Content-Type': 'application/json' } });
    if (r.status === 200) {
      received(t, await r.arrayBuffer());
    } else {
      const answer = await jsonOf(r);
      if (r.status === 409) {
        acknowledge(answer);
        if (answer.state) applyState(answer.state);  // the changes applied, though their frame gave way
      } else {
        live.failed = t;
        say(answer.error, true);
      }
    }
  } catch (e) {
    live.failed = t;
    say('the preview server cannot be reached: ' + e.message, true);
  }
  live.outstanding--;
  next();
}

// Changes the server has applied leave the list; a refused one says why.
function acknowledge(answer) {
  const errors = answer.errors || {};
  for (const [index, c] of [...live.dirty]) {
    if (c.sequence > answer.applied) continue;
    live.dirty.delete(index);
    if (String(index) in errors) {
      showError(index, errors[index]);
      dropRefused(index, c.value);
    } else {
      clearError(index);
    }
  }
  if (live.dirty.size === 0) for (const resolve of live.applied.splice(0)) resolve();
}

function received(t, buffer) {
  const length = new DataView(buffer).getUint32(0, true);
  const head = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, length)));
  acknowledge(head);
  if (!t.moving && $('message').className === 'bad') say('');  // a frame came: the error has passed
  if (head.state) {
    live.known = Math.max(live.known, head.state.version);
    live.covered = Math.max(live.covered, head.state.version);
    applyState(head.state);
  }
  const d = live.drawn;
  if (d && (t.epoch < d.epoch || (t.epoch === d.epoch && t.upTo < d.upTo))) return;  // a newer one is on view
  const w = head.width, h = head.height;
  if (buffer.byteLength !== 4 + length + w * h * 4) { say('the frame came incomplete', true); return; }
  draw(new Uint8ClampedArray(buffer, 4 + length, w * h * 4), w, h);
  if (!t.before) {
    const perPixel = head.milliseconds / Math.max(1, w * h);
    live.msPerPixel = live.msPerPixel === null ? perPixel : 0.5 * live.msPerPixel + 0.5 * perPixel;
  }
  live.drawn = { ...t, width: w, height: h, ms: head.milliseconds };
  const names = { 1: 'full', 2: 'half', 3: 'third', 4: 'quarter' };
  $('resolution').textContent = w + '×' + h + ' (' + (names[t.downsample] || '1/' + t.downsample) + ')' +
    (t.before ? ' before' : '');
  $('render-time').textContent = head.milliseconds.toFixed(1) + ' ms';
  requestAnimationFrame(() => credit(t, head.milliseconds));
}

// Every input this frame shows, not shown before, has waited until now.
function credit(t, renderMs) {
  const now = performance.now();
  if (!t.before) {
    for (let id = live.credited + 1; id <= t.upTo; ++id) {
      const at = live.inputTimes.get(id);
      live.inputTimes.delete(id);
      if (at === undefined) continue;
      live.latencies.push({ id, ms: now - at, downsample: t.downsample, moving: t.moving, render: renderMs });
    }
    live.credited = Math.max(live.credited, t.upTo);
  }
  if (!t.moving) {
    live.settled.push({ upTo: t.upTo, at: now, downsample: t.downsample });
    document.dispatchEvent(new CustomEvent('quiltora-settled'));
  }
}

// The frame's pixels into the view's canvas, at the size they were rendered;
// the page scales the canvas to the zoom.
function draw(pixels, w, h) {
  const view = $('view');
  if (view.width !== w || view.height !== h) {
    view.width = w;
    view.height = h;
  }
  view.getContext('2d').putImageData(new ImageData(pixels, w, h), 0, 0);
}

// The view asks for another resolution or the input before the effect.
live.retarget = () => {
  if (live.outstanding > 0) live.wanted = true;
  else next();
};

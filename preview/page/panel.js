// The panel: a row for each control the module declared, built from the
// server's state. Values show as a person would type them; arrows step them
// (Shift: ten steps); each row resets to its default, says why a value was
// refused and marks an animated control. Every edit goes through change().
'use strict';

const page = {
  controls: [], values: {}, panel: {}, frames: null, animated: [],
  frame: 1, width: 1, height: 1, save: null, version: 0, look: '{}', images: {},
  rows: new Map(),          // control index -> its row's parts
};
window.quiltoraPreview = page;  // for tests and the speed script

const $ = (id) => document.getElementById(id);

function say(text, bad) {
  const m = $('message');
  m.textContent = text || '';
  m.className = bad ? 'bad' : '';
}

// Angles, percents and points are held in 16.16 fixed point: 0.6 comes back
// as 0.600006103515625. Such a value shows as the shortest decimal that reads
// back to the same held value; any other number in its shortest exact form.
const FIXED_TYPES = new Set(['angle', 'percent', 'point']);
const FIXED_ONE = 65536;

function shownNumber(c, v) {
  if (!Number.isFinite(v)) return String(v);
  const held = v * FIXED_ONE;
  if (!FIXED_TYPES.has(c.type) || held !== Math.round(held)) return String(v);
  for (let digits = 0; digits <= 6; ++digits) {
    const text = String(parseFloat(v.toFixed(digits)));
    if (Math.round(parseFloat(text) * FIXED_ONE) === held) return text;
  }
  return String(v);
}

// A value of the server's ("33.5%", "240,135") as the page shows it.
function shownValue(c, text) {
  if (c.type === 'point') return text.split(',').map((t) => shownNumber(c, parseFloat(t))).join(',');
  if (['slider', 'float slider', 'percent', 'angle'].includes(c.type)) {
    const v = parseFloat(text);
    return Number.isNaN(v) ? text : shownNumber(c, v);
  }
  if (c.type === 'colour') return text.toUpperCase();
  return text;
}

// A group's title as a person reads it: "--Stroke--" is the Stroke group.
function groupTitle(name) { return name.replace(/^[\s\-–—]+|[\s\-–—]+$/g, '') || name; }

function numberStep(c) {
  if (c.type === 'slider') return 1;
  if (c.type === 'angle') return 0.1;
  // A round step of about a hundredth of the slider's span, at most 1.
  const span = (c.sliderMax ?? c.max ?? 100) - (c.sliderMin ?? c.min ?? 0);
  return span > 0 ? Math.min(1, Math.pow(10, Math.round(Math.log10(span / 100)))) : 0.01;
}

function clampTo(c, v) {
  if (c.min !== undefined) v = Math.max(c.min, v);
  if (c.max !== undefined) v = Math.min(c.max, v);
  return v;
}

// The default as a value the control takes (a point's is in percent of the layer).
function defaultText(c) {
  if (c.type === 'point') {
    const [x, y] = c.default.split(',').map(parseFloat);
    return shownNumber(c, x / 100 * page.width) + ',' + shownNumber(c, y / 100 * page.height);
  }
  if (c.type === 'colour') return c.default.slice(0, 7);
  return c.default;
}

// Up and down arrows (or right and left on a slider) step the value, Shift ten steps.
function stepKeys(c, element, current) {
  element.addEventListener('keydown', (e) => {
    const sign = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 }[e.key];
    if (!sign || (element.type === 'text' && (e.key === 'ArrowLeft' || e.key === 'ArrowRight'))) return;
    e.preventDefault();
    const step = numberStep(c) * (e.shiftKey ? 10 : 1);
    const v = clampTo(c, Math.round((current() + sign * step) * 1e6) / 1e6);
    change(c.index, shownNumber(c, v), { moving: e.repeat });
  });
}

function makeNumberRow(c, inputs, parts) {
  const range = document.createElement('input');
  range.type = 'range';
  range.min = c.type === 'angle' ? -180 : (c.sliderMin ?? c.min ?? 0);
  range.max = c.type === 'angle' ? 180 : (c.sliderMax ?? c.max ?? 100);
  range.step = numberStep(c);
  range.setAttribute('aria-label', c.name);
  const box = document.createElement('input');
  box.type = 'text';
  box.inputMode = 'decimal';
  box.className = 'number';
  box.setAttribute('aria-label', c.name);
  range.addEventListener('input', () => {
    box.value = shownNumber(c, +range.value);
    change(c.index, box.value, { moving: true });
  });
  range.addEventListener('change', () => change(c.index, shownNumber(c, +range.value), { moving: false }));
  box.addEventListener('change', () => change(c.index, box.value.trim(), { moving: false }));
  const current = () => { const v = parseFloat(box.value); return Number.isNaN(v) ? 0 : v; };
  stepKeys(c, range, current);
  stepKeys(c, box, current);
  inputs.append(range, box);
  parts.set = (text) => {
    box.value = shownValue(c, text);
    const v = parseFloat(text);
    if (!Number.isNaN(v)) range.value = v;
  };
  parts.range = range;
  parts.box = box;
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
  const tools = document.createElement('div');
  tools.className = 'tools';
  const error = document.createElement('div');
  error.className = 'error';
  const animation = document.createElement('div');
  animation.className = 'animation';
  animation.hidden = true;
  row.append(label, inputs, tools, animation, error);
  const parts = { row, error, animation, text: '', set: () => {} };
  const send = (text, moving) => change(c.index, text, { moving });

  if (['slider', 'float slider', 'percent', 'angle'].includes(c.type)) {
    makeNumberRow(c, inputs, parts);
  } else if (c.type === 'checkbox') {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.setAttribute('aria-label', c.name);
    box.addEventListener('change', () => send(box.checked ? 'on' : 'off', false));
    inputs.append(box);
    parts.set = (text) => { box.checked = text === 'on'; };
  } else if (c.type === 'popup') {
    const select = document.createElement('select');
    select.setAttribute('aria-label', c.name);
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
    colour.setAttribute('aria-label', c.name);
    colour.addEventListener('input', () => send(colour.value, true));
    colour.addEventListener('change', () => send(colour.value, false));
    inputs.append(colour);
    parts.set = (text) => { colour.value = text.slice(0, 7).toLowerCase(); };
  } else if (c.type === 'point') {
    const x = document.createElement('input'), y = document.createElement('input');
    for (const [box, axis] of [[x, 'x'], [y, 'y']]) {
      box.type = 'text';
      box.inputMode = 'decimal';
      box.className = 'number';
      box.setAttribute('aria-label', c.name + ' ' + axis);
      box.addEventListener('change', () => send(x.value.trim() + ',' + y.value.trim(), false));
    }
    inputs.append(x, y);
    parts.set = (text) => { const [a, b] = shownValue(c, text).split(','); x.value = a; y.value = b; };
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
  if (c.type !== 'layer') {
    const reset = document.createElement('button');
    reset.className = 'reset';
    reset.textContent = '↺';
    reset.title = 'Reset ' + c.name + ' to its default (' + c.default + ')';
    reset.setAttribute('aria-label', 'Reset ' + c.name);
    reset.addEventListener('click', () => change(c.index, defaultText(c), { moving: false }));
    tools.append(reset);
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
      legend.textContent = groupTitle(c.name);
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

// A refused value: the row shows the value the render uses again (the state
// that comes with the frame sets it) and says why, in the control's own name.
function showError(index, message) {
  const parts = page.rows.get(index);
  const c = page.controls.find((k) => k.index === index);
  let text = message;
  const prefix = c ? '--' + c.option + ': ' : '';
  if (c && text.startsWith(prefix)) {
    text = text.slice(prefix.length);
    if (!text.includes(c.name)) text = c.name + ': ' + text;
  }
  if (parts && parts.error) parts.error.textContent = text;
  else say(text, true);
}

function clearError(index) {
  const parts = page.rows.get(index);
  if (parts && parts.error) parts.error.textContent = '';
}

// Animated controls are marked, with a way to remove the animation: the
// control then holds the value it has at this frame.
function showAnimated() {
  for (const [index, parts] of page.rows) {
    if (!parts.animation) continue;
    const animated = page.animated.includes(index);
    parts.row.classList.toggle('animated', animated);
    parts.animation.hidden = !animated;
    if (animated && !parts.animation.firstChild) {
      const note = document.createElement('span');
      note.textContent = '◆ animated: an edit sets a keyframe at this frame';
      const remove = document.createElement('button');
      remove.textContent = 'Remove animation';
      remove.addEventListener('click', () => removeAnimation(index));
      parts.animation.append(note, remove);
    }
  }
}

// Values and the panel's state as the module's panel update left them. A
// control with a change of the page not yet applied keeps what the page shows.
function applyState(s) {
  // Answers may cross on their way: an older look than the one shown is not taken.
  if (s.version < page.version) return;
  page.version = s.version;
  page.look = s.look;
  page.images = s.images;
  if (s.notice) say(s.notice, true);  // what the frame cannot show as asked
  page.values = s.values;
  page.panel = s.panel;
  page.animated = s.animated || [];
  page.save = s.save;
  if (s.input.width !== page.width || s.input.height !== page.height) {
    page.width = s.input.width;
    page.height = s.input.height;
    layout();
  }
  // Only what differs is touched: this runs for every frame of a drag.
  for (const [index, parts] of page.rows) {
    const state = page.panel[index] || {};
    const look = (state.hidden ? 'h' : '') + (state.disabled ? 'd' : '');
    if (parts.look !== look) {
      parts.look = look;
      parts.row.classList.toggle('hidden', !!state.hidden);
      parts.row.classList.toggle('disabled', !!state.disabled);
      for (const el of parts.row.querySelectorAll('input, select, button')) el.disabled = !!state.disabled;
    }
    if (index in page.values && !live.dirty.has(index) && parts.shown !== page.values[index]) {
      parts.text = parts.shown = page.values[index];
      parts.set(page.values[index]);
    }
  }
  showAnimated();
  placeHandles();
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

// The viewer: the frame at a zoom (fit, 100%, 200%), panned by dragging or
// with the wheel; the input before the effect; a handle on the frame for each
// point control (Offset), dragged to move it. The frame is rendered at the
// resolution the zoom shows, unless a resolution is chosen.
'use strict';

const viewer = { zoom: 'fit', scale: 1, x: 0, y: 0, resolution: 'auto', pan: null };
page.viewer = viewer;

const FIT_MARGIN = 12;

function stageSize() {
  const stage = $('stage');
  return { w: stage.clientWidth, h: stage.clientHeight };
}

function computeScale() {
  if (viewer.zoom !== 'fit') return +viewer.zoom;
  const room = stageSize();
  return Math.max(0.02, Math.min((room.w - 2 * FIT_MARGIN) / page.width, (room.h - 2 * FIT_MARGIN) / page.height));
}

// The reduction that matches the zoom (a frame shown at about half its size
// is rendered at half resolution), or the one chosen.
function viewFactor() {
  if (viewer.resolution !== 'auto') return +viewer.resolution;
  return Math.max(1, Math.min(4, Math.round(1 / viewer.scale)));
}

function clampPan(w, h, room) {
  viewer.x = w <= room.w ? (room.w - w) / 2 : Math.min(0, Math.max(room.w - w, viewer.x));
  viewer.y = h <= room.h ? (room.h - h) / 2 : Math.min(0, Math.max(room.h - h, viewer.y));
}

function layout() {
  viewer.scale = computeScale();
  const room = stageSize();
  const w = Math.round(page.width * viewer.scale), h = Math.round(page.height * viewer.scale);
  const box = $('frame-box');
  box.style.width = w + 'px';
  box.style.height = h + 'px';
  clampPan(w, h, room);
  box.style.transform = 'translate(' + Math.round(viewer.x) + 'px, ' + Math.round(viewer.y) + 'px)';
  $('view').classList.toggle('pixels', viewer.scale >= 1);
  for (const b of document.querySelectorAll('#zoom button'))
    b.setAttribute('aria-pressed', String(b.dataset.zoom === viewer.zoom));
  $('zoom-label').textContent = Math.round(viewer.scale * 100) + '%';
  placeHandles();
}

// A new zoom keeps the point at the stage's centre where it is.
function setZoom(zoom) {
  const room = stageSize(), before = viewer.scale;
  const cx = (room.w / 2 - viewer.x) / before, cy = (room.h / 2 - viewer.y) / before;
  viewer.zoom = zoom;
  const after = computeScale();
  viewer.x = room.w / 2 - cx * after;
  viewer.y = room.h / 2 - cy * after;
  layout();
  live.retarget();
}

function setBefore(before) {
  live.before = before;
  $('before').setAttribute('aria-pressed', String(before));
  placeHandles();
  live.retarget();
}

// ---- handles --------------------------------------------------------------------

function placeHandles() {
  const box = $('frame-box');
  for (const c of page.controls) {
    if (c.type !== 'point') continue;
    let handle = box.querySelector('.handle[data-index="' + c.index + '"]');
    if (!handle) handle = makeHandle(c);
    const parts = page.rows.get(c.index);
    const [x, y] = (parts && parts.text ? parts.text : '0,0').split(',').map(parseFloat);
    const state = page.panel[c.index] || {};
    handle.hidden = live.before || !!state.hidden || !!state.disabled || Number.isNaN(x) || Number.isNaN(y);
    handle.style.left = x * viewer.scale + 'px';
    handle.style.top = y * viewer.scale + 'px';
  }
}

function makeHandle(c) {
  const handle = document.createElement('div');
  handle.className = 'handle';
  handle.dataset.index = c.index;
  handle.title = c.name + ': drag to move';
  const to = (e, moving) => {
    const rect = $('frame-box').getBoundingClientRect();
    const x = Math.round((e.clientX - rect.left) / viewer.scale * 10) / 10;
    const y = Math.round((e.clientY - rect.top) / viewer.scale * 10) / 10;
    change(c.index, shownNumber(c, x) + ',' + shownNumber(c, y), { moving });
  };
  handle.addEventListener('pointerdown', (e) => {
    e.stopPropagation();
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    handle.dataset.dragging = '1';
  });
  handle.addEventListener('pointermove', (e) => { if (handle.dataset.dragging) to(e, true); });
  handle.addEventListener('pointerup', (e) => {
    if (!handle.dataset.dragging) return;
    delete handle.dataset.dragging;
    to(e, false);
  });
  $('frame-box').append(handle);
  return handle;
}

// ---- panning --------------------------------------------------------------------

function startViewer() {
  const stage = $('stage');
  stage.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || viewer.zoom === 'fit') return;
    viewer.pan = { x: e.clientX - viewer.x, y: e.clientY - viewer.y };
    stage.setPointerCapture(e.pointerId);
    stage.classList.add('panning');
  });
  stage.addEventListener('pointermove', (e) => {
    if (!viewer.pan) return;
    viewer.x = e.clientX - viewer.pan.x;
    viewer.y = e.clientY - viewer.pan.y;
    layout();
  });
  const end = () => { viewer.pan = null; stage.classList.remove('panning'); };
  stage.addEventListener('pointerup', end);
  stage.addEventListener('pointercancel', end);
  stage.addEventListener('wheel', (e) => {
    if (viewer.zoom === 'fit') return;
    e.preventDefault();
    viewer.x -= e.shiftKey ? e.deltaY : e.deltaX;
    viewer.y -= e.shiftKey ? 0 : e.deltaY;
    layout();
  }, { passive: false });
  for (const b of document.querySelectorAll('#zoom button')) b.addEventListener('click', () => setZoom(b.dataset.zoom));
  $('before').addEventListener('click', () => setBefore(!live.before));
  $('resolution-mode').addEventListener('change', (e) => {
    viewer.resolution = e.target.value;
    live.retarget();
  });
  // The stage changes size with the window, and when the timeline or the command line comes or goes.
  let size = stageSize();
  new ResizeObserver(() => {
    const now = stageSize();
    if (now.w === size.w && now.h === size.h) return;
    size = now;
    layout();
    live.retarget();
  }).observe(stage);
}

// The memory map page's fixed text: markup, style and script. memory_html.cpp fills in the title
// and the packed tile data between them.
#include "memory_html_page.hpp"

namespace vekc::memory_html_page {

// Markup, style and an early error hook that PAGE_SCRIPT builds on: each element id the script
// looks up (status, failure, strip, tile, prev, next, tileinfo, legend, map, tip, regions) is
// declared here. Braces in the style and script are doubled and {title} appears twice, which fits
// a brace-style formatter that replaces {title} and turns each pair back into one brace, so any
// brace added here must be doubled too. The onerror handler runs before any later script, so a
// script error sets #status to data-status "error: ..." and retitles the page, and pick() then
// leaves that status in place.
const std::string_view PAGE_HEAD = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title} - memory map</title>
<style>
body {{ font: 13px system-ui, sans-serif; margin: 12px 16px; color: #222; background: #fafafa; }}
h1 {{ font-size: 18px; margin: 0 0 8px; }}
h2 {{ font-size: 14px; margin: 12px 0 4px; }}
#strip {{ width: 100%; height: 56px; display: block; cursor: pointer; background: #fff;
  border: 1px solid #ccc; }}
#controls {{ margin: 10px 0 6px; display: flex; gap: 10px; align-items: center; flex-wrap: wrap; }}
#controls input {{ width: 6em; }}
#legend span {{ display: inline-block; margin-right: 10px; }}
#legend i {{ display: inline-block; width: 12px; height: 12px; vertical-align: -2px;
  margin-right: 4px; border: 1px solid #0003; }}
#wrap {{ position: relative; }}
#map {{ width: 100%; height: 680px; display: block; background: #fff; border: 1px solid #ccc; }}
#tip {{ position: absolute; pointer-events: none; background: #fffff0; border: 1px solid #999;
  padding: 4px 6px; font: 12px ui-monospace, monospace; white-space: pre; display: none;
  box-shadow: 1px 1px 4px #0003; max-width: 640px; overflow: hidden; }}
#regions {{ border-collapse: collapse; font: 12px ui-monospace, monospace; }}
#regions td, #regions th {{ border-bottom: 1px solid #ddd; padding: 1px 8px; text-align: left; }}
.hint {{ color: #666; }}
#failure {{ border: 1px solid #d62728; background: #fff5f5; padding: 6px 8px; margin: 6px 0;
  font: 12px ui-monospace, monospace; white-space: pre-wrap; }}
</style>
</head>
<body>
<h1>{title} - memory map</h1>
<div id="status" data-status="loading">loading</div>
<pre id="failure" hidden></pre>
<h2>Peak bytes per tile <span class="hint">(click a tile to open it)</span></h2>
<canvas id="strip"></canvas>
<div id="controls">
<label>Tile <input id="tile" type="number" min="0" value="0"></label>
<button id="prev">&larr;</button><button id="next">&rarr;</button>
<span id="tileinfo"></span>
<span id="legend"></span>
</div>
<div class="hint">Wheel: zoom addresses; shift + wheel: zoom phases; drag: pan; double click: reset.</div>
<div id="wrap"><canvas id="map"></canvas><div id="tip"></div></div>
<details><summary>Regions of this tile</summary>
<table id="regions"><thead><tr><th>address</th><th>end</th><th>bytes</th><th>phases</th>
<th>category</th><th>tensor</th><th>name</th></tr></thead><tbody></tbody></table>
</details>
<script>
window.onerror = function (message) {{
  const s = document.getElementById('status');
  s.dataset.status = 'error: ' + message;
  s.textContent = 'script error: ' + message;
  document.title = 'error: ' + message;
}};
</script>
)html";

// Reads DATA and TILES, defined earlier. A number in TILES names another entry, and the chain is
// followed until it reaches a string. Each string is base64 of an LZ-style stream of base-128
// varints. The first varint is the unpacked length. After it, an even token t copies t/2+1 literal
// bytes, and an odd token copies (t-1)/2+4 bytes from distance+1 back, byte by byte so that
// overlaps repeat: t=3 with distance 0 repeats the last byte five times. Region fields are zigzag
// deltas from the previous region, so unzig maps 0,1,2,3 to 0,-1,1,-2. In the flags, the low three
// bits give the kind, 8 marks a tensor and 16 an open end.
const std::string_view PAGE_SCRIPT = R"js(
'use strict';
const T = DATA.tiles;
const TABLE = 0, HOME = 1, ALIAS = 2, STAGING = 3, STAGING_BUFFER = 4, OUTPUT_OF = 5, INPUT_TO = 6, GEMM = 7;
const COLOURS = { home: '#4e79a7', home_alias: '#f28e2b', exchange_staging: '#59a14f' };
const OTHER = '#b07aa1';
const BAND_COLOURS = {
  'launch header': '#999999', 'receive window': '#9ecae1', 'static area': '#fdd0a2',
  'runtime area': '#d9d9d9', 'interleaved memory': '#dadaeb', 'generated code': '#a1d99b',
  'support code': '#74c476', 'never placed': '#bbbbbb',
};
const hex = (v) => '0x' + v.toString(16);
const status = document.getElementById('status');
// A failure page: the request outlined in red, its blockers dashed, the memory it needed shaded.
const MARKS = DATA.marks || null;
const MARK_STYLE = { request: ['#d62728', 3, []], blocker: ['#111', 2, [4, 3]] };
if (MARKS) {
  BAND_COLOURS['failing arena'] = '#fcbba1';
  const f = document.getElementById('failure');
  f.textContent = MARKS.caption;
  f.hidden = false;
}
function markOf(i) {
  if (!MARKS || MARKS.tile !== current) return null;
  if (MARKS.request.includes(i)) return 'request';
  return MARKS.blockers.includes(i) ? 'blocker' : null;
}

function unzig(z) { return z % 2 === 0 ? z / 2 : -(z + 1) / 2; }

function bytesOf(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

function byteReader(bytes) {
  let pos = 0;
  const read = () => {
    let value = 0, scale = 1, b;
    do { b = bytes[pos++]; value += (b & 127) * scale; scale *= 128; } while (b & 128);
    return value;
  };
  read.byte = () => bytes[pos++];
  return read;
}

function unpack(text) {
  const packed = bytesOf(text);
  const r = byteReader(packed);
  const n = r();
  const raw = new Uint8Array(n);
  let o = 0;
  while (o < n) {
    const t = r();
    if (t % 2 === 0) {
      for (let k = t / 2 + 1; k > 0; k--) raw[o++] = r.byte();
    } else {
      const length = (t - 1) / 2 + 4, distance = r() + 1;
      for (let k = 0; k < length; k++, o++) raw[o] = raw[o - distance];
    }
  }
  return raw;
}

const cache = new Map();
function tileData(index) {
  if (cache.has(index)) return cache.get(index);
  let packed = TILES[index];
  while (typeof packed === 'number') packed = TILES[packed];
  const read = byteReader(unpack(packed));
  const count = read();
  const d = {
    count, address: new Float64Array(count), size: new Float64Array(count),
    from: new Float64Array(count), until: new Float64Array(count), cat: new Uint8Array(count),
    kind: new Uint8Array(count), tensor: new Float64Array(count), x: new Float64Array(count),
    y: new Float64Array(count),
  };
  let address = DATA.base, from = 0, tensor = 0;
  for (let i = 0; i < count; i++) {
    d.cat[i] = read();
    const flags = read();
    const kind = flags & 7;
    d.kind[i] = kind;
    address += unzig(read());
    d.address[i] = address;
    d.size[i] = read();
    from += unzig(read());
    d.from[i] = from;
    d.until[i] = flags & 16 ? Infinity : from + unzig(read());
    if (flags & 8) { tensor += unzig(read()); d.tensor[i] = tensor; } else d.tensor[i] = NaN;
    if (kind === ALIAS || kind === STAGING) d.x[i] = unzig(read());
    else if (kind === TABLE || kind === OUTPUT_OF || kind === INPUT_TO) d.x[i] = read();
    else if (kind === GEMM) { d.x[i] = read(); d.y[i] = read(); }
  }
  cache.set(index, d);
  if (cache.size > 16) cache.delete(cache.keys().next().value);
  return d;
}

function regionName(d, i) {
  const t = d.tensor[i];
  switch (d.kind[i]) {
    case HOME: return `tensor ${t} home`;
    case ALIAS: return `tensor ${t} alias of ${t + d.x[i]}`;
    case STAGING: return `tensor ${t} staging for phase ${d.from[i] + d.x[i]}`;
    case STAGING_BUFFER: return `exchange staging tensor ${t}`;
    case OUTPUT_OF: return 'output of ' + DATA.strings[d.x[i]];
    case INPUT_TO: return 'input to ' + DATA.strings[d.x[i]];
    case GEMM: return `GEMM accumulator block (${d.x[i]}, ${d.y[i]})`;
    default: return DATA.strings[d.x[i]];
  }
}

function lifetime(d, i) {
  return d.until[i] === Infinity ? `[${d.from[i]}, end)` : `[${d.from[i]}, ${d.until[i]})`;
}

function bandsOf(index) {
  const out = [
    ['launch header', 0x4c000, 0x4c018], ['receive window', 0x50000, 0x58000],
    ['interleaved memory', 0x80000, 0x88000], ['never placed', 0xe7bb0, 0xe8000],
  ];
  const b = DATA.bands[index];
  if (b) {
    if (b.static_end > 0x58000) out.push(['static area', 0x58000, b.static_end]);
    const from = Math.max(0x58000, b.static_end || 0);
    if (DATA.runtime_end > from) out.push(['runtime area', from, DATA.runtime_end]);
    for (let k = 0; k < b.code.length; k += 2) out.push(['generated code', b.code[k], b.code[k + 1]]);
    for (let k = 0; k < b.support.length; k += 2) out.push(['support code', b.support[k], b.support[k + 1]]);
  } else if (DATA.runtime_end > 0x58000) {
    out.push(['runtime area', 0x58000, DATA.runtime_end]);
  }
  if (MARKS && MARKS.tile === index) {
    for (let k = 0; k < MARKS.arenas.length; k += 2) out.push(['failing arena', MARKS.arenas[k], MARKS.arenas[k + 1]]);
  }
  return out;
}

const escapeHtml = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }[c]));

// --- overview strip
const strip = document.getElementById('strip');
function drawStrip() {
  const ratio = window.devicePixelRatio || 1;
  const w = strip.clientWidth, h = strip.clientHeight;
  strip.width = w * ratio; strip.height = h * ratio;
  const g = strip.getContext('2d');
  g.scale(ratio, ratio);
  const n = T.logical.length;
  const bar = w / n;
  const top = Math.max(1, ...T.peak);
  const barHeight = (i) => T.peak[i] / top * (h - 8);
  g.fillStyle = '#4e79a7';
  for (let i = 0; i < n; i++) g.fillRect(i * bar, h - barHeight(i), Math.max(bar, 0.6), barHeight(i));
  // The open tile: its bar in red under a marker that stays visible when bars are thin.
  g.fillStyle = '#e15759';
  g.fillRect(current * bar, h - barHeight(current), Math.max(bar, 1.5), barHeight(current));
  g.beginPath();
  const mid = (current + 0.5) * bar;
  g.moveTo(mid - 5, 0); g.lineTo(mid + 5, 0); g.lineTo(mid, 7); g.fill();
  const label = `max ${top} bytes`;
  g.font = '10px ui-monospace, monospace'; g.textBaseline = 'top';
  g.fillStyle = '#ffffffd0'; g.fillRect(2, 1, g.measureText(label).width + 4, 12);
  g.fillStyle = '#333'; g.fillText(label, 4, 2);
}
strip.addEventListener('click', (e) => {
  const r = strip.getBoundingClientRect();
  pick(Math.min(T.logical.length - 1, Math.floor((e.clientX - r.left) / r.width * T.logical.length)));
});
strip.addEventListener('mousemove', (e) => {
  const r = strip.getBoundingClientRect();
  const i = Math.min(T.logical.length - 1, Math.floor((e.clientX - r.left) / r.width * T.logical.length));
  strip.title = `tile ${T.logical[i]} (physical ${T.physical[i]}): peak ${T.peak[i]} bytes, ${T.count[i]} regions`;
});

// --- the tile map
const canvas = document.getElementById('map');
const tip = document.getElementById('tip');
const M = { left: 64, right: 8, top: 8, bottom: 22 };
let current = 0, data = null, view = null, rects = null, bands = [];

function resetView() { view = { p0: 0, p1: DATA.phases, a0: DATA.base, a1: DATA.base + DATA.size }; }

function draw() {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  canvas.width = w * ratio; canvas.height = h * ratio;
  const g = canvas.getContext('2d');
  g.scale(ratio, ratio);
  const pw = w - M.left - M.right, ph = h - M.top - M.bottom;
  const X = (p) => M.left + (p - view.p0) / (view.p1 - view.p0) * pw;
  const Y = (a) => M.top + (a - view.a0) / (view.a1 - view.a0) * ph;
  g.save();
  g.beginPath(); g.rect(M.left, M.top, pw, ph); g.clip();
  g.globalAlpha = 0.55;
  for (const [name, s, e] of bands) {
    g.fillStyle = BAND_COLOURS[name];
    const y0 = Y(s), y1 = Y(e);
    g.fillRect(M.left, y0, pw, Math.max(y1 - y0, 1.5));
  }
  g.globalAlpha = 1;
  rects = new Float32Array(data.count * 4);
  for (let pass = 0; pass < 2; pass++) {
    for (let i = 0; i < data.count; i++) {
      const alias = DATA.categories[data.cat[i]] === 'home_alias';
      if ((pass === 1) !== alias) continue;
      const x0 = X(data.from[i]), x1 = X(Math.min(data.until[i], DATA.phases));
      const y0 = Y(data.address[i]), y1 = Y(data.address[i] + data.size[i]);
      const rw = Math.max(x1 - x0, 1), rh = Math.max(y1 - y0, 1);
      rects[4 * i] = x0; rects[4 * i + 1] = y0; rects[4 * i + 2] = x0 + rw; rects[4 * i + 3] = y0 + rh;
      if (x0 + rw < M.left || x0 > M.left + pw || y0 + rh < M.top || y0 > M.top + ph) continue;
      const colour = COLOURS[DATA.categories[data.cat[i]]] || OTHER;
      if (alias) {
        g.strokeStyle = colour; g.lineWidth = 1.5;
        g.strokeRect(x0 + 0.5, y0 + 0.5, Math.max(rw - 1, 0.5), Math.max(rh - 1, 0.5));
      } else {
        g.fillStyle = colour;
        g.fillRect(x0, y0, rw, rh);
        if (rw > 4 && rh > 4) { g.strokeStyle = '#0006'; g.lineWidth = 0.5; g.strokeRect(x0, y0, rw, rh); }
      }
    }
  }
  for (let i = 0; MARKS && i < data.count; i++) {
    const mark = markOf(i);
    if (!mark) continue;
    const [colour, width, dash] = MARK_STYLE[mark];
    g.strokeStyle = colour; g.lineWidth = width; g.setLineDash(dash);
    g.strokeRect(rects[4 * i], rects[4 * i + 1], rects[4 * i + 2] - rects[4 * i], rects[4 * i + 3] - rects[4 * i + 1]);
  }
  g.setLineDash([]);
  g.restore();
  // Axes: memory elements on the left, phases below.
  g.fillStyle = '#333'; g.strokeStyle = '#0002'; g.font = '10px ui-monospace, monospace';
  g.textAlign = 'right'; g.textBaseline = 'middle';
  const span = view.a1 - view.a0;
  let step = 0x400;
  while (span / step > ph / 18) step *= 2;
  for (let a = Math.ceil(view.a0 / step) * step; a <= view.a1; a += step) {
    g.fillText(hex(a), M.left - 4, Y(a));
    g.beginPath(); g.moveTo(M.left, Y(a)); g.lineTo(M.left + pw, Y(a)); g.stroke();
  }
  g.textAlign = 'center'; g.textBaseline = 'top';
  let pstep = 1;
  for (let k = 0; (view.p1 - view.p0) / pstep > pw / 60; k++) pstep = [2, 5, 10][k % 3] * 10 ** Math.floor(k / 3);
  for (let p = Math.ceil(view.p0 / pstep) * pstep; p <= view.p1; p += pstep) g.fillText(String(p), X(p), M.top + ph + 4);
}

function hits(mx, my) {
  const out = [];
  for (let i = 0; i < data.count; i++) {
    if (mx >= rects[4 * i] && mx < rects[4 * i + 2] && my >= rects[4 * i + 1] && my < rects[4 * i + 3]) out.push(i);
  }
  return out;
}

function describe(i) {
  const d = data;
  const t = Number.isNaN(d.tensor[i]) ? '' : `  tensor ${d.tensor[i]}`;
  const mark = markOf(i) ? `  (${markOf(i)})` : '';
  return `${regionName(d, i)}${mark}\n  ${DATA.categories[d.cat[i]]}${t}\n  [${hex(d.address[i])}, ${hex(d.address[i] + d.size[i])}) ${d.size[i]} bytes\n  phases ${lifetime(d, i)}`;
}

let drag = null;
canvas.addEventListener('mousemove', (e) => {
  const r = canvas.getBoundingClientRect();
  const mx = e.clientX - r.left, my = e.clientY - r.top;
  if (drag) {
    const dp = (mx - drag.x) / (r.width - M.left - M.right) * (drag.view.p1 - drag.view.p0);
    const da = (my - drag.y) / (r.height - M.top - M.bottom) * (drag.view.a1 - drag.view.a0);
    view = { p0: drag.view.p0 - dp, p1: drag.view.p1 - dp, a0: drag.view.a0 - da, a1: drag.view.a1 - da };
    draw();
    return;
  }
  const found = hits(mx, my);
  let text = found.slice(0, 6).map(describe).join('\n');
  if (found.length > 6) text += `\n... ${found.length - 6} more`;
  if (!text) {
    const a = view.a0 + (my - M.top) / (r.height - M.top - M.bottom) * (view.a1 - view.a0);
    text = bands.filter(([, s, e]) => a >= s && a < e).map(([n, s, e]) => `${n}  [${hex(s)}, ${hex(e)})`).join('\n');
  }
  tip.style.display = text ? 'block' : 'none';
  tip.textContent = text;
  tip.style.left = Math.min(mx + 14, r.width - tip.offsetWidth - 4) + 'px';
  tip.style.top = (my + 14) + 'px';
});
canvas.addEventListener('mouseleave', () => { tip.style.display = 'none'; drag = null; });
canvas.addEventListener('mousedown', (e) => {
  const r = canvas.getBoundingClientRect();
  drag = { x: e.clientX - r.left, y: e.clientY - r.top, view: { ...view } };
});
window.addEventListener('mouseup', () => { drag = null; });
canvas.addEventListener('dblclick', () => { resetView(); draw(); });
canvas.addEventListener('wheel', (e) => {
  e.preventDefault();
  const r = canvas.getBoundingClientRect();
  const f = e.deltaY > 0 ? 1.25 : 0.8;
  if (e.shiftKey) {
    const p = view.p0 + (e.clientX - r.left - M.left) / (r.width - M.left - M.right) * (view.p1 - view.p0);
    view.p0 = p - (p - view.p0) * f; view.p1 = p + (view.p1 - p) * f;
  } else {
    const a = view.a0 + (e.clientY - r.top - M.top) / (r.height - M.top - M.bottom) * (view.a1 - view.a0);
    view.a0 = a - (a - view.a0) * f; view.a1 = a + (view.a1 - a) * f;
  }
  draw();
}, { passive: false });

function listRegions() {
  const rows = [];
  for (let i = 0; i < data.count; i++) {
    const t = Number.isNaN(data.tensor[i]) ? '' : data.tensor[i];
    const mark = markOf(i) ? ` data-mark="${markOf(i)}"` : '';
    rows.push(`<tr data-category="${DATA.categories[data.cat[i]]}"${mark}><td>${hex(data.address[i])}</td><td>${hex(data.address[i] + data.size[i])}</td><td>${data.size[i]}</td><td>${lifetime(data, i)}</td><td>${DATA.categories[data.cat[i]]}</td><td>${t}</td><td>${escapeHtml(regionName(data, i))}</td></tr>`);
  }
  document.querySelector('#regions tbody').innerHTML = rows.join('');
}

function pick(index) {
  index = Math.max(0, Math.min(T.logical.length - 1, index | 0));
  current = index;
  data = tileData(index);
  bands = bandsOf(index);
  document.getElementById('tile').value = T.logical[index];
  document.getElementById('tileinfo').textContent =
    `physical ${T.physical[index]}, ${data.count} regions, peak ${T.peak[index]} bytes`;
  if (location.hash !== '#tile=' + T.logical[index]) history.replaceState(null, '', '#tile=' + T.logical[index]);
  draw();
  drawStrip();
  listRegions();
  if (!status.dataset.status.startsWith('error')) {
    status.dataset.status = 'ok';
    status.textContent = `tile ${T.logical[index]}: ${data.count} regions`;
  }
  status.dataset.tile = T.logical[index];
  status.dataset.regions = data.count;
  if (MARKS) {
    let marked = 0;
    for (let i = 0; i < data.count; i++) if (markOf(i)) marked++;
    status.dataset.marked = marked;
  }
}

function indexOfLogical(l) { const i = T.logical.indexOf(l); return i < 0 ? 0 : i; }

document.getElementById('tile').addEventListener('change', (e) => pick(indexOfLogical(Number(e.target.value))));
document.getElementById('prev').addEventListener('click', () => pick(current - 1));
document.getElementById('next').addEventListener('click', () => pick(current + 1));
window.addEventListener('resize', () => { draw(); drawStrip(); });
document.getElementById('legend').innerHTML =
  DATA.categories.map((c) => `<span><i style="background:${COLOURS[c] || OTHER}"></i>${c}</span>`).join('') +
  Object.entries(BAND_COLOURS).map(([n, c]) => `<span><i style="background:${c}"></i>${n}</span>`).join('');
document.getElementById('tile').max = Math.max(0, ...T.logical.slice(-1));

resetView();
if (T.logical.length === 0) {
  status.dataset.status = 'ok';
  status.textContent = 'no tiles';
} else {
  const m = /tile=(\d+)/.exec(location.hash);
  pick(m ? indexOfLogical(Number(m[1])) : 0);
}
)js";

}  // namespace vekc::memory_html_page

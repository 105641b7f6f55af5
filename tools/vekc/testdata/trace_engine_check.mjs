// Loads vekc traces into the DevTools trace engine, the way its performance panel does.
//   node trace_engine_check.mjs samples LAYOUT.json OUT.bin SEED
//     writes a synthetic result buffer for LAYOUT: every tile's steps back to back or with small
//     gaps, some of zero length, tiles started at different cycles and some across the wrap.
//   node trace_engine_check.mjs check ENGINE_DIR TRACE.json
//     fails unless the engine parses TRACE.json without a warning and every slice of every tile
//     is in that tile's slice tree, and the trace's bounds hold every slice.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [mode, ...args] = process.argv.slice(2);

function die(message) {
  // Written directly: the check replaces console's warning methods to catch the engine's.
  process.stderr.write(`FAIL: ${message}\n`);
  process.exit(1);
}

function writeSamples(layoutPath, outPath, seed) {
  const layout = JSON.parse(fs.readFileSync(layoutPath, 'utf8'));
  let state = BigInt(seed) || 1n;
  // xorshift64: the same buffer for the same seed.
  const next = (bound) => {
    state ^= (state << 13n) & 0xffffffffffffffffn;
    state ^= state >> 7n;
    state ^= (state << 17n) & 0xffffffffffffffffn;
    return Number(state % BigInt(bound));
  };
  const spans = layout.tiles.map((t) => ({
    at: t.file_offset,
    values: t.boundary_samples ? t.steps.length + 1 : 2 * t.steps.length,
    boundary: t.boundary_samples,
  }));
  const size = layout.output_offset +
      Math.max(0, ...spans.map((s) => s.at + 4 * s.values));
  const buffer = Buffer.alloc(size);
  spans.forEach((span, tile) => {
    // Tiles start within a few thousand cycles of each other; every fourth just before the wrap.
    let cycle = tile % 4 === 3 ? 0x100000000 - next(3000) : next(3000);
    const put = (i) => buffer.writeUInt32LE(cycle % 0x100000000,
                                            layout.output_offset + span.at + 4 * i);
    for (let i = 0; i < span.values; ++i) {
      put(i);
      const ends = span.boundary || i % 2 === 0;
      // Step lengths, or (pairs) gaps before the next step, which are often zero.
      const roll = next(8);
      cycle += ends ? (roll === 0 ? 0 : next(5000)) : (roll < 5 ? 0 : next(50));
    }
  });
  fs.writeFileSync(outPath, buffer);
}

function installDomRect() {
  // The engine measures with DOMRect, which Node lacks; it needs no more than the fields.
  if (globalThis.DOMRect) {
    return;
  }
  globalThis.DOMRect = class DOMRect {
    constructor(x = 0, y = 0, width = 0, height = 0) {
      Object.assign(this, { x, y, width, height });
    }
    get left() { return this.x + Math.min(0, this.width); }
    get right() { return this.x + Math.max(0, this.width); }
    get top() { return this.y + Math.min(0, this.height); }
    get bottom() { return this.y + Math.max(0, this.height); }
  };
}

async function check(engineDir, tracePath) {
  const main = path.join(engineDir, 'node_modules/@paulirish/trace_engine/models/trace/trace.js');
  if (!fs.existsSync(main)) {
    die(`trace engine not installed at ${main}`);
  }
  installDomRect();
  const warnings = [];
  for (const level of ['warn', 'error']) {
    console[level] = (...parts) => warnings.push(parts.join(' '));
  }
  const Trace = await import(pathToFileURL(main).href);

  const events = JSON.parse(fs.readFileSync(tracePath, 'utf8')).traceEvents;
  const slices = events.filter((e) => e.ph === 'X');
  if (slices.length === 0) {
    die(`${tracePath} has no slices`);
  }
  const model = Trace.TraceModel.Model.createWithAllHandlers();
  await model.parse(events);
  const parsed = model.parsedTrace();
  if (!parsed?.data) {
    die('the engine gave no parsed trace');
  }
  const data = parsed.data;
  if (warnings.length) {
    die(`the engine warned: ${warnings.slice(0, 5).join(' | ')}`);
  }
  const perWarning = data.Warnings?.perWarning;
  if (perWarning && perWarning.size) {
    die(`the engine flagged events: ${[...perWarning.keys()].join(', ')}`);
  }

  const missing = [];
  const inTree = new Set();
  for (const [pid, proc] of data.Renderer.processes) {
    for (const [tid, thread] of proc.threads) {
      const walk = (node) => {
        if (node.entry.pid === pid && node.entry.tid === tid) {
          inTree.add(node.entry);
        }
        node.children.forEach(walk);
      };
      thread.tree?.roots.forEach(walk);
    }
  }
  for (const slice of slices) {
    if (!inTree.has(slice)) {
      missing.push(slice);
    }
  }
  if (missing.length) {
    const s = missing[0];
    die(`${missing.length} of ${slices.length} slices are not in their tile's slice tree, ` +
            `first: tile ${s.tid} "${s.name}" ts ${s.ts} dur ${s.dur}`);
  }

  const { min, max } = data.Meta.traceBounds;
  const outside = slices.filter((e) => e.ts < min || e.ts + e.dur > max);
  if (outside.length) {
    const s = outside[0];
    die(`${outside.length} slices lie outside the trace bounds [${min}, ${max}], first: ` +
            `tile ${s.tid} "${s.name}" ts ${s.ts}`);
  }
  console.log(`${path.basename(tracePath)}: ${slices.length} slices in ` +
              `${data.Renderer.processes.size} tile trees`);
}

if (mode === 'samples' && args.length === 3) {
  writeSamples(...args);
} else if (mode === 'check' && args.length === 2) {
  await check(...args);
} else {
  die('usage: trace_engine_check.mjs samples LAYOUT OUT SEED | check ENGINE_DIR TRACE');
}

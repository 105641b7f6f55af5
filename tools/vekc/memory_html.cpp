#include "memory_html.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vek/package/memory_map.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/support/parallel_map.hpp"

namespace vekc {

using namespace vek;
using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;
using vek_package::memory_profile::TileMemory;

namespace {

// How a region's name is rebuilt in the page. Most names follow a formula around numbers the
// region already carries; the rest come from one shared string table.
enum NameKind : u8 {
    TABLE = 0,           // strings[x]
    HOME = 1,            // "tensor {t} home"
    ALIAS = 2,           // "tensor {t} alias of {t + x}"
    STAGING = 3,         // "tensor {t} staging for phase {from + x}"
    STAGING_BUFFER = 4,  // "exchange staging tensor {t}"
    OUTPUT_OF = 5,       // "output of " + strings[x]
    INPUT_TO = 6,        // "input to " + strings[x]
    GEMM_BLOCK = 7,      // "GEMM accumulator block ({x}, {y})"
};

void put_varint(std::vector<u8>& out, u64 value) {
    while (value >= 0x80) {
        out.push_back(static_cast<u8>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<u8>(value));
}

// Signed deltas as small unsigned numbers; the page reads them back with arithmetic, not bit
// operations, because its numbers are doubles.
u64 zigzag(i64 value) {
    return (static_cast<u64>(value) << 1) ^ static_cast<u64>(value >> 63);
}

i64 difference(u64 to, u64 from) {
    return static_cast<i64>(to - from);
}

// A decimal number printed without sign or leading zeros, taking the whole of `text`.
std::optional<u64> canonical_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    u64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits "{number}{rest}" at the end of the leading number.
std::optional<std::pair<u64, std::string_view>> leading_number(std::string_view text) {
    const auto digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const auto number = canonical_number(text.substr(0, digits));
    if (!number) {
        return std::nullopt;
    }
    return std::pair{*number, text.substr(digits)};
}

class StringTable {
  public:
    u32 index(std::string_view text) {
        const auto [it, inserted] =
            indices_.try_emplace(std::string(text), static_cast<u32>(strings_.size()));
        if (inserted) {
            strings_.emplace_back(text);
        }
        return it->second;
    }
    const std::vector<std::string>& strings() const { return strings_; }

  private:
    std::unordered_map<std::string, u32> indices_;
    std::vector<std::string> strings_;
};

// The name's kind; its numbers go to `extra`.
NameKind encode_name(const MemoryRegion& region, StringTable& strings, std::vector<u64>& extra) {
    std::string_view name = region.name;
    if (region.tensor) {
        const u64 tensor = *region.tensor;
        if (name.starts_with("tensor ")) {
            const auto split = leading_number(name.substr(7));
            if (split && split->first == tensor) {
                const std::string_view rest = split->second;
                if (rest == " home") {
                    return HOME;
                }
                for (const auto& [prefix, kind] :
                     {std::pair<std::string_view, NameKind>{" alias of ", ALIAS},
                      std::pair<std::string_view, NameKind>{" staging for phase ", STAGING}}) {
                    if (rest.starts_with(prefix)) {
                        if (const auto n = canonical_number(rest.substr(prefix.size()))) {
                            extra.push_back(
                                zigzag(difference(*n, kind == ALIAS ? tensor : region.live_from)));
                            return kind;
                        }
                    }
                }
            }
        }
        if (name.starts_with("exchange staging tensor ") &&
            canonical_number(name.substr(24)) == tensor) {
            return STAGING_BUFFER;
        }
    }
    for (const auto& [prefix, kind] :
         {std::pair<std::string_view, NameKind>{"output of ", OUTPUT_OF},
          std::pair<std::string_view, NameKind>{"input to ", INPUT_TO}}) {
        if (name.starts_with(prefix)) {
            extra.push_back(strings.index(name.substr(prefix.size())));
            return kind;
        }
    }
    if (name.starts_with("GEMM accumulator block (") && name.ends_with(")")) {
        const auto inner = name.substr(24, name.size() - 25);
        const auto comma = inner.find(", ");
        if (comma != std::string_view::npos) {
            const auto row = canonical_number(inner.substr(0, comma));
            const auto column = canonical_number(inner.substr(comma + 2));
            if (row && column) {
                extra.push_back(*row);
                extra.push_back(*column);
                return GEMM_BLOCK;
            }
        }
    }
    extra.push_back(strings.index(name));
    return TABLE;
}

// One record per region, in profile order, every field a varint and most of them deltas from the
// previous region, so that the repeated layers of a model turn into repeated byte strings.
std::vector<u8> tile_records(const TileMemory& tile, u32 memory_base, StringTable& strings,
                             std::vector<std::string>& categories) {
    std::vector<u8> out;
    put_varint(out, tile.regions.size());
    u64 address = memory_base;
    u64 live_from = 0;
    u64 tensor = 0;
    std::vector<u64> extra;
    for (const MemoryRegion& region : tile.regions) {
        const auto category = std::find(categories.begin(), categories.end(), region.category);
        if (category == categories.end()) {
            categories.push_back(region.category);
        }
        extra.clear();
        const NameKind kind = encode_name(region, strings, extra);
        const bool forever = region.live_until == ALL_ONES;
        put_varint(out, std::find(categories.begin(), categories.end(), region.category) -
                            categories.begin());
        put_varint(out, kind | (region.tensor ? 8u : 0u) | (forever ? 16u : 0u));
        put_varint(out, zigzag(difference(region.address, address)));
        put_varint(out, region.size);
        put_varint(out, zigzag(difference(region.live_from, live_from)));
        if (!forever) {
            put_varint(out, zigzag(difference(region.live_until, region.live_from)));
        }
        if (region.tensor) {
            put_varint(out, zigzag(difference(*region.tensor, tensor)));
            tensor = *region.tensor;
        }
        for (const u64 x : extra) {
            put_varint(out, x);
        }
        address = region.address;
        live_from = region.live_from;
    }
    return out;
}

// A small LZ77 the page undoes in a few lines: tokens are varints, even t = literal run of
// t / 2 + 1 bytes, odd t = copy of (t - 1) / 2 + MIN_MATCH bytes from a varint distance - 1 back
// (overlapping copies repeat).
std::vector<u8> lz_compress(std::span<const u8> in) {
    constexpr word MIN_MATCH = 4;
    constexpr word HASH_BITS = 15;
    constexpr word MAX_CHAIN = 48;
    constexpr word GOOD_ENOUGH = 512;
    std::vector<u8> out;
    put_varint(out, in.size());
    const word n = in.size();
    std::vector<i64> head(word{1} << HASH_BITS, -1);
    std::vector<i64> previous(n, -1);
    auto hash = [&](word i) {
        const u32 v =
            u32{in[i]} | u32{in[i + 1]} << 8 | u32{in[i + 2]} << 16 | u32{in[i + 3]} << 24;
        return (v * 2654435761u) >> (32 - HASH_BITS);
    };
    auto insert = [&](word i) {
        if (i + MIN_MATCH <= n) {
            const auto h = hash(i);
            previous[i] = head[h];
            head[h] = static_cast<i64>(i);
        }
    };
    auto flush_literals = [&](word from, word to) {
        if (from < to) {
            put_varint(out, (to - from - 1) << 1);
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
                       in.begin() + static_cast<std::ptrdiff_t>(to));
        }
    };
    word literal_start = 0;
    word i = 0;
    while (i + MIN_MATCH <= n) {
        word best_length = 0;
        word best_distance = 0;
        i64 candidate = head[hash(i)];
        for (word chain = 0; candidate >= 0 && chain < MAX_CHAIN; ++chain) {
            const auto c = static_cast<word>(candidate);
            word length = 0;
            while (i + length < n && in[c + length] == in[i + length]) {
                ++length;
            }
            if (length > best_length) {
                best_length = length;
                best_distance = i - c;
                if (length >= GOOD_ENOUGH) {
                    break;
                }
            }
            candidate = previous[c];
        }
        if (best_length < MIN_MATCH) {
            insert(i);
            ++i;
            continue;
        }
        flush_literals(literal_start, i);
        put_varint(out, (best_length - MIN_MATCH) << 1 | 1);
        put_varint(out, best_distance - 1);
        for (word k = i; k < i + best_length; ++k) {
            insert(k);
        }
        i += best_length;
        literal_start = i;
    }
    flush_literals(literal_start, n);
    return out;
}

std::string base64(std::span<const u8> bytes) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (word i = 0; i < bytes.size(); i += 3) {
        const word left = bytes.size() - i;
        const u32 v = u32{bytes[i]} << 16 | (left > 1 ? u32{bytes[i + 1]} << 8 : 0) |
                      (left > 2 ? u32{bytes[i + 2]} : 0);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += left > 1 ? ALPHABET[v >> 6 & 63] : '=';
        out += left > 2 ? ALPHABET[v & 63] : '=';
    }
    return out;
}

// Largest sum of bytes live at once; aliases share their source's bytes.
u64 peak_bytes(const TileMemory& tile) {
    std::vector<std::pair<word, i64>> events;
    for (const MemoryRegion& region : tile.regions) {
        if (region.category == "home_alias") {
            continue;
        }
        events.emplace_back(region.live_from, static_cast<i64>(region.size));
        if (region.live_until != ALL_ONES) {
            events.emplace_back(region.live_until, -static_cast<i64>(region.size));
        }
    }
    // Half-open lifetimes: what ends at a phase is gone before what starts there.
    std::sort(events.begin(), events.end());
    i64 live = 0;
    i64 peak = 0;
    for (const auto& [phase, delta] : events) {
        live += delta;
        peak = std::max(peak, live);
    }
    return static_cast<u64>(peak);
}

word phase_count(const MemoryProfile& profile) {
    word phases = 1;
    for (const TileMemory& tile : profile.tiles) {
        for (const MemoryRegion& region : tile.regions) {
            phases = std::max(phases, region.live_from + 1);
            if (region.live_until != ALL_ONES) {
                phases = std::max(phases, region.live_until);
            }
        }
    }
    return phases;
}

nlohmann::json ranges_json(std::span<const vek_runtime::AddressRange> ranges) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [start, end] : ranges) {
        out.push_back(start);
        out.push_back(end);
    }
    return out;
}

// JSON inside a script element must not close it.
std::string script_safe(std::string text) {
    for (word at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
        text.replace(at, 2, "<\\/");
    }
    return text;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

constexpr std::string_view PAGE_HEAD = R"html(<!doctype html>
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
</style>
</head>
<body>
<h1>{title} - memory map</h1>
<div id="status" data-status="loading">loading</div>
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

constexpr std::string_view PAGE_SCRIPT = R"js(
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
  return `${regionName(d, i)}\n  ${DATA.categories[d.cat[i]]}${t}\n  [${hex(d.address[i])}, ${hex(d.address[i] + d.size[i])}) ${d.size[i]} bytes\n  phases ${lifetime(d, i)}`;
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
    rows.push(`<tr data-category="${DATA.categories[data.cat[i]]}"><td>${hex(data.address[i])}</td><td>${hex(data.address[i] + data.size[i])}</td><td>${data.size[i]}</td><td>${lifetime(data, i)}</td><td>${DATA.categories[data.cat[i]]}</td><td>${t}</td><td>${escapeHtml(regionName(data, i))}</td></tr>`);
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

}  // namespace

MemoryMapBands memory_map_bands(const vek_runtime::PlacedProgram& placed) {
    MemoryMapBands bands;
    bands.runtime_end = placed.runtime_end;
    for (const auto& tile : placed.tiles) {
        if (tile.tile >= bands.tiles.size()) {
            bands.tiles.resize(tile.tile + word{1});
        }
        auto& out = bands.tiles[tile.tile];
        out.static_area_end = tile.static_area.end;
        out.generated_code = tile.placement.generated;
        out.support_code = tile.placement.support;
    }
    return bands;
}

std::string memory_html(const MemoryProfile& profile, const MemoryMapBands& bands,
                        std::string_view title) {
    StringTable strings;
    std::vector<std::string> categories{"home", "home_alias", "exchange_staging"};
    std::vector<std::vector<u8>> records;
    records.reserve(profile.tiles.size());
    for (const TileMemory& tile : profile.tiles) {
        records.push_back(tile_records(tile, profile.memory_base, strings, categories));
    }
    auto packed = parallel_map(records.size(), 0, [&](word t) -> std::expected<std::string, int> {
        return base64(lz_compress(records[t]));
    });

    nlohmann::json tiles{{"logical", nlohmann::json::array()},
                         {"physical", nlohmann::json::array()},
                         {"peak", nlohmann::json::array()},
                         {"count", nlohmann::json::array()}};
    for (const TileMemory& tile : profile.tiles) {
        tiles["logical"].push_back(tile.logical_tile);
        tiles["physical"].push_back(tile.physical_tile);
        tiles["peak"].push_back(peak_bytes(tile));
        tiles["count"].push_back(tile.regions.size());
    }
    nlohmann::json tile_bands = nlohmann::json::array();
    for (const TileMemory& tile : profile.tiles) {
        if (tile.logical_tile < bands.tiles.size()) {
            const auto& b = bands.tiles[tile.logical_tile];
            tile_bands.push_back({{"static_end", b.static_area_end},
                                  {"code", ranges_json(b.generated_code)},
                                  {"support", ranges_json(b.support_code)}});
        } else {
            tile_bands.push_back(nullptr);
        }
    }
    const nlohmann::json data{{"base", profile.memory_base},    {"size", profile.memory_size},
                              {"phases", phase_count(profile)}, {"runtime_end", bands.runtime_end},
                              {"categories", categories},       {"strings", strings.strings()},
                              {"tiles", std::move(tiles)},      {"bands", std::move(tile_bands)}};

    std::string page = fmt::format(fmt::runtime(PAGE_HEAD), fmt::arg("title", html_escape(title)));
    page += "<script>\nconst DATA = ";
    page += script_safe(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    page += ";\n// Per tile: packed records, or the index of an earlier tile with the same ones.\n";
    page += "const TILES = [";
    std::unordered_map<std::string_view, word> first_with;
    for (word t = 0; t < packed->size(); ++t) {
        const std::string& blob = (*packed)[t];
        page += t == 0 ? "\n" : ",\n";
        const auto [it, inserted] = first_with.try_emplace(blob, t);
        page += inserted ? fmt::format("\"{}\"", blob) : fmt::format("{}", it->second);
    }
    page += "];\n</script>\n<script>";
    page += PAGE_SCRIPT;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace vekc

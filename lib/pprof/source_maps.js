'use strict';

// Original positions of compiled frames: a script's `//# sourceMappingURL=`
// comment leads to its source map (a file beside it, or an inline `data:`
// URL), which @jridgewell/trace-mapping decodes. A script without a map, or
// with a missing, broken or too large one, maps to nothing, so its frames
// keep their compiled positions.
//
// What a map may cost is bounded whatever the file says:
// - files are opened once, non-blocking, and read only when the open
//   descriptor is a regular file of at most MAX_FILE_BYTES, so that a FIFO,
//   a device or a directory swapped in under the name never blocks or
//   floods the conversion;
// - before anything is decoded, the map's lines, segments, sections and
//   strings are counted and priced (DECODED_LINE_BYTES and
//   DECODED_SEGMENT_BYTES, measured on the decoded form); a map priced over
//   the budget (MAX_MAP_BYTES, less where the heap has less room) keeps the
//   compiled positions, with one warning;
// - the cache keeps decoded maps up to MAX_MAP_BYTES of that price in all,
//   and remembers scripts without a usable map cheaply, by name, so that no
//   script file is read again.
//
// Maps describe the code the process loaded only while the files are as
// they were then. The process does not record when it loaded a script, but
// a file whose status changed (ctime) after the process started may not be
// what it loaded: a script or a map file changed since the start gives no
// map (a deploy that rewrites app.js and app.js.map under a running process
// would otherwise name the old code by the new map). A cached map is
// checked against its files' status at each conversion for the same reason.

const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const { fileURLToPath, pathToFileURL } = require('node:url');
const { TraceMap, AnyMap, originalPositionFor, decodedMappings } = require('@jridgewell/trace-mapping');
const { position } = require('./range');

// Decoded maps the cache keeps at most, and the price of them in all; the
// price of one map may not exceed it either.
const MAX_SCRIPTS = 1024;
const MAX_MAP_BYTES = 64 * 1024 * 1024;
// Scripts remembered without a map (name only).
const MAX_REMEMBERED = 16384;
// A script or map file larger than this is not read.
const MiB = 1024 * 1024;
const MAX_FILE_BYTES = 256 * MiB;
// Heap bytes of trace-mapping's decoded form: an array per generated line
// (44 bytes measured on Node 20, and 150 more for the first segments' room
// once it has any), an array per segment (80 bytes, and its slot in the
// line's room as that grows).
const DECODED_LINE_BYTES = 48;
const DECODED_FILLED_LINE_BYTES = 160;
const DECODED_SEGMENT_BYTES = 96;
// Sections of an index map, and how deep they nest.
const MAX_SECTIONS = 4096;
const MAX_SECTION_DEPTH = 4;
const SECTION_BYTES = 1024;
// Lines and columns in a map are 32-bit values (what V8 and the VLQ format
// hold); a position past that is a broken map.
const MAX_POSITION = 2 ** 31 - 1;
// A map text takes up to this many times its size in heap once parsed (19
// measured for a text of empty objects, `[{},{},...]`); it is parsed only
// when that fits into half of the room the heap has left.
const TEXT_HEAP_FACTOR = 24;
const OVER = 'its decoded form is priced over the budget';

// When the process started, in the clock of file times.
const PROCESS_START_MS = Date.now() - process.uptime() * 1000;

const cache = new Map(); // script name -> { map, bytes, files }, least recently used first
let cachedBytes = 0;
const remembered = new Set(); // script names without a usable map, oldest first

// Why a map is not used: `warn` for a map over the budget. Not an Error:
// most scripts have no map, and a stack trace for each would cost more
// than finding that out.
class Refused {
  constructor(message, warn = false, changed = false) {
    this.message = message;
    this.warn = warn;
    this.changed = changed;
  }
}

// The file a frame's script name stands for: an absolute path or a file://
// URL (ESM). Anything else (node:internal/..., eval code, '') has none.
function scriptPath(script) {
  if (script.startsWith('file://')) {
    try {
      return fileURLToPath(script);
    } catch {
      return undefined;
    }
  }
  return path.isAbsolute(script) ? script : undefined;
}

const OPEN_FLAGS = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0) | (fs.constants.O_NOCTTY || 0);

function identity(file, stat) {
  return { file, dev: stat.dev, ino: stat.ino, size: stat.size, mtimeMs: stat.mtimeMs, ctimeMs: stat.ctimeMs };
}

function sameFile(id, stat) {
  return stat !== undefined && stat.dev === id.dev && stat.ino === id.ino && stat.size === id.size
    && stat.mtimeMs === id.mtimeMs && stat.ctimeMs === id.ctimeMs;
}

// The bytes of a regular file that has not changed since the process
// started, with its identity; opened once, never blocking. `isMap`: a map
// file over the read limit earns a warning.
function readFile(file, isMap) {
  const fd = fs.openSync(file, OPEN_FLAGS);
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Refused('not a regular file');
    if (stat.size > MAX_FILE_BYTES) throw new Refused(`the file is larger than ${MAX_FILE_BYTES / MiB} MiB`, isMap);
    if (stat.ctimeMs > PROCESS_START_MS) throw new Refused('changed since the process started', false, true);
    const bytes = Buffer.allocUnsafe(stat.size);
    let got = 0;
    while (got < bytes.length) {
      const n = fs.readSync(fd, bytes, got, bytes.length - got, got);
      if (n === 0) break;
      got += n;
    }
    return { bytes: got === bytes.length ? bytes : bytes.subarray(0, got), id: identity(file, stat) };
  } finally {
    fs.closeSync(fd);
  }
}

// The URL of the last `//# sourceMappingURL=` (or the older `//@`) comment
// that stands on a line of its own, read from the script's bytes.
const KEY = Buffer.from('sourceMappingURL=');
function mappingURL(code) {
  for (let at = code.lastIndexOf(KEY); at >= 0; at = at > 0 ? code.lastIndexOf(KEY, at - 1) : -1) {
    const lineStart = code.lastIndexOf(0x0a, at) + 1;
    const lineEnd = code.indexOf(0x0a, at);
    const end = lineEnd < 0 ? code.length : lineEnd;
    // The comment's opening, before the key, is short; the URL may be long
    // (an inline map), so it is taken apart without a regular expression.
    const head = code.toString('latin1', lineStart, at);
    if (!/^\s*\/\/[#@]\s*$/.test(head)) continue;
    let stop = end;
    while (stop > at + KEY.length && (code[stop - 1] === 0x20 || code[stop - 1] === 0x09 || code[stop - 1] === 0x0d)) stop -= 1;
    const url = code.toString('latin1', at + KEY.length, stop);
    if (url.length > 0 && !/\s/.test(url)) return url;
  }
  return undefined;
}

function decodeDataURL(url) {
  const comma = url.indexOf(',');
  if (comma < 0) throw new Refused('a data: URL without data');
  const meta = url.slice(5, comma).split(';');
  const data = url.slice(comma + 1);
  return meta.includes('base64') ? Buffer.from(data, 'base64') : Buffer.from(decodeURIComponent(data), 'utf8');
}

// The position just past the JSON string that opens at `at` (a quote).
function stringEnd(text, at) {
  for (let q = text.indexOf(0x22, at + 1); q >= 0; q = text.indexOf(0x22, q + 1)) {
    let backslashes = 0;
    while (text[q - 1 - backslashes] === 0x5c) backslashes += 1;
    if (backslashes % 2 === 0) return q + 1;
  }
  return -1;
}

const isSpace = (c) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

// The map text with each `sourcesContent` array (the original sources,
// often most of a large map, and never used here) replaced by null before
// the text becomes a string and is parsed. A key is a quoted name followed
// by a colon: inside a JSON string every quote is escaped, so an unescaped
// quote always opens or closes one. Anything unexpected leaves the text as
// it is.
const SOURCES_CONTENT = Buffer.from('"sourcesContent"');
function withoutSourcesContent(text) {
  if (text.length < 64 * 1024) return text;
  const parts = [];
  let from = 0;
  for (let at = text.indexOf(SOURCES_CONTENT); at >= 0; at = text.indexOf(SOURCES_CONTENT, at + 1)) {
    if (at < from) continue;
    let backslashes = 0;
    while (text[at - 1 - backslashes] === 0x5c) backslashes += 1;
    if (backslashes % 2 !== 0) continue;
    let i = at + SOURCES_CONTENT.length;
    while (isSpace(text[i])) i += 1;
    if (text[i] !== 0x3a) continue;
    i += 1;
    while (isSpace(text[i])) i += 1;
    if (text[i] !== 0x5b) return text;
    const open = i;
    i += 1;
    for (;;) {
      while (isSpace(text[i])) i += 1;
      if (text[i] === 0x5d) break;
      if (text[i] === 0x22) {
        i = stringEnd(text, i);
        if (i < 0) return text;
      } else if (text[i] === 0x6e && text.toString('latin1', i, i + 4) === 'null') {
        i += 4;
      } else {
        return text;
      }
      while (isSpace(text[i])) i += 1;
      if (text[i] === 0x2c) i += 1;
      else if (text[i] !== 0x5d) return text;
    }
    parts.push(text.subarray(from, open), Buffer.from('null'));
    from = i + 1;
  }
  if (parts.length === 0) return text;
  parts.push(text.subarray(from));
  return Buffer.concat(parts);
}

// Base64 digits of the VLQ format: value + 1, 0 for any other character.
const DIGIT = new Uint8Array(128);
'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.split('').forEach((c, i) => { DIGIT[c.charCodeAt(0)] = i + 1; });

// The price of a `mappings` string decoded, and its lines, from its lines
// and segments counted without decoding it, and its syntax checked as the decoder does
// not: base64 digits only, values of at most 32 bits, segments of 1, 4 or
// 5 values. Stops as soon as the price passes `budget` bytes.
function countMappings(mappings, budget) {
  let lines = 1;
  let filled = 0; // lines with segments
  let segments = 0;
  let fields = 0; // values in the current segment
  let digits = 0; // digits of the current value
  let lineSegments = 0;
  const endSegment = () => {
    if (digits !== 0 || (fields !== 1 && fields !== 4 && fields !== 5)) throw new Refused('broken mappings');
    segments += 1;
    lineSegments += 1;
    fields = 0;
  };
  for (let i = 0; i < mappings.length; i++) {
    const c = mappings.charCodeAt(i);
    if (c === 0x3b) { // ;
      if (fields !== 0 || digits !== 0) endSegment();
      else if (lineSegments !== 0) throw new Refused('broken mappings'); // a segment left empty: ",;"
      if (lineSegments !== 0) filled += 1;
      lines += 1;
      lineSegments = 0;
      if (lines * DECODED_LINE_BYTES + filled * DECODED_FILLED_LINE_BYTES + segments * DECODED_SEGMENT_BYTES > budget) {
        throw new Refused(OVER, true);
      }
    } else if (c === 0x2c) { // ,
      endSegment();
      if (segments * DECODED_SEGMENT_BYTES > budget) throw new Refused(OVER, true);
    } else {
      const d = c < 128 ? DIGIT[c] - 1 : -1;
      if (d < 0) throw new Refused('broken mappings');
      digits += 1;
      if (d & 32) {
        if (digits === 7) throw new Refused('broken mappings'); // more than 32 bits
      } else {
        if (digits === 7 && d > 3) throw new Refused('broken mappings');
        digits = 0;
        fields += 1;
        if (fields > 5) throw new Refused('broken mappings');
      }
    }
  }
  if (fields !== 0 || digits !== 0) endSegment();
  else if (lineSegments !== 0) throw new Refused('broken mappings');
  if (lineSegments !== 0) filled += 1;
  return { lines, price: lines * DECODED_LINE_BYTES + filled * DECODED_FILLED_LINE_BYTES + segments * DECODED_SEGMENT_BYTES };
}

function stringsBytes(list, what) {
  if (list === undefined && what === 'names') return 0;
  if (!Array.isArray(list)) throw new Refused(`no ${what} array`);
  let bytes = 0;
  for (const s of list) {
    if (typeof s === 'string') bytes += 2 * s.length + 32;
    else if (s !== null || what === 'names') throw new Refused(`${what} that are not strings`);
    else bytes += 8;
  }
  // trace-mapping keeps each source twice: as given and resolved.
  return what === 'sources' ? 2 * bytes : bytes;
}

// A map object checked and priced before trace-mapping sees it, with only
// the fields the lookups use: `{ map, price }`. Index maps are priced for
// what flattening them builds: the decoded sections, and one array for
// every line up to the last section's end.
function checkedMap(raw, budget, depth) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) throw new Refused('not a map');
  if (raw.sections !== undefined) {
    if (!Array.isArray(raw.sections)) throw new Refused('sections that are not an array');
    if (depth >= MAX_SECTION_DEPTH) throw new Refused(`sections nested more than ${MAX_SECTION_DEPTH} deep`, true);
    if (raw.sections.length > MAX_SECTIONS) throw new Refused(`more than ${MAX_SECTIONS} sections`, true);
    const sections = [];
    let price = raw.sections.length * SECTION_BYTES;
    let lines = 0;
    let previous = { line: 0, column: 0 };
    for (const section of raw.sections) {
      if (section === null || typeof section !== 'object') throw new Refused('a section that is not an object');
      const { offset, map } = section;
      if (offset === null || typeof offset !== 'object') throw new Refused('a section without an offset');
      const { line, column } = offset;
      if (!Number.isSafeInteger(line) || !Number.isSafeInteger(column) || line < 0 || column < 0
        || line > MAX_POSITION || column > MAX_POSITION) throw new Refused('a section offset out of range');
      if (line < previous.line || (line === previous.line && column < previous.column)) throw new Refused('sections out of order');
      previous = { line, column };
      if (line * DECODED_LINE_BYTES > budget) throw new Refused(OVER, true);
      const inner = checkedMap(map, budget - price, depth + 1);
      price += inner.price;
      lines = Math.max(lines, line + inner.lines);
      if (price + lines * DECODED_LINE_BYTES > budget) throw new Refused(OVER, true);
      sections.push({ offset: { line, column }, map: inner.map });
    }
    // Flattening copies every segment and makes the lines up to the end.
    price = 2 * price + lines * DECODED_LINE_BYTES;
    if (price > budget) throw new Refused(OVER, true);
    return { map: { version: 3, file: raw.file, sections }, price, lines };
  }
  const { mappings, sources, names, sourceRoot } = raw;
  if (typeof mappings !== 'string') throw new Refused('no mappings string');
  if (sourceRoot !== undefined && sourceRoot !== null && typeof sourceRoot !== 'string') throw new Refused('a sourceRoot that is not a string');
  let price = stringsBytes(sources, 'sources') + stringsBytes(names, 'names');
  if (price > budget) throw new Refused(OVER, true);
  // The decoded form, and the mappings string that trace-mapping keeps too.
  const counted = countMappings(mappings, budget - price);
  price += counted.price + mappings.length;
  if (price > budget) throw new Refused(OVER, true);
  const map = { version: 3, file: raw.file, sources, names: names || [], mappings };
  if (typeof sourceRoot === 'string') map.sourceRoot = sourceRoot;
  return { map, price, lines: counted.lines };
}

// Every decoded segment within its map: indices of existing sources and
// names, positions of 0 to MAX_POSITION - 1.
const inRange = (value, end) => Number.isInteger(value) && value >= 0 && value < end;
function checkDecoded(map) {
  const lines = decodedMappings(map);
  const sourceCount = map.sources.length;
  const nameCount = map.names.length;
  for (let l = 0; l < lines.length; l++) {
    const segments = lines[l];
    for (let s = 0; s < segments.length; s++) {
      const seg = segments[s];
      if (!inRange(seg[0], MAX_POSITION)) throw new Refused('broken mappings');
      if (seg.length === 1) continue;
      if (!inRange(seg[1], sourceCount) || !inRange(seg[2], MAX_POSITION) || !inRange(seg[3], MAX_POSITION)
        || (seg.length === 5 && !inRange(seg[4], nameCount))) throw new Refused('broken mappings');
    }
  }
}

// What a map may cost now: MAX_MAP_BYTES, or less where the heap has less
// room left than four times that.
function budgetNow() {
  return Math.min(MAX_MAP_BYTES, Math.floor(v8.getHeapStatistics().total_available_size / 4));
}

// The decoded map of a script: `{ map, bytes, files }`; throws when it has
// none that can be used.
function loadMap(file) {
  const script = readFile(file, false);
  const files = [script.id];
  const url = mappingURL(script.bytes);
  if (url === undefined) throw new Refused('no sourceMappingURL comment');
  const scriptURL = pathToFileURL(file);
  let text;
  let mapURL;
  if (url.startsWith('data:')) {
    text = decodeDataURL(url);
    mapURL = scriptURL.href;
  } else {
    const resolved = new URL(url, scriptURL);
    if (resolved.protocol !== 'file:') throw new Refused('a map URL that is not a file');
    const read = readFile(fileURLToPath(resolved), true);
    text = read.bytes;
    files.push(read.id);
    mapURL = resolved.href;
  }
  text = withoutSourcesContent(text);
  if (text.length * TEXT_HEAP_FACTOR > v8.getHeapStatistics().total_available_size / 2) {
    throw new Refused(`its text (${(text.length / MiB).toFixed(1)} MiB without the sources) is too large to parse in the heap's room`, true);
  }
  // Only the checked copy of the map outlives this: the text and the
  // parsed object (sources' contents, fields of no use here) are garbage.
  const checked = checkedMap(JSON.parse(text.toString('utf8')), budgetNow(), 0);
  const map = checked.map.sections !== undefined ? new AnyMap(checked.map, mapURL) : new TraceMap(checked.map, mapURL);
  // Decoding is lazy: it happens here, once, rather than at a lookup.
  checkDecoded(map);
  return { map, bytes: checked.price, files };
}

function remember(script) {
  remembered.add(script);
  if (remembered.size > MAX_REMEMBERED) remembered.delete(remembered.values().next().value);
}

function warnBudget(script, reason) {
  process.emitWarning(`spanprof/pprof: the source map of ${script} is not used: ${reason} (a map may take `
    + `${MAX_MAP_BYTES / MiB} MiB decoded, and a quarter of the heap's room); its frames keep their compiled positions`,
  { code: 'SPANPROF_SOURCE_MAP_BUDGET' });
}

// Once a process: maps of files changed since it started are not used.
let warnedChanged = false;
function warnChanged(script) {
  if (warnedChanged) return;
  warnedChanged = true;
  process.emitWarning(`spanprof/pprof: source maps of scripts whose files changed after the process started are not used `
    + `(the code running may be older than the files); the first: ${script}`, { code: 'SPANPROF_SOURCE_MAP_CHANGED' });
}

function statOf(file) {
  try {
    return fs.statSync(file, { throwIfNoEntry: false });
  } catch {
    return undefined;
  }
}

// The map of a script, read at most once while it stays in the cache, and
// never again once it is known to have none.
function mapOf(script) {
  const hit = cache.get(script);
  if (hit !== undefined) {
    cache.delete(script);
    cachedBytes -= hit.bytes;
    if (hit.files.every((id) => sameFile(id, statOf(id.file)))) {
      cache.set(script, hit);
      cachedBytes += hit.bytes;
      return hit.map;
    }
    // Changed since it was read: it is no longer known to be the map of
    // the code the process runs.
    warnChanged(script);
    remember(script);
    return null;
  }
  if (remembered.has(script)) return null;
  const file = scriptPath(script);
  if (file === undefined) return null;
  let entry;
  try {
    entry = loadMap(file);
  } catch (error) {
    // Missing, unreadable, changed, broken or too large: the script keeps
    // its compiled positions.
    if (error instanceof Refused && error.warn) warnBudget(script, error.message);
    else if (error instanceof Refused && error.changed) warnChanged(script);
    else if (error instanceof RangeError && /allocation|size|memory/i.test(error.message)) warnBudget(script, 'no room to read it');
    remember(script);
    return null;
  }
  cache.set(script, entry);
  cachedBytes += entry.bytes;
  for (const [key, old] of cache) {
    if (cache.size <= MAX_SCRIPTS && cachedBytes <= MAX_MAP_BYTES) break;
    cache.delete(key);
    cachedBytes -= old.bytes;
  }
  return entry.map;
}

function original(source, line, column, name) {
  let file = source;
  if (source.startsWith('file://')) {
    try {
      file = fileURLToPath(source);
    } catch {
      // Keep the URL as it is.
    }
  }
  return { file, line, column, name };
}

// The original position of a frame at 1-based `line` and `column`, where
// the host gives the function's position: the mapping at or before that
// column on that line, with the name the map gives there.
function atColumn(map, line, column) {
  const found = originalPositionFor(map, { line, column: column - 1 });
  if (typeof found.source !== 'string' || found.source.length === 0) return undefined;
  if (position(found.line) === 0 || position(found.column + 1) === 0) return undefined;
  return original(found.source, found.line, found.column + 1, typeof found.name === 'string' ? found.name : undefined);
}

// The original position of a frame known by its line only (heap frames):
// the line's first mapping, and only when every mapping on the line comes
// from one source, so that a bundle squeezed onto one line never names
// the wrong file.
function atLine(map, line) {
  const lines = decodedMappings(map);
  const segments = line - 1 < lines.length ? lines[line - 1] : undefined;
  if (segments === undefined || segments.length === 0) return undefined;
  let first;
  for (const segment of segments) {
    if (segment.length < 4) continue;
    if (first === undefined) first = segment;
    else if (segment[1] !== first[1]) return undefined;
  }
  if (first === undefined) return undefined;
  const source = map.resolvedSources[first[1]];
  if (typeof source !== 'string' || source.length === 0) return undefined;
  if (position(first[2] + 1) === 0 || position(first[3] + 1) === 0) return undefined;
  return original(source, first[2] + 1, first[3] + 1, undefined);
}

/**
 * Maps frames of one script. `resolve(line, column)` gives the original
 * `{ file, line, column, name }` or undefined; `column` 0 means unknown.
 * Never throws.
 */
function resolverFor(script) {
  const map = mapOf(script);
  if (map === null) return undefined;
  return (line, column) => {
    if (position(line) === 0 || line > MAX_POSITION || column > MAX_POSITION) return undefined;
    try {
      return column > 0 ? atColumn(map, line, column) : atLine(map, line);
    } catch {
      return undefined;
    }
  };
}

function clearSourceMapCache() {
  cache.clear();
  cachedBytes = 0;
  remembered.clear();
}

// The cache's holdings, for tests and benchmarks.
function sourceMapCacheStats() {
  return { maps: cache.size, bytes: cachedBytes, remembered: remembered.size };
}

module.exports = {
  resolverFor,
  clearSourceMapCache,
  sourceMapCacheStats,
  MAX_SCRIPTS,
  MAX_MAP_BYTES,
  MAX_FILE_BYTES,
  DECODED_LINE_BYTES,
  DECODED_FILLED_LINE_BYTES,
  DECODED_SEGMENT_BYTES,
};

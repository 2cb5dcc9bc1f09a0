'use strict';

// Original positions of compiled frames: a script's `//# sourceMappingURL=`
// comment leads to its source map (a file beside it, or an inline `data:`
// URL), which @jridgewell/trace-mapping decodes. Each script's map is read
// once and kept in a small cache, least recently used first out; a script
// without a map, or with a missing or broken one, maps to nothing, so its
// frames keep their compiled positions.

const fs = require('node:fs');
const path = require('node:path');
const { fileURLToPath, pathToFileURL } = require('node:url');
const { TraceMap, AnyMap, originalPositionFor, decodedMappings } = require('@jridgewell/trace-mapping');

// Bounds of the cache: this many scripts, and this much source map text in
// all (the decoded maps take several times that). A larger map is still
// used by the conversion that reads it, just not kept.
const MAX_SCRIPTS = 64;
const MAX_MAP_BYTES = 16 * 1024 * 1024;
// A script or map file larger than this is not read.
const MAX_FILE_BYTES = 256 * 1024 * 1024;

const cache = new Map(); // script name -> { map: TraceMap | null, bytes }
let cachedBytes = 0;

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

function readText(file) {
  const stat = fs.statSync(file);
  if (!stat.isFile() || stat.size > MAX_FILE_BYTES) return undefined;
  return fs.readFileSync(file, 'utf8');
}

// The URL of the last `//# sourceMappingURL=` (or the older `//@`) comment
// that stands on a line of its own.
function mappingURL(code) {
  const key = 'sourceMappingURL=';
  for (let at = code.lastIndexOf(key); at >= 0; at = at > 0 ? code.lastIndexOf(key, at - 1) : -1) {
    const lineStart = code.lastIndexOf('\n', at) + 1;
    const lineEnd = code.indexOf('\n', at);
    const line = code.slice(lineStart, lineEnd < 0 ? code.length : lineEnd);
    const m = /^\s*\/\/[#@]\s*sourceMappingURL=(\S+)\s*$/.exec(line);
    if (m) return m[1];
  }
  return undefined;
}

function decodeDataURL(url) {
  const comma = url.indexOf(',');
  if (comma < 0) return undefined;
  const meta = url.slice(5, comma).split(';');
  const data = url.slice(comma + 1);
  return meta.includes('base64') ? Buffer.from(data, 'base64').toString('utf8') : decodeURIComponent(data);
}

// The decoded map of a script, or null when it has none that can be used.
function loadMap(file) {
  const code = readText(file);
  if (code === undefined) return null;
  const url = mappingURL(code);
  if (url === undefined) return null;
  const scriptURL = pathToFileURL(file);
  let json;
  let mapURL;
  if (url.startsWith('data:')) {
    json = decodeDataURL(url);
    mapURL = scriptURL.href;
  } else {
    const resolved = new URL(url, scriptURL);
    if (resolved.protocol !== 'file:') return null;
    json = readText(fileURLToPath(resolved));
    mapURL = resolved.href;
  }
  if (json === undefined) return null;
  const parsed = JSON.parse(json);
  if (parsed === null || typeof parsed !== 'object') return null;
  const map = Array.isArray(parsed.sections) ? new AnyMap(parsed, mapURL) : new TraceMap(parsed, mapURL);
  // Decoding is lazy: a broken mappings string fails here, once, rather
  // than at each lookup.
  decodedMappings(map);
  return { map, bytes: json.length };
}

// The map of a script, read at most once while it stays in the cache.
function mapOf(script) {
  const hit = cache.get(script);
  if (hit !== undefined) {
    cache.delete(script);
    cache.set(script, hit);
    return hit.map;
  }
  let entry = { map: null, bytes: 0 };
  const file = scriptPath(script);
  if (file !== undefined) {
    try {
      entry = loadMap(file) || entry;
    } catch {
      // Missing, unreadable or broken: the script keeps its compiled positions.
    }
  }
  if (entry.bytes <= MAX_MAP_BYTES) {
    cache.set(script, entry);
    cachedBytes += entry.bytes;
    for (const [key, old] of cache) {
      if (cache.size <= MAX_SCRIPTS && cachedBytes <= MAX_MAP_BYTES) break;
      cache.delete(key);
      cachedBytes -= old.bytes;
    }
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
  if (typeof found.source !== 'string' || found.source.length === 0 || !(found.line > 0)) return undefined;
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
    if (!(line > 0)) return undefined;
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
}

module.exports = { resolverFor, clearSourceMapCache, MAX_SCRIPTS, MAX_MAP_BYTES };

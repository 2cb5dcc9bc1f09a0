'use strict';

// What the CPU and the heap conversion share: the frames of a profile, each
// once, and their pprof Functions and Locations.

const path = require('node:path');
const { fileURLToPath } = require('node:url');
const { Location, Line, Function: PprofFunction } = require('pprof-format');
const { resolverFor } = require('./source_maps');

// pprof stores each sample's stack whole, so a stack deeper than this keeps
// its innermost MAX_STACK_DEPTH - 1 frames under one marker frame.
const MAX_STACK_DEPTH = 512;
const TRUNCATED = '(truncated)';

const text = (value, fallback) => (typeof value === 'string' && value.length > 0 ? value : fallback);

// The distinct frames of a profile, by [script, name, line, column]; a
// frame's index is its Function's and its Location's id less one. Frames
// are found by their position first, in an open-addressing table of
// indices hashed by line and column (no strings hashed), and then by
// comparing strings: the add-on makes new strings for each node of the
// host's call tree, so hashing them would read every one in full. A
// position with many frames (natives all sit at 0:0) keeps its first
// CROWDED in the table and finds the others by name in a Map.
const CROWDED = 8;

function positionHash(l, c) {
  const h = Math.imul((l | 0) ^ Math.imul(c | 0, 0x9e3779b1), 0x85ebca6b);
  return h ^ (h >>> 15);
}

class FrameTable {
  constructor() {
    this.script = [];
    this.name = [];
    this.line = [];
    this.column = [];
    this.slots = new Int32Array(1024); // frame index + 1, or 0 for a free slot
    this.mask = this.slots.length - 1;
    this.inSlots = 0;
    this.crowded = undefined; // `${l}:${c}:${s}\0${n}` -> index, for the frames past CROWDED at a position
  }

  indexOf(s, n, l, c) {
    const { script, name, line, column, slots, mask } = this;
    let i = positionHash(l, c) & mask;
    let atPosition = 0;
    for (let e = slots[i]; e !== 0; e = slots[i]) {
      const k = e - 1;
      if (line[k] === l && column[k] === c) {
        if (script[k] === s && name[k] === n) return k;
        atPosition += 1;
      }
      i = (i + 1) & mask;
    }
    if (atPosition >= CROWDED) return this.crowdedIndexOf(s, n, l, c);
    const index = this.add(s, n, l, c);
    slots[i] = index + 1;
    this.inSlots += 1;
    if (this.inSlots * 2 > slots.length) this.grow();
    return index;
  }

  crowdedIndexOf(s, n, l, c) {
    if (this.crowded === undefined) this.crowded = new Map();
    const key = `${l}:${c}:${s}\0${n}`;
    let index = this.crowded.get(key);
    if (index === undefined) this.crowded.set(key, index = this.add(s, n, l, c));
    return index;
  }

  add(s, n, l, c) {
    this.script.push(s);
    this.name.push(n);
    this.line.push(l);
    this.column.push(c);
    return this.script.length - 1;
  }

  grow() {
    const old = this.slots;
    const slots = new Int32Array(old.length * 2);
    const mask = slots.length - 1;
    for (let j = 0; j < old.length; j++) {
      const e = old[j];
      if (e === 0) continue;
      let i = positionHash(this.line[e - 1], this.column[e - 1]) & mask;
      while (slots[i] !== 0) i = (i + 1) & mask;
      slots[i] = e;
    }
    this.slots = slots;
    this.mask = mask;
  }
}

// The name a frame's function goes by in the file. pprof readers tell
// functions apart by name alone (`-top`, flame graphs), so a nameless
// function is named by where it is defined, `anonymous (src/app.js:12:5)`,
// and so are functions whose name other functions of the profile share.
// Marker frames such as `(idle)` or `(garbage collector)` keep their names.
const NAMELESS = 'anonymous';
const isMarker = (name) => name.length > 1 && name.charCodeAt(0) === 40 /* ( */ && name.charCodeAt(name.length - 1) === 41 /* ) */;

function displayNames(file, name, line, column) {
  const count = name.length;
  // name -> the place of its first function, or true once a second
  // function (another file, line or column) has the name.
  const seen = new Map();
  for (let i = 0; i < count; i++) {
    const n = name[i];
    if (n === NAMELESS || isMarker(n)) continue;
    const place = `${line[i]}:${column[i]}:${file[i]}`;
    const first = seen.get(n);
    if (first === undefined) seen.set(n, place);
    else if (first !== place) seen.set(n, true);
  }
  // Files under the working directory by their path from it (unless that
  // is the root, which every path is under).
  const cwd = process.cwd();
  const under = path.parse(cwd).root === cwd ? undefined : cwd + path.sep;
  const places = new Map(); // file -> how the name shows it
  const placeOf = (f) => {
    let shown = places.get(f);
    if (shown === undefined) {
      shown = f;
      if (f.startsWith('file://')) {
        try {
          shown = fileURLToPath(f);
        } catch {
          shown = f;
        }
      }
      if (under !== undefined && shown.startsWith(under)) shown = shown.slice(under.length);
      places.set(f, shown);
    }
    return shown;
  };
  const names = new Array(count);
  for (let i = 0; i < count; i++) {
    const n = name[i];
    if (n !== NAMELESS && seen.get(n) !== true) {
      names[i] = n;
      continue;
    }
    const at = line[i] > 0 ? (column[i] > 0 ? `:${line[i]}:${column[i]}` : `:${line[i]}`) : '';
    names[i] = `${n} (${placeOf(file[i])}${at})`;
  }
  return names;
}

// Functions and Locations of the frames, one each, with their original
// positions where `sourceMaps` is on and the script's map knows the frame,
// named as above (the name as the host or the map gives it stays the
// Function's system name).
// Frames are resolved script by script, so that each map is read once.
function functionsAndLocations(frames, strings, sourceMaps) {
  const count = frames.script.length;
  const file = frames.script.slice();
  const name = frames.name.slice();
  const line = frames.line.slice();
  const column = frames.column.slice();
  if (sourceMaps) {
    const byScript = new Map();
    for (let i = 0; i < count; i++) {
      const list = byScript.get(file[i]);
      if (list === undefined) byScript.set(file[i], [i]);
      else list.push(i);
    }
    for (const [script, list] of byScript) {
      const resolve = resolverFor(script);
      if (resolve === undefined) continue;
      for (const i of list) {
        const found = resolve(line[i], column[i]);
        if (found === undefined) continue;
        file[i] = found.file;
        line[i] = found.line;
        column[i] = column[i] > 0 ? found.column : 0;
        if (found.name !== undefined && found.name.length > 0) name[i] = found.name;
      }
    }
  }
  const shown = displayNames(file, name, line, column);
  const functions = new Array(count);
  const locations = new Array(count);
  for (let i = 0; i < count; i++) {
    const id = i + 1;
    const systemName = strings.dedup(name[i]);
    const nameId = shown[i] === name[i] ? systemName : strings.dedup(shown[i]);
    functions[i] = new PprofFunction({ id, name: nameId, systemName, filename: strings.dedup(file[i]), startLine: line[i] });
    locations[i] = new Location({ id, line: [new Line({ functionId: id, line: line[i], column: column[i] })] });
  }
  return { functions, locations };
}

module.exports = { MAX_STACK_DEPTH, TRUNCATED, text, FrameTable, functionsAndLocations };

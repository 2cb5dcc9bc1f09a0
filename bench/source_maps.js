'use strict';

// What `sourceMaps: true` costs a conversion, the source-map reader of a git
// revision ("before", lib/pprof/ of `--old=`, default the last one before
// the budget) beside this tree's ("after"), in one run. Each case and
// version runs in a child process of its own (test/js/fixtures/sourcemap/
// convert.js, started after the files are written): ms of the first
// conversion and the median of the next ones, the files opened, the peak
// RSS, and what the frames became:
//
// - many scripts: 200 scripts of 100 KB with a small map each and 200
//   without one, and, for scale, the same conversion without maps;
// - big maps: a 250 MiB map file and a 50 MiB inline map, each mostly the
//   sources' text (sourcesContent); maps of 500 K segments (within the
//   budget) and of 1.5 M (over it);
// - hostile maps: 115 MiB of ";", and an index map of 135 bytes with a
//   section at line 3e8 (a child that runs out of heap or time is reported
//   as such).
//
//   node bench/source_maps.js [--old=<git revision>] [--cases=a,b] [--rounds=5]

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const arg = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  return found ? found.slice(name.length + 3) : fallback;
};
const OLD_REF = arg('old', '8201efb');
const ROUNDS = Number(arg('rounds', 5));
const TIME_LIMIT_MS = 60000;
const MiB = 1048576;
const CONVERT = path.join(root, 'test', 'js', 'fixtures', 'sourcemap', 'convert.js');

// The VLQ of a small integer, and a map that sends line 1, column 1 of its
// script to a.ts:10:1.
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function vlq(value) {
  let raw = value < 0 ? (-value << 1) | 1 : value << 1;
  let out = '';
  do {
    let digit = raw & 31;
    raw >>>= 5;
    if (raw > 0) digit |= 32;
    out += B64[digit];
  } while (raw > 0);
  return out;
}
const GOOD = { version: 3, sources: ['a.ts'], names: ['original'], mappings: [0, 0, 9, 0, 0].map(vlq).join('') };

function bigFile(file, head, fill, bytes, tail) {
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, head);
  const piece = Buffer.alloc(fill.length * Math.floor(MiB / fill.length), fill);
  for (let left = bytes - head.length - tail.length; left >= fill.length; left -= piece.length) {
    fs.writeSync(fd, piece, 0, Math.min(piece.length, left - (left % fill.length)));
  }
  fs.writeSync(fd, tail);
  fs.closeSync(fd);
}

let scripts = 0;
function script(dir, { map, inline, code = 'function f() {}\n', comment = true } = {}) {
  const file = path.join(dir, `s${scripts++}.js`);
  if (inline !== undefined) {
    fs.writeFileSync(file, `${code}//# sourceMappingURL=data:application/json;base64,${inline.toString('base64')}\n`);
  } else {
    fs.writeFileSync(file, comment ? `${code}//# sourceMappingURL=${path.basename(file)}.map\n` : code);
    if (map !== undefined) fs.writeFileSync(`${file}.map`, JSON.stringify(map));
  }
  return file;
}

const CASES = {
  '200 scripts of 100 KB with maps, 200 without': (dir) => {
    const code = `function f() {}\n${'//'.padEnd(99, 'x')}\n`.repeat(1000);
    return Array.from({ length: 400 }, (_, i) => (i % 2 === 0 ? script(dir, { map: GOOD, code }) : script(dir, { code, comment: false })));
  },
  '250 MiB map file (sources inside)': (dir) => {
    const file = script(dir);
    bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":["original"],"mappings":"${GOOD.mappings}","sourcesContent":["`, 'x', 250 * MiB, '"]}');
    return [file];
  },
  '50 MiB inline map (sources inside)': (dir) => [script(dir, { inline: Buffer.from(JSON.stringify({ ...GOOD, sourcesContent: ['y'.repeat(37 * MiB)] })) })],
  'map of 500 K segments (2.5 MiB)': (dir) => {
    const file = script(dir);
    bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":["original"],"mappings":"${GOOD.mappings}`, `;CAAC${',CAAC'.repeat(9)}`, 2.5 * MiB, '"}');
    return [file];
  },
  'map of 1.5 M segments (7.5 MiB)': (dir) => {
    const file = script(dir);
    bigFile(`${file}.map`, `{"version":3,"sources":["a.ts"],"names":["original"],"mappings":"${GOOD.mappings}`, `;CAAC${',CAAC'.repeat(9)}`, 7.5 * MiB, '"}');
    return [file];
  },
  '115 MiB of ";"': (dir) => {
    const file = script(dir);
    bigFile(`${file}.map`, '{"version":3,"sources":["a.ts"],"names":[],"mappings":"', ';', 115 * MiB, '"}');
    return [file];
  },
  'index map of 135 B, a section at line 3e8': (dir) => [script(dir, {
    map: { version: 3, sections: [{ offset: { line: 3e8, column: 0 }, map: GOOD }] },
  })],
};

// lib/pprof/ of the old revision, where its requires find this tree's
// node_modules.
function oldLib() {
  const dest = path.join(root, 'build-bench', `pprof-${OLD_REF}`, 'lib', 'pprof');
  fs.mkdirSync(dest, { recursive: true });
  const files = execFileSync('git', ['ls-tree', '--name-only', `${OLD_REF}:lib/pprof`], { cwd: root, encoding: 'utf8' }).split('\n').filter(Boolean);
  for (const name of files) {
    fs.writeFileSync(path.join(dest, name), execFileSync('git', ['show', `${OLD_REF}:lib/pprof/${name}`], { cwd: root }));
  }
  return dest;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? undefined : s[Math.floor(s.length / 2)];
}

function main() {
  const only = arg('cases', undefined);
  const names = Object.keys(CASES).filter((n) => only === undefined || only.split(',').some((o) => n.includes(o)));
  const libs = { before: oldLib(), after: path.join(root, 'lib', 'pprof') };
  const fmt = (x, digits = 1) => (typeof x === 'number' ? x.toFixed(digits) : x);
  console.log(`before: lib/pprof/ of ${OLD_REF}; after: this tree. Node ${process.version}, ${os.cpus().length} cores. `
    + `${ROUNDS} conversions per child; ms of the first and the median of the others`);
  const rows = [];
  for (const name of names) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-bench-maps-'));
    try {
      const frames = CASES[name](dir).map((file) => [file, 'f', 1, 1]);
      const runs = [...Object.entries(libs)];
      if (name.startsWith('200 scripts')) runs.unshift(['sourceMaps off', libs.after]);
      for (const [version, lib] of runs) {
        const input = { frames, rounds: ROUNDS, sourceMaps: version !== 'sourceMaps off' };
        const child = spawnSync(process.execPath, [CONVERT, JSON.stringify(input)], {
          encoding: 'utf8', timeout: TIME_LIMIT_MS, maxBuffer: 64 * MiB, env: { ...process.env, SPANPROF_PPROF_LIB: lib },
        });
        let out;
        try {
          out = JSON.parse(child.stdout);
        } catch {
          const why = child.error && child.error.code === 'ETIMEDOUT' ? `stopped after ${TIME_LIMIT_MS / 1000} s`
            : /heap out of memory/.test(child.stderr) ? 'out of heap (aborted)' : `failed: ${child.stderr.trim().split('\n').pop()}`;
          rows.push({ case: name, version, first: why });
          continue;
        }
        const mapped = out.rounds.at(-1).filter((f) => path.basename(f[0]) === 'a.ts').length;
        rows.push({
          case: name,
          version,
          'first ms': fmt(out.ms[0]),
          'next ms': fmt(median(out.ms.slice(1))),
          'files opened, first': out.opens[0],
          'next (each)': median(out.opens.slice(1)),
          'peak RSS MiB': fmt(out.maxRssMiB, 0),
          'frames mapped': `${mapped} of ${frames.length}`,
          warnings: out.warnings.length,
        });
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  console.table(rows);
}

main();

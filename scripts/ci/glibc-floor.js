'use strict';

// What a built add-on needs from the system, read from its ELF dynamic
// section and symbol-version needs with readelf (for any ELF machine), held
// against the oldest systems the prebuilds serve: glibc 2.17, and the
// libstdc++ and libgcc_s of GCC 4.8, which the glibc 2.17 systems (RHEL and
// CentOS 7) have.  The add-on links libstdc++ dynamically, as Node.js does,
// so that the process has one copy of it.
//   node scripts/ci/glibc-floor.js FILE...     (exits 1 when a file needs more)

const { spawnSync } = require('node:child_process');

// The newest version each versioned namespace may be needed at.
const FLOOR = { GLIBC: '2.17', GLIBCXX: '3.4.19', CXXABI: '1.3.7', GCC: '4.8.0' };
const LIBRARIES = /^(libc|libm|libdl|libpthread|librt)\.so\.\d+$|^libstdc\+\+\.so\.6$|^libgcc_s\.so\.1$|^ld-linux[-\w.]*\.so\.\d+$/;

function newer(version, than) {
  const a = version.split('.').map(Number);
  const b = than.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); ++i) {
    const d = (a[i] || 0) - (b[i] || 0);
    if (d !== 0) return d > 0;
  }
  return false;
}

function readelf(args) {
  const res = spawnSync('readelf', [...args, '-W'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  if (res.error) throw new Error(`readelf: ${res.error.message} (Debian: apt-get install binutils)`);
  if (res.status !== 0) throw new Error(`readelf ${args.join(' ')}: ${res.stderr.trim()}`);
  return res.stdout;
}

// { problems: [text...], newest: { GLIBC: '2.17', ... } } for `file`.
function checkFloor(file) {
  const problems = [];
  for (const [, lib] of readelf(['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)) {
    if (!LIBRARIES.test(lib)) problems.push(`needs ${lib}`);
  }
  const versions = readelf(['-V', file]);
  const at = versions.indexOf(".gnu.version_r'");
  const newest = {};
  if (at >= 0) {
    for (const [, name] of versions.slice(at).matchAll(/Name: (\S+)/g)) {
      const m = /^([A-Z]+)_([0-9.]+)$/.exec(name);
      const floor = m && FLOOR[m[1]];
      if (!floor) {
        problems.push(`needs symbol version ${name}, which no library of the floor has`);
      } else {
        if (newer(m[2], floor)) problems.push(`needs ${name}, newer than ${m[1]}_${floor}`);
        if (!newest[m[1]] || newer(m[2], newest[m[1]])) newest[m[1]] = m[2];
      }
    }
  }
  return { problems, newest };
}

function describe(newest) {
  return Object.keys(newest).sort().map((ns) => `${ns}_${newest[ns]}`).join(' ') || 'no versioned symbols';
}

module.exports = { FLOOR, checkFloor, describe };

if (require.main === module) {
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const { problems, newest } = checkFloor(file);
    if (problems.length) {
      failed = true;
      console.error(`${file}:\n  ${problems.join('\n  ')}`);
    } else {
      console.log(`${file}: needs ${describe(newest)}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

'use strict';

// The glibc 2.17 floor of the prebuilds (scripts/ci/glibc-floor.js): the add-on
// as built here stays within it, and each way a change could break it is
// caught, shown by small shared objects built for the purpose.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runSync } = require('./support');
const { checkFloor } = require('../../scripts/ci/glibc-floor');

const root = path.resolve(__dirname, '..', '..');
const linux = process.platform === 'linux';

// The sanitizer build (SPANPROF_SANITIZED) needs its runtimes; it is never a
// prebuild.
const sanitized = Boolean(process.env.SPANPROF_SANITIZED);

test('the add-on as built needs nothing past glibc 2.17 and GCC 4.8 libstdc++', { skip: !linux || sanitized }, () => {
  const { problems, newest } = checkFloor(path.join(root, 'build', 'Release', 'metrics.node'));
  assert.deepEqual(problems, []);
  assert.ok(newest.GLIBC, 'reads the GLIBC versions');
});

// [what, compiler, flags, source, the problem reported]
const FAULTS = [
  ['std::shared_ptr reference counts (glibc 2.32)', 'c++', [],
    '#include <memory>\nstd::shared_ptr<int> make() { return std::make_shared<int>(1); }\n' +
    'long count(const std::shared_ptr<int>& p) { std::shared_ptr<int> q = p; return q.use_count(); }\n',
    /needs GLIBC_2\.32, newer than GLIBC_2\.17/],
  ['sized operator delete (libstdc++ 5)', 'c++', ['-fsized-deallocation'],
    'void drop(int* p) { ::operator delete(p, sizeof *p); }\n',
    /needs CXXABI_1\.3\.9, newer than CXXABI_1\.3\.7/],
  ['the C++11 std::string (libstdc++ 5)', 'c++', [],
    '#include <string>\nstd::string text(const char* s) { std::string t(s); t += s; return t; }\n',
    /needs GLIBCXX_3\.4\.2\d, newer than GLIBCXX_3\.4\.19/],
  ['a library other than the C and C++ runtimes', 'cc', ['-Wl,--no-as-needed', '-lcrypt'],
    'int f(void) { return 0; }\n',
    /needs libcrypt\.so\.1/],
];

test('the floor check reports what each change would need', { skip: !linux }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-floor-'));
  try {
    for (const [what, compiler, flags, source, problem] of FAULTS) {
      const src = path.join(dir, compiler === 'cc' ? 'x.c' : 'x.cc');
      const out = path.join(dir, 'x.so');
      fs.writeFileSync(src, source);
      const built = runSync(compiler, ['-shared', '-fPIC', '-O2', src, '-o', out, ...flags]);
      assert.equal(built.status, 0, `${what}: ${built.error || built.stderr}`);
      const { problems } = checkFloor(out);
      assert.ok(problems.some((p) => problem.test(p)), `${what}: ${JSON.stringify(problems)}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

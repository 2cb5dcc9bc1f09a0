'use strict';

// Range checks of the values the conversions write into pprof's int64
// fields: times in nanoseconds, sample values, line and column numbers.

const INT64_MAX = 2n ** 63n - 1n;
const INT64_MIN = -(2n ** 63n);

// Line and column numbers as pprof's int64 fields take them; anything that is
// not a positive integer reads as 0 (unknown).
const position = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);

// A decimal string of nanoseconds within pprof's int64 fields.
function nanos(decimal, what) {
  if (typeof decimal === 'string' && /^-?[0-9]{1,20}$/.test(decimal)) {
    const value = BigInt(decimal);
    if (value >= INT64_MIN && value <= INT64_MAX) return value;
  }
  throw new TypeError(`${what} must be a decimal string of nanoseconds within 64 bits`);
}

// count * each as a pprof value: a number while exact, else a bigint.
function times(count, each) {
  const value = count * each;
  if (Number.isSafeInteger(value)) return value;
  const big = BigInt(count) * BigInt(each);
  if (big > INT64_MAX) throw new TypeError('a sample value exceeds 64 bits');
  return big;
}

// a + b of two pprof values (numbers or bigints): a number while exact, else
// a bigint; past 64 bits a TypeError, as for `times`.
function plus(a, b) {
  if (typeof a === 'number' && typeof b === 'number') {
    const value = a + b;
    if (Number.isSafeInteger(value)) return value;
  }
  const big = BigInt(a) + BigInt(b);
  if (big > INT64_MAX) throw new TypeError('a sample value exceeds 64 bits');
  return big;
}

module.exports = { INT64_MAX, INT64_MIN, position, nanos, times, plus };

// Reading the pprof profiles the demo writes, for its report and its flame
// graph: so both name the frames the files name (the TypeScript sources,
// through the source maps) and count CPU as the files do.

import * as path from 'node:path';
import type { Profile } from 'spanprof/pprof';

export interface Frame {
  name: string;
  /** file:line of the function, '' when unknown */
  where: string;
}

export interface ProfileSample {
  /** innermost frame first */
  stack: Frame[];
  /** values by sample type, e.g. samples, wall, cpu, new_inuse_space */
  values: Record<string, number>;
  labels: Record<string, string>;
}

export function samplesOf(profile: Profile): ProfileSample[] {
  const strings = profile.stringTable.strings;
  const functions = new Map<number, Frame>();
  for (const fn of profile.function) {
    const file = strings[Number(fn.filename)] ?? '';
    const line = Number(fn.startLine);
    const where = file === '' || file === 'unknown' ? '' : `${path.basename(file)}:${line}`;
    // the function's own name: the name the file shows adds the place, as `where` does here
    functions.set(Number(fn.id), { name: strings[Number(fn.systemName)] ?? '', where });
  }
  const locations = new Map<number, Frame>();
  for (const loc of profile.location) {
    const first = loc.line[0];
    const fn = first === undefined ? undefined : functions.get(Number(first.functionId));
    if (fn === undefined) continue;
    // the location's own line, where the function's start line was
    const line = first === undefined ? 0 : Number(first.line);
    const where = fn.where === '' ? '' : fn.where.replace(/:\d+$/, `:${line}`);
    locations.set(Number(loc.id), { name: fn.name, where });
  }
  const types = profile.sampleType.map((t) => strings[Number(t.type)] ?? '');
  return profile.sample.map((s) => {
    const values: Record<string, number> = {};
    types.forEach((type, i) => { values[type] = Number(s.value[i] ?? 0); });
    const labels: Record<string, string> = {};
    for (const l of s.label) labels[strings[Number(l.key)] ?? ''] = strings[Number(l.str)] ?? '';
    const stack = s.locationId.map((id) => locations.get(Number(id)) ?? { name: '(unknown)', where: '' });
    return { stack, values, labels };
  });
}

/** The host's frame for samples taken while the event loop waited. */
export const isIdle = (sample: ProfileSample): boolean =>
  sample.stack.length === 1 && sample.stack[0]!.name === '(idle)';

/** Samples of CPU: all but the host's (idle) samples, `samples` of each. */
export const cpuSamples = (sample: ProfileSample): number => (isIdle(sample) ? 0 : sample.values['samples'] ?? 0);

export const frameLabel = (frame: Frame): string => (frame.where === '' ? frame.name : `${frame.name} (${frame.where})`);

/** Sums `value` by `key`, largest first, at most `n` rows. */
export function sumBy<T>(items: T[], key: (item: T) => string | undefined, value: (item: T) => number, n = Infinity): [string, number][] {
  const sums = new Map<string, number>();
  for (const item of items) {
    const v = value(item);
    if (v === 0) continue;
    const k = key(item);
    if (k === undefined) continue;
    sums.set(k, (sums.get(k) ?? 0) + v);
  }
  return [...sums].sort((a, b) => b[1] - a[1]).slice(0, n);
}

const percent = (part: number, all: number): string => (all === 0 ? '0.0' : ((part / all) * 100).toFixed(1));

/** Report rows: value, share of `total`, name. */
export function table(rows: [string, number][], total: number, format: (value: number) => string): string[] {
  if (rows.length === 0) return ['    (none)'];
  return rows.map(([name, value]) => `    ${format(value).padStart(12)}  ${percent(value, total).padStart(5)}%  ${name}`);
}

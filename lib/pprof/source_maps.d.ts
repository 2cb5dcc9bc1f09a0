// Internal to spanprof/pprof: original positions of compiled frames from
// the source maps their scripts name.

/** An original position: `file` an absolute path for file: sources, else the source's URL; `line` and `column` 1-based. */
export interface OriginalPosition {
  file: string;
  line: number;
  column: number;
  /** The function's original name, where the map records one at that position. */
  name: string | undefined;
}

/**
 * A resolver for the frames of one script (a path or a file:// URL), or
 * undefined when the script has no usable map. `column` 0 means unknown
 * (heap frames). Never throws.
 */
export function resolverFor(script: string): ((line: number, column: number) => OriginalPosition | undefined) | undefined;

/** Forgets every cached map. */
export function clearSourceMapCache(): void;

/** Scripts whose maps the cache keeps at most. */
export const MAX_SCRIPTS: number;
/** Characters of map text the cache keeps at most. */
export const MAX_MAP_BYTES: number;

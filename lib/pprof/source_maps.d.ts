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

/** What the cache holds: decoded maps, their price in bytes, and scripts remembered without a map. */
export function sourceMapCacheStats(): { maps: number; bytes: number; remembered: number };

/** Scripts whose decoded maps the cache keeps at most. */
export const MAX_SCRIPTS: number;
/** Bytes of decoded maps (as priced before decoding) that one map may take and the cache keeps at most. */
export const MAX_MAP_BYTES: number;
/** A script or map file larger than this is not read. */
export const MAX_FILE_BYTES: number;
/** Heap bytes priced per generated line, per line with segments (on top), and per segment. */
export const DECODED_LINE_BYTES: number;
export const DECODED_FILLED_LINE_BYTES: number;
export const DECODED_SEGMENT_BYTES: number;

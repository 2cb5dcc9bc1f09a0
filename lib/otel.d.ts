// spanprof/otel: CPU samples follow the active span of OpenTelemetry's
// context.

/**
 * The public part of the `@opentelemetry/api` module the tracking reads; it
 * also follows the registered context manager through the module's internal
 * accessor, so pass the real module (anything else throws a `TypeError`). The
 * module itself fits it; it is typed here by shape so that these types need
 * no OpenTelemetry package installed.
 */
export interface OpenTelemetryApi {
  context: {
    /** The active context: an object standing for the async context. */
    active(): object;
  };
  trace: {
    /** The active span of a context, or `undefined` when it has none. */
    getSpan(context: any): { spanContext(): { traceId: string; spanId: string } } | undefined;
    /** Whether a span context has a valid (non-zero) trace and span id. */
    isSpanContextValid(spanContext: any): boolean;
  };
}

export interface TrackOpenTelemetryOptions {
  /** The OpenTelemetry API to follow; default: the application's own `@opentelemetry/api`. */
  api?: OpenTelemetryApi;
}

/**
 * Makes spanprof follow OpenTelemetry's active span: whenever JavaScript
 * starts running in a context whose active span differs from the one entered
 * last, that span is entered with its trace and span ids (and the one before
 * exited); a span without valid ids enters nothing. A span stays entered
 * between callbacks: collections leave the ids off the samples of the waiting
 * loop. After a collect, stop or start of a profiler, the span is entered
 * again at its next resumption. Tracks the calling thread (each Worker tracks
 * its own, once).
 * @throws TypeError when `options.api` is not the API module; Error when no
 *   context manager is registered or this thread already tracks (until the
 *   returned function is called).
 * @returns a function that stops the tracking and exits what it entered;
 *   after it, nothing is announced, even through a wrapper another library
 *   put over the context manager's `with` later.
 */
export function trackOpenTelemetry(options?: TrackOpenTelemetryOptions): () => void;

export { SpanLabelProcessor } from './span_labels/index';
export type { SpanLabelProcessorOptions, LabelledSpan } from './span_labels/index';

// spanprof/otel: CPU samples follow the active span of OpenTelemetry's
// context.

/**
 * The part of the `@opentelemetry/api` module the tracking reads. The
 * module itself fits it; it is typed here by shape so that these types need
 * no OpenTelemetry package installed.
 */
export interface OpenTelemetryApi {
  context: {
    /** The active context: an object standing for the async context. */
    active(): object;
  };
  trace: {
    /** The span context of a context's active span, or `undefined` when it has none. */
    getSpanContext(context: any): { traceId: string; spanId: string } | undefined;
  };
}

export interface TrackOpenTelemetryOptions {
  /** The OpenTelemetry API to follow; default: the application's own `@opentelemetry/api`. */
  api?: OpenTelemetryApi;
}

/**
 * Makes spanprof follow OpenTelemetry's active span: whenever JavaScript runs
 * in a context whose active span differs from the one announced last, the
 * previous activation is exited and the new one entered with the span's trace
 * and span ids.
 * @returns a function that stops the tracking and exits what it entered.
 */
export function trackOpenTelemetry(options?: TrackOpenTelemetryOptions): () => void;

// SpanLabelProcessor (exported by spanprof/otel): an OpenTelemetry span
// processor whose record of each span's name and local root labels the traced
// samples of a CPU profile in `cpuProfileToPprof(profile, { spanLabels })`.

export interface SpanLabelProcessorOptions {
  /**
   * Attributes of the local root span (such as `'http.route'`) that label
   * each traced sample, each under its own key (the attribute's name). String
   * values as they are, numbers and booleans in their usual form, arrays
   * joined with commas; an attribute the root span does not have gives no
   * label. Default: none.
   * @throws TypeError unless an array of non-empty strings.
   */
  attributes?: readonly string[];
  /**
   * How many spans' records are kept at most, running and ended together: an
   * integer from 2 to 67,108,864; default 100,000 (about 7 MiB when full,
   * 75 bytes a span in JavaScript heap and typed arrays, besides the span
   * names and attribute values it keeps alive). The oldest go first,
   * passing over a few that still run.
   */
  maxSpans?: number;
  /**
   * How long the record of an ended span a conversion has not used is kept,
   * in milliseconds: at least this long (unless `maxSpans` pushes it out
   * first) and at most twice as long. A positive, finite number; default
   * 120,000 (2 minutes).
   */
  windowMilliseconds?: number;
}

/**
 * The parts of an OpenTelemetry SDK span the processor reads. The SDK's
 * spans (`@opentelemetry/sdk-trace-base` 1.x and 2.x) fit it; it is typed by
 * shape so that these types need no OpenTelemetry package installed.
 */
export interface LabelledSpan {
  readonly name: string;
  spanContext(): { traceId: string; spanId: string; isRemote?: boolean };
  readonly attributes?: Readonly<Record<string, unknown>>;
  /** The parent's span context (SDK 2.x). */
  readonly parentSpanContext?: { spanId: string; isRemote?: boolean } | undefined;
  /** The parent's span id (SDK 1.x). */
  readonly parentSpanId?: string | undefined;
}

/**
 * An OpenTelemetry `SpanProcessor` to add to the tracer provider
 * (`new NodeSDK({ spanProcessors: [...] })`,
 * `new BasicTracerProvider({ spanProcessors: [...] })`), and the
 * `spanLabels` source of `cpuProfileToPprof`: each traced sample gets
 * `span_name` (its span's name), `trace_endpoint` (the name of its local root
 * span: the span of the trace whose parent is in another process or absent,
 * such as the HTTP server span `GET /users/:id`) and the chosen attributes of
 * that local root span. A span still running when the profile is converted
 * gets its name and attributes as they are then. A sample whose span the
 * processor never saw (started before it was added, or not recorded by the
 * sampler) or no longer keeps gets the id labels only; one whose local
 * parent it never saw or no longer keeps gets `span_name` but no
 * `trace_endpoint` and no attributes.
 *
 * What is kept: a record per span, from its start; once the span has ended,
 * until a conversion has used it, until it is older than
 * `windowMilliseconds`, or until `maxSpans` newer spans push it out.
 */
export class SpanLabelProcessor {
  /** @throws TypeError when an option has the wrong type or range. */
  constructor(options?: SpanLabelProcessorOptions);
  /** Called by the SDK when a span starts; never throws. */
  onStart(span: LabelledSpan, parentContext?: unknown): void;
  /** Called by the SDK when a span ends; never throws. */
  onEnd(span: LabelledSpan): void;
  /** Resolves at once: the processor exports nothing. */
  forceFlush(): Promise<void>;
  /** Forgets every record and ignores the spans that start and end after it. */
  shutdown(): Promise<void>;
  /**
   * The labels of the span with these ids (lower-case hex, as the profile's
   * `trace_id` and `span_id` labels): `span_name`, `trace_endpoint` and the
   * chosen attributes of the local root span, each present when known and
   * not empty; `undefined` for a span the processor does not keep.
   */
  labelsFor(traceId: string, spanId: string): Readonly<Record<string, string>> | undefined;
  /**
   * Called by `cpuProfileToPprof` when it has finished reading: the records
   * of ended spans that `labelsFor` returned since the last call are
   * forgotten, and those older than the window go.
   */
  conversionDone(): void;
  /** How many spans' records are kept now, running and ended. */
  readonly size: number;
}

// SpanLabelProcessor (exported by spanprof/otel): an OpenTelemetry span
// processor whose record of each span's name and local root labels the traced
// samples of a CPU profile in `cpuProfileToPprof(profile, { spanLabels })`.

export interface SpanLabelProcessorOptions {
  /**
   * Attributes of the local root span (such as `'http.route'`) that label
   * each traced sample, each under its own key (the attribute's name). String
   * values as they are, numbers and booleans in their usual form, arrays of
   * those joined with commas, each cut at 256 UTF-16 code units; an attribute
   * the root span does not have, or whose value can't be read, gives no
   * label. Default: none.
   * @throws TypeError unless an array of non-empty strings.
   */
  attributes?: readonly string[];
  /**
   * How many spans' records are kept at most, running and ended together: an
   * integer from 2 to 67,108,864; default 100,000 (about 7 MiB when full,
   * 75 bytes a span, running or ended, in JavaScript heap and typed arrays,
   * besides the names and attribute values it keeps alive, each at most 256
   * UTF-16 code units). Running spans hold at most a quarter of them: past
   * that, the running span that started first goes. When all are taken, the
   * ended span that ended first goes.
   */
  maxSpans?: number;
  /**
   * How long the record of an ended span a conversion has not used is kept,
   * in milliseconds, on the processor's own monotonic clock (the span's end
   * time plays no part): at least this long (unless `maxSpans` pushes it out
   * first), and freed at a span end or conversion soon after that (the clock
   * is read at every conversion, and while spans end about once a
   * millisecond). A positive, finite number; default 120,000 (2 minutes).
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
 * gets its name and attributes as they were at its start; an ended one as
 * they were at its end. A sample whose span the processor never saw (still
 * running and started before the processor was added, or not recorded by the
 * sampler) or no longer keeps gets the id labels only; one whose local parent
 * it never saw or no longer keeps gets `span_name` but no `trace_endpoint`
 * and no attributes.
 *
 * What is kept: a record per span (never the span object), from its start,
 * or from its end when it was not kept then; once the span has ended, until
 * a conversion has used it, until it ended more than `windowMilliseconds`
 * ago, or until `maxSpans` pushes it out.
 *
 * One processor may be in several tracer providers: each one's spans are
 * labelled, and shutting one provider down leaves the others' as they are.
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
  /**
   * Resolves at once and changes nothing: every provider the processor is in
   * calls it at its own shutdown, and the others go on. What it keeps goes
   * with the processor.
   */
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

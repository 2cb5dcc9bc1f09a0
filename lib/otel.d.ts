/**
 * Makes spanprof follow the active span of OpenTelemetry's context: whenever
 * JavaScript starts running in a context whose span differs from the one
 * announced last, the previous activation is exited and the new span's entered
 * (`profiling.exitContext` / `profiling.enterContext`), with the span
 * context's trace and span ids. Contexts without a valid span enter nothing.
 *
 * Call it after the context manager is registered (for example through the
 * SDK's `provider.register()`).
 *
 * @param options.api the `@opentelemetry/api` module to follow; by default the
 *   application's own (a peer dependency). Throws when neither is there.
 * @returns a function that stops following and exits what was entered.
 */
export declare function trackOpenTelemetry(options?: { api?: unknown }): () => void;

{
  "targets": [
    {
      "target_name": "metrics",
      # The Windows lazy-import hook is our own (src/native_ext/win_delay_load_hook.cc).
      "win_delay_load_hook": "false",
      "sources": [
        "src/native_ext/module.cc",
        "src/native_ext/clock/monotonic.cc",
        "src/native_ext/clock/tick_clock_core.cc",
        "src/native_ext/clock/wall_clock_core.cc",
        "src/native_ext/context/activation_core.cc",
        "src/native_ext/context/activation_match_core.cc",
        "src/native_ext/context/context.cc",
        "src/native_ext/context/context_core.cc",
        "src/native_ext/context/identifiers_core.cc",
        "src/native_ext/cpu/attribution_core.cc",
        "src/native_ext/cpu/collect.cc",
        "src/native_ext/cpu/filters.cc",
        "src/native_ext/cpu/profiler.cc",
        "src/native_ext/cpu/registry_core.cc",
        "src/native_ext/cpu/sample_select_core.cc",
        "src/native_ext/heap/heap_profiler.cc",
        "src/native_ext/heap/heap_state_core.cc",
        "src/native_ext/metrics/metrics.cc",
        "src/native_ext/thread_state/environment.cc",
        "src/native_ext/thread_state/thread_state_core.cc",
        "src/native_ext/util/arena.cc",
        "src/native_ext/util/mem.cc",
        "src/native_ext/util/mem_trim.cc",
        "src/native_ext/util/xxh3.cc"
      ],
      "include_dirs": [
        "src/native_ext",
        "<!(node -p \"require('node:path').dirname(require.resolve('nan/package.json'))\")"
      ],
      # Hidden symbols: calls between the add-on's own functions stay inside
      # it (no PLT stub, no interposition), and only the registration is
      # seen from outside.
      "cflags": ["-Wall", "-Wextra", "-fvisibility=hidden"],
      # No sized operator delete: it comes from libstdc++ 5 (CXXABI_1.3.9),
      # newer than the libstdc++ of the glibc 2.17 systems (GCC 4.8's).
      "cflags_cc": ["-Wall", "-Wextra", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                    "-fno-sized-deallocation"],
      "configurations": {
        "Release": {
          "cflags!": ["-O3"],
          "cflags": ["-O2"]
        }
      },
      "xcode_settings": {
        "GCC_OPTIMIZATION_LEVEL": "2",
        "GCC_SYMBOLS_PRIVATE_EXTERN": "YES",
        "WARNING_CFLAGS": ["-Wall", "-Wextra"]
      },
      "conditions": [
        # Never unloaded: a Worker that loaded the add-on first closes it when
        # it ends, while the other threads' state and the deleters of the
        # Buffers it handed out still need its code.
        ["OS=='linux'", {
          "ldflags": ["-Wl,-z,nodelete"]
        }],
        ["OS=='win'", {
          "sources": ["src/native_ext/win_delay_load_hook.cc"],
          "msvs_settings": {
            "VCLinkerTool": {
              "DelayLoadDLLs": ["node.exe"],
              "AdditionalOptions": ["/ignore:4199"]
            }
          }
        }]
      ]
    }
  ]
}

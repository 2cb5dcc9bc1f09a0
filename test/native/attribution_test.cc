// The two attribution rules of a collection (cpu/attribution_core.h) on
// scripted sample sequences: activations entered and exited through the
// context calls, samples of JavaScript, idle, program and GC, collections
// between them; the whole path a collection takes (open activations filed
// at the cut, matching, the rules) against a plain reference that works from
// the script alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/activation_match_core.h"
#include "context/context_core.h"
#include "cpu/attribution_core.h"
#include "support.h"

namespace spanprof {
namespace {

using test::FakeClock;
using test::gRegistry;
using test::idsFor;

TEST(SampleKind, OnlyTheRootsChildrenWithoutAScriptAreTheHosts) {
  struct Case {
    const char* function;
    const char* script;
    bool childOfRoot;
    SampleKind kind;
  };
  const Case cases[] = {
      {"(idle)", "", true, kSampleIdle},
      {"(program)", "", true, kSampleHost},
      {"(garbage collector)", "", true, kSampleHost},
      {"(root)", "", false, kSampleJavaScript},
      {"main", "file:///app.js", true, kSampleJavaScript},
      {"(idle)", "file:///app.js", true, kSampleJavaScript},  // a function of that name
      {"(program)", "", false, kSampleJavaScript},            // deeper in the tree
      {"(program)", nullptr, true, kSampleHost},
      {nullptr, "", true, kSampleJavaScript},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sampleKindOf(c.function, c.script, c.childOfRoot), c.kind) << c.function << " " << c.script;
  }
}

// A script: space-separated tokens; a sample comes 1 ms after the token
// before it, any other token 0.25 ms after.
//   +X / -X  enter / exit span X (A, B, ...) on a context of its own
//   j i p g  a sample of JavaScript, (idle), (program), (garbage collector)
//   |        a collection (the next profile continues the recording)
//   S        a stop and a new start
//   w        10 ms without a sample (a wait the host did not sample)
// Sampling at 1 ms: a gap of more than 2 ms breaks the chain.
// The result: per sample, the span whose ids it carries or '-'.
constexpr int64_t kMs = 1000000;

int64_t stepOf(const std::string& t) {
  if (t == "w") return 10 * kMs;
  const bool sample = t == "j" || t == "i" || t == "p" || t == "g";
  return sample ? kMs : kMs / 4;
}

std::vector<std::string> tokens(const char* script) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* c = script;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*c == '\0') break;
    } else {
      cur += *c;
    }
  }
  return out;
}

uint8_t kindOfToken(char c) {
  return c == 'i' ? kSampleIdle : (c == 'p' || c == 'g') ? kSampleHost : kSampleJavaScript;
}

// The reference: which spans are open (entered in this profile, not exited),
// the latest entered covering, and the rules read off the script's samples.
struct RefSample {
  uint8_t kind;
  char span;
  int64_t t;
};

std::string reference(const char* script) {
  std::string out;
  std::vector<char> open;            // in enter order
  std::vector<RefSample> recording;  // the samples since the start
  int64_t now = kMs;
  for (const std::string& t : tokens(script)) {
    now += stepOf(t);
    if (t == "w") continue;
    if (t[0] == '+') {
      open.push_back(t[1]);
    } else if (t[0] == '-') {
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] == t[1]) {
          open.erase(open.begin() + static_cast<long>(k));
          break;
        }
      }
    } else if (t == "|" || t == "S") {
      open.clear();  // dropped by the reset; their exits do nothing
      if (t == "S") recording.clear();
    } else {
      const uint8_t kind = kindOfToken(t[0]);
      char span = open.empty() ? '-' : open.back();
      recording.push_back({kind, span, now});
      if (kind == kSampleIdle) span = '-';
      if (kind == kSampleHost && span != '-') {
        // back past the host samples to the one before, none more than 2 ms
        // after the one before it
        size_t k = recording.size() - 1;
        bool unbroken = k > 0 && recording[k].t - recording[k - 1].t <= 2 * kMs;
        while (unbroken && k > 0 && recording[k - 1].kind == kSampleHost) {
          --k;
          unbroken = k > 0 && recording[k].t - recording[k - 1].t <= 2 * kMs;
        }
        const bool ranUnderIt = unbroken && recording[k - 1].kind == kSampleJavaScript && recording[k - 1].span == span;
        if (!ranUnderIt) span = '-';
      }
      out += span;
    }
  }
  return out;
}

class Attribution : public test::RegistryTest {
 protected:
  std::string run(const char* script) {
    Profiler* p = runningProfiler("rules", 0);
    std::string out;
    std::vector<int64_t> times;
    std::vector<uint8_t> kinds;
    FakeClock::now = kMs;
    auto collectNow = [&]() {
      std::vector<uint32_t> pairs(times.size());
      profilerFileOpenActivations(p, FakeClock::now);
      activationStoreMatchSamples(&p->store, times.data(), times.size(), pairs.data());
      attributionApply(&p->store, kinds.data(), times.data(), pairs.data(), pairs.size(), attributionGapNs(kMs),
                       &p->carry);
      for (uint32_t pair : pairs) out += spanOf(p, pair);
      times.clear();
      kinds.clear();
      profilerReset(p);
      p->monotonicStartNs = FakeClock::now;
    };
    for (const std::string& t : tokens(script)) {
      FakeClock::now += stepOf(t);
      if (t == "w") continue;
      if (t[0] == '+') {
        const test::Ids ids = idsFor(t[1] - 'A');
        registryRecordEnter(&gRegistry, static_cast<uint32_t>(t[1]), ids.trace, ids.span, FakeClock::read);
      } else if (t[0] == '-') {
        registryRecordExit(&gRegistry, static_cast<uint32_t>(t[1]), FakeClock::read);
      } else if (t == "|") {
        collectNow();
      } else if (t == "S") {
        collectNow();
        registrySetRunning(&gRegistry, p, false);
        registrySetRunning(&gRegistry, p, true);
      } else {
        times.push_back(FakeClock::now);
        kinds.push_back(kindOfToken(t[0]));
      }
    }
    collectNow();
    return out;
  }

  static char spanOf(const Profiler* p, uint32_t pair) {
    if (pair == kNoPair) return '-';
    const IdPair* ids = activationStorePairAt(&p->store, pair);
    for (int n = 0; n < 26; ++n) {
      if (std::memcmp(ids->spanId, idsFor(n).span, kSpanIdLength) == 0) return static_cast<char>('A' + n);
    }
    return '?';
  }
};

TEST_F(Attribution, SampleSequencesMatchThePlainReference) {
  struct Case {
    const char* name;
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"idle under an open span, then program", "+A j i p -A", "A--"},
      {"program and GC inside a span's JavaScript", "+A j p g j -A", "AAAA"},
      {"a run of host samples after JavaScript", "+A j p p g p -A", "AAAAA"},
      {"program before the span's first JavaScript", "+A p j -A", "-A"},
      {"program of span B after JavaScript of A", "+A j p -A +B p j -B", "AA-B"},
      {"program after JavaScript of no span", "j p +A p j -A", "---A"},
      {"waiting with nothing entered", "i p j", "---"},
      {"two spans interleaving", "+A j -A +B j p -B +A p j i g -A", "ABB-A--"},
      {"nested: program after the inner span's exit", "+A +B j -B p -A", "B-"},
      {"a span left entered across the wait", "+A j -A +B j i i p +A j -A", "AB---A"},
      {"JavaScript, idle, JavaScript of one span", "+A j i j p -A", "A-AA"},
      {"across a collect: program after the span's JavaScript", "+A j | +A p j -A", "AAA"},
      {"across a collect: idle before it", "+A j i | +A p -A", "A--"},
      {"across a collect: another span after it", "+A j -A | +B p -B", "A-"},
      {"across collects of host samples only", "+A j | +A p -A | +A g -A", "AAA"},
      {"across a collect of idle only", "+A j | +A i -A | +A p -A", "A--"},
      {"open at a collect: covered to the cut, dropped after it", "+A j j | j -A p", "AA--"},
      {"a stop and start forget what ran", "+A j S +A p j -A", "A-A"},
      {"many spans, each with its GC", "+A j g -A +B j g -B +C j g -C +A g -A", "AABBCC-"},
      {"a wait not sampled, then program", "+A j w p j p -A", "A-AA"},
      {"a wait not sampled inside a run of GC", "+A j g w g -A", "AA-"},
      {"a wait not sampled before a collect", "+A j w | +A p -A", "A-"},
      {"a short pause is no gap", "+A j j p p g -A", "AAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reference(c.script), c.expected) << "the reference itself";
    EXPECT_EQ(run(c.script), c.expected);
    registryRelease(&gRegistry);
  }
}

// Longer sequences from a fixed generator: every mix of the tokens above,
// checked against the reference only.
TEST_F(Attribution, GeneratedSequencesMatchThePlainReference) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint32_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state % n);
  };
  for (int round = 0; round < 300; ++round) {
    std::string script;
    bool entered[3] = {false, false, false};
    for (int k = 0; k < 60; ++k) {
      const uint32_t r = next(20);
      const uint32_t span = next(3);
      if (r < 3) {
        script += entered[span] ? std::string("-") : std::string("+");
        script += static_cast<char>('A' + span);
        entered[span] = !entered[span];
      } else if (r < 4) {
        script += next(4) == 0 ? "S" : "|";
        for (bool& e : entered) e = false;
      } else {
        script += "jjjjiippgw"[next(10)];
      }
      script += ' ';
    }
    SCOPED_TRACE(script);
    ASSERT_EQ(run(script.c_str()), reference(script.c_str()));
    registryRelease(&gRegistry);
  }
}

}  // namespace
}  // namespace spanprof

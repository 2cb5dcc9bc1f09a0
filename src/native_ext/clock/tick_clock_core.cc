#include "clock/tick_clock_core.h"

#include <cmath>

#include "util/wrap.h"

namespace spanprof {

namespace {
void dropRate(TickClock* c) {
  c->spanTicks = 0;
  c->nsPerTick32 = 0;
  c->cleanTicks = kFirstCleanTicks;
  c->rateStarted = false;
}

// Sets the rate from ns nanoseconds over `ticks` ticks (both > 0).
void setRate(TickClock* c, double ns, double ticks) {
  const double nsPerTick = ns / ticks;
  const double span = static_cast<double>(kAnchorSpanNs) / nsPerTick;
  const double clean = static_cast<double>(kCleanNs) / nsPerTick;
  // A rate outside what any counter has (beyond 1 tick per ps or below one
  // per ms) says the readings can't be trusted.
  if (!(nsPerTick >= 1e-3 && nsPerTick <= 1e6)) {
    dropRate(c);
    return;
  }
  c->nsPerTick32 = static_cast<uint64_t>(std::ldexp(nsPerTick, 32));
  c->spanTicks = span < 1.0 ? 1 : static_cast<uint64_t>(span);
  c->cleanTicks = clean < 1.0 ? 1 : static_cast<uint64_t>(clean);
}

int64_t handOut(TickClock* c, int64_t t) {
  if (t < c->latest) t = c->latest;
  c->latest = t;
  return t;
}
}  // namespace

void tickClockInit(TickClock* c, bool ticksUsable) {
  c->anchorTicks = 0;
  c->anchorNs = 0;
  c->rateTicks = 0;
  c->rateNs = 0;
  c->ticksUsable = ticksUsable;
  c->disagreements = 0;
  c->latest = INT64_MIN;
  dropRate(c);
}

int64_t tickClockAnchor(TickClock* c, uint64_t ticks, TickSource readTicks, NsSource readNs) {
  const int64_t ns = readNs();
  if (!c->ticksUsable) return handOut(c, ns);
  const uint64_t after = readTicks();
  // Interrupted between the reads, or a counter that went back: the system
  // reading can't be placed on the tick scale, so no anchor is taken.
  if (after - ticks > c->cleanTicks) return handOut(c, ns);
  const uint64_t at = ticks + (after - ticks) / 2;

  if (c->spanTicks != 0) {
    // What the interpolation would have given, against the system clock.
    const double sinceTicks = static_cast<double>(static_cast<int64_t>(at - c->anchorTicks));
    const double sinceNs = static_cast<double>(wrapSub(ns, c->anchorNs));
    const double predicted = sinceTicks * std::ldexp(static_cast<double>(c->nsPerTick32), -32);
    const double allowed = static_cast<double>(kAgreementNs) + kAgreementRate * std::fabs(sinceNs);
    if (!(std::fabs(predicted - sinceNs) <= allowed)) {
      dropRate(c);
      if (++c->disagreements >= kMaxDisagreements) c->ticksUsable = false;
    }
  }
  if (!c->ticksUsable) return handOut(c, ns);

  if (!c->rateStarted) {
    c->rateTicks = at;
    c->rateNs = ns;
    c->rateStarted = true;
  } else {
    const int64_t spanNs = wrapSub(ns, c->rateNs);
    const uint64_t spanTicks = at - c->rateTicks;
    if (spanNs <= 0 || static_cast<int64_t>(spanTicks) <= 0) {
      // The two clocks disagree on which way time went.
      c->rateTicks = at;
      c->rateNs = ns;
      c->spanTicks = 0;
    } else if (spanNs >= kRateSpanNs) {
      setRate(c, static_cast<double>(spanNs), static_cast<double>(spanTicks));
      c->rateTicks = at;
      c->rateNs = ns;
      c->rateStarted = true;
    }
  }
  c->anchorTicks = at;
  c->anchorNs = ns;
  return handOut(c, ns);
}

}  // namespace spanprof

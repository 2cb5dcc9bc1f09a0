/*
 * Checks that formatting zero as a decimal writes exactly one character.
 */
#include <gtest/gtest.h>

#include "identifiers.h"

TEST(Smoke, DecimalOfZero) {
  char buf[spanprof::kDecimalMax];
  EXPECT_EQ(spanprof::formatDecimal(0, buf), 1u);
}

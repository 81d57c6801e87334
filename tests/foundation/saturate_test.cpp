// The saturating conversion every outside double goes through.
#include "foundation/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Int>
struct Case {
  double in;
  Int out;
};

TEST(SaturateCast, Int32) {
  const Case<int32_t> cases[] = {
      {kNaN, 0},           {kInf, INT32_MAX},          {-kInf, INT32_MIN},          {1e300, INT32_MAX},
      {-1e300, INT32_MIN}, {2147483647.9, INT32_MAX},  {2147483648.0, INT32_MAX},   {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN}, {3.99, 3},           {-3.99, -3},                 {-0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::saturate_cast<int32_t>(c.in), c.out) << c.in;
}

TEST(SaturateCast, Unsigned32) {
  const Case<uint32_t> cases[] = {
      {kNaN, 0}, {-kInf, 0}, {-1.0, 0}, {-0.99, 0}, {4294967295.5, UINT32_MAX}, {4294967296.0, UINT32_MAX},
      {kInf, UINT32_MAX}, {70000.7, 70000},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::saturate_cast<uint32_t>(c.in), c.out) << c.in;
}

TEST(SaturateCast, NarrowAndWideTypes) {
  EXPECT_EQ(qv::saturate_cast<uint8_t>(255.9), 255);
  EXPECT_EQ(qv::saturate_cast<uint8_t>(256.0), 255);
  EXPECT_EQ(qv::saturate_cast<int8_t>(-129.0), -128);
  EXPECT_EQ(qv::saturate_cast<int16_t>(40000.0), 32767);
  EXPECT_EQ(qv::saturate_cast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(qv::saturate_cast<int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(qv::saturate_cast<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(qv::saturate_cast<uint64_t>(1.9e19), UINT64_MAX);
  EXPECT_EQ(qv::saturate_cast<uint64_t>(kNaN), 0u);
  static_assert(qv::saturate_cast<int>(2.5) == 2, "usable in constant expressions");
}

}  // namespace

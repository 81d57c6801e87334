// Connection slots: outsiders give way before the slots run out, a source
// over its share gives way from its own connections, the host holding the
// most connections before the others; settled ones only when idle, to a
// holder holding fewer.
#include "foundation/admission.h"

#include <gtest/gtest.h>

namespace {

constexpr AdmissionLimits kLimits{6, 4, 3, 2};
constexpr uint32_t A = 1, B = 2, C = 3, D = 4;

TEST(Admission, UnsettledOnesOfTheHostHoldingTheMostGiveWay) {
  const struct {
    const char* name;
    std::vector<AdmissionEntry> list;
    uint32_t source;
    bool admit;
    std::vector<std::size_t> evict;
  } cases[] = {
      {"room", {{A, true, 1}, {A, false, 2}}, A, true, {}},
      {"source over its unsettled share", {{A, false, 5}, {A, false, 3}, {B, false, 1}}, A, true, {1}},
      {"server over its unsettled share", {{A, false, 5}, {B, false, 3}, {B, true, 1}, {A, false, 4}}, B, true, {1}},
      {"source full of settled ones", {{A, true, 1}, {A, true, 2}, {A, true, 3}, {A, true, 4}}, A, false, {}},
      {"source full, one unsettled", {{A, true, 1}, {A, true, 2}, {A, false, 9}, {A, true, 4}}, A, true, {2}},
      {"server full of settled ones",
       {{A, true, 1}, {A, true, 2}, {B, true, 3}, {B, true, 4}, {A, true, 5}, {B, true, 6}},
       B,
       false,
       {}},
      {"server full, other source gives way",
       {{A, true, 1}, {A, false, 2}, {B, true, 3}, {B, true, 4}, {A, true, 5}, {B, true, 6}},
       B,
       true,
       {1}},
      {"the host holding the most before an older one", {{A, false, 1}, {B, false, 2}, {B, false, 3}}, C, true, {1}},
      {"the new one counts for its host", {{A, false, 1}, {A, false, 2}, {B, false, 3}}, B, true, {0}},
      {"settled ones of the host holding the most stay: the next host gives way",
       {{A, true, 1}, {A, true, 2}, {A, true, 3}, {B, false, 4}, {C, true, 5}, {C, false, 6}},
       D,
       true,
       {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AdmissionDecision d = Admission_Decide(c.list, c.source, kLimits);
    EXPECT_EQ(d.admit, c.admit);
    EXPECT_EQ(d.evict, c.evict);
  }
}

// At the cap in all, an idle settled connection of the holder (host, or
// user) holding the most gives way to a newcomer whose holder holds fewer:
// the one idle longest. Busy ones stay, and so do all at a source's cap.
TEST(Admission, AtTheCapTheHolderHoldingTheMostGivesUpItsConnectionIdleLongest) {
  const AdmissionLimits limits{4, 3, 4, 3};
  // Settled and busy, settled and idle: (source, since[, holder]).
  auto busy = [](uint32_t s, int64_t since, uint64_t holder = 0) {
    return AdmissionEntry{s, true, since, false, holder};
  };
  auto idle = [](uint32_t s, int64_t since, uint64_t holder = 0) {
    return AdmissionEntry{s, true, since, true, holder};
  };
  const struct {
    const char* name;
    std::vector<AdmissionEntry> list;
    uint32_t source;
    uint64_t holder;
    bool admit;
    std::vector<std::size_t> evict;
  } cases[] = {
      {"the host holding the most, idle longest", {idle(A, 5), idle(A, 2), idle(B, 1), idle(A, 3)}, C, 0, true, {1}},
      {"busy ones stay", {busy(A, 1), busy(A, 2), busy(B, 3), busy(B, 4)}, C, 0, false, {}},
      {"busy ones stay, an idle one of a host holding as many goes",
       {busy(A, 1), busy(A, 2), idle(B, 4), idle(B, 3)},
       C,
       0,
       true,
       {3}},
      {"busy ones of the host holding the most stay: nobody else gives way",
       {busy(A, 1), busy(A, 2), idle(B, 3), idle(C, 4)},
       D,
       0,
       false,
       {}},
      {"a newcomer of a host holding as many gets nothing",
       {idle(A, 1), idle(A, 2), idle(B, 3), idle(B, 4)},
       B,
       0,
       false,
       {}},
      {"a source at its cap gets nothing", {idle(A, 1), idle(A, 2), idle(A, 3), idle(B, 4)}, A, 0, false, {}},
      {"unsettled ones first", {idle(A, 1), idle(A, 2), {B, false, 9}, idle(A, 3)}, C, 0, true, {2}},
      {"by user: the user holding the most gives way to another user",
       {idle(A, 1, 7), idle(B, 2, 7), idle(B, 3, 7), idle(C, 0, 8)},
       D,
       9,
       true,
       {0}},
      {"by user: a user holding as many gets nothing",
       {idle(A, 1, 7), idle(B, 2, 7), idle(C, 3, 8), idle(C, 4, 8)},
       D,
       8,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AdmissionDecision d = Admission_Decide(c.list, c.source, limits, c.holder);
    EXPECT_EQ(d.admit, c.admit);
    EXPECT_EQ(d.evict, c.evict);
  }
}

// 500 connections from one source that never log in hold at most their
// share, and a newcomer from another source always gets in.
TEST(Admission, AFloodKeepsToItsShare) {
  const AdmissionLimits limits{256, 64, 64, 16};
  std::vector<AdmissionEntry> list;
  for (int i = 0; i < 500; ++i) {
    const AdmissionDecision d = Admission_Decide(list, A, limits);
    ASSERT_TRUE(d.admit);
    for (auto it = d.evict.rbegin(); it != d.evict.rend(); ++it) list.erase(list.begin() + static_cast<long>(*it));
    list.push_back({A, false, i});
  }
  EXPECT_EQ(list.size(), 16u);
  const AdmissionDecision d = Admission_Decide(list, B, limits);
  EXPECT_TRUE(d.admit);
  EXPECT_TRUE(d.evict.empty());
}

}  // namespace

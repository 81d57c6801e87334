// A fixed-width text field is read up to its terminator and never past its
// width, also when its text fills it without one.
#include "foundation/fixed_text.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(FieldText, ReadsUpToTheTerminatorAndNeverPastTheWidth) {
  const char shorter[8] = "abc";
  EXPECT_EQ(qv::field_text(shorter), "abc");
  const char empty[4] = "";
  EXPECT_EQ(qv::field_text(empty), "");
  const char filled[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(qv::field_text(filled), "wxyz");
  // On the heap, a read past a filled field would be caught.
  std::unique_ptr<char[]> heap(new char[4]{'a', 'b', 'c', 'd'});
  EXPECT_EQ(qv::field_text(heap.get(), 4), "abcd");
  EXPECT_EQ(qv::field_text(heap.get(), 2), "ab");
}

}  // namespace

// What a device driver routed, as text a test compares at a glance.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "tests/support/recording_host.h"

// "main/middle/sub=value" of every telegram routed so far, the value
// decoded by the telegram's EIS type; each must be a write of `origin`.
inline std::vector<std::string> RoutedValues(const RecordingHost& host, int32_t origin) {
  std::vector<std::string> out;
  for (const auto& r : host.RoutedTelegrams()) {
    EXPECT_EQ(r.origin, origin);
    EXPECT_EQ(r.t.cmd, CMD_WRITE);
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d/%d=%.10g", r.t.dst_addr[0], r.t.dst_addr[1], r.t.dst_addr[2],
                  eis_decode(r.t.eis_typ, r.t.data, 0));
    out.push_back(text);
  }
  return out;
}

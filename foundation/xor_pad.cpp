// XOR pad cipher. The pad in force is an immutable array behind a shared
// pointer, so putting a new pad in force never changes bytes under a thread
// that is ciphering with the old one.
#include "foundation/xor_pad.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using Pad = std::array<uint8_t, kXorPadSize>;

constexpr char kPadText[] =
    "gCqtoVnb1X1lZNbPqRlLqAhjoi7q4Pkk3GzNePWzQyzd2X17VX8ksXdb7+oh/xKSMFX0TJX73QCp"
    "koCA+bSUilPmIKkv1/OT/Lj3Me3AasiY/4XwXDj/EMbV0VcbjEW8XU1Qou9Q7Zr14YT9rCI7Ot/i"
    "BIsSw290v7W+tOXxf1ucE5TJKnY/9hgbupdJpe6fnwHwllAgGp7FSGwy/HCd6/begfrIDLp7crCr"
    "A9RT4s8D+o58Rzr1GgXhH0NK9c+K+APa5k3DP43Ta3z8TZaCQk4e1gYKzw6tOnRglEhbaKW5m3QD"
    "0DtphMxeCnBLJxFOppxDI32ATUz8E8r/Ve9EgAChYl2UTgvkKZoTVrrisQVCDhEr8XqTjPMgIvAz"
    "1wTF9KX2vknUSq3+J0QzkE1dWqIdLVZIJwQnzfyTxbZtOi7MBvjz6cw3mX+YINoCFJoQI0rlaURa"
    "uXWJDREnQ6FKbRwA3qJ/jd19L6QBlMmuqLj4+QTwCYdiWmcisH4tGZLtgyWMGAbuGMUoyGtHKC2W"
    "Jir4+miZrZbEBiaUIyOgNpNi4ee+K0qtNRUfdQmSafjIxU4tT2jlH9ILvWF7d68qzUHtorjNkgex"
    "LB6tfR7lWh9QCWCy2LgHCHcSc2P+HHsebvyTC44UJUakDGQ0smDEikYKWbvJB4zypl97t3jUf3Gm"
    "VCDisgrXQR0VY0wHliLHbXaG+BnSh0CgOihIjGxCajSL1eEViCWj2XPfWyyvxCN3v02CdtPC069S"
    "SZbtGcR+8MJtTOJKfD+H50VelIEKucDNcSb32kcSF/zOadw6J48z";
static_assert(sizeof kPadText == kXorPadSize, "the pad is 812 characters and a zero");

std::shared_ptr<const Pad> make_pad(const char* text) {
  auto pad = std::make_shared<Pad>();
  // Copies the 812 text bytes and sets the last position to zero, whatever the given text ends
  // with, so position 812 never changes a byte.
  std::memcpy(pad->data(), text, kXorPadTextSize);
  (*pad)[kXorPadTextSize] = 0;
  return pad;
}

std::mutex g_pad_mutex;
std::shared_ptr<const Pad> g_pad = make_pad(kPadText);

}  // namespace

// Takes a copy of the shared pointer under the lock and ciphers without holding it. A concurrent
// xor_pad_use only swaps g_pad, so the old pad stays alive through this copy until the loop ends.
void xor_pad_crypt(uint8_t* buf, size_t length) {
  std::shared_ptr<const Pad> pad;
  {
    std::lock_guard<std::mutex> lock(g_pad_mutex);
    pad = g_pad;
  }
  const uint8_t* p = pad->data();
  while (length > 0) {
    // Each run restarts at pad position 0. For example, 2000 bytes go as runs of 813, 813 and 374
    // bytes.
    const size_t run = length < kXorPadSize ? length : kXorPadSize;
    for (size_t i = 0; i < run; ++i) buf[i] ^= p[i];
    buf += run;
    length -= run;
  }
}

// Returns the built-in text even after xor_pad_use has put another pad in force.
const char* xor_pad_default() { return kPadText; }

// The new pad is built before the lock is taken, so the lock is held only for the pointer swap.
void xor_pad_use(const char text[kXorPadTextSize]) {
  auto pad = make_pad(text);
  std::lock_guard<std::mutex> lock(g_pad_mutex);
  g_pad = std::move(pad);
}

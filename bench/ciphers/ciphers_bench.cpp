// Throughput of the payload ciphers and digests, and the cost of framing one
// value message (a 24-byte telegram) in each cipher mode, the commonest thing
// the client server sends.
#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/aes256.h"
#include "foundation/md5.h"
#include "foundation/xor_pad.h"
#include "foundation/network_framing.h"

namespace {

// Each pass starts a fresh context, so every timed pass is one complete digest of range(0) bytes
// (64 or 4096). DoNotOptimize on the digest keeps the hashing from being dropped as unused.
void BM_Md5(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5a);
  uint8_t digest[16];
  for (auto _ : state) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, buf.data(), buf.size());
    md5_final(&ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096);

// The buffer is passed with no separate output, and ClobberMemory makes the compiler assume memory
// was read and written, so the call cannot be elided. Both sizes are whole multiples of the
// 16-byte AES block.
void BM_Aes256Encrypt(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    aes_encrypt_buf(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Encrypt)->Arg(32)->Arg(4096);

void BM_Aes256Decrypt(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    aes_decrypt_buf(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Aes256Decrypt)->Arg(4096);

// The 24-byte case is the size of one value telegram.
void BM_XorPad(benchmark::State& state) {
  std::vector<uint8_t> buf(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    xor_pad_crypt(buf.data(), buf.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_XorPad)->Arg(24)->Arg(4096);

// Build and read back one 24-byte value message; the argument is the cipher mode.
void BM_FrameValueMessage(benchmark::State& state) {
  // Arguments 0, 1 and 2 pick the three cipher modes through net_crypto_mode.
  const NetCryptoMode mode = net_crypto_mode(int(state.range(0)));
  // Only 11 initialisers are given; the remaining 13 bytes are zero.
  const uint8_t telegram[24] = {1, 1, 1, 1, 1, 2, 3, 10, 2, 1, 1};
  // The vector lives across iterations, so any capacity it keeps is reused.
  // BM_FrameBuildValueMessage instead starts from an empty vector every pass.
  std::vector<uint8_t> wire;
  for (auto _ : state) {
    net_msg_build(1, telegram, sizeof telegram, mode, wire);
    Network_Msg_Item item;
    size_t consumed = 0;
    // The frame is parsed with the same mode it was built with, so the figure covers both building
    // and reading back.
    net_msg_parse(wire.data(), wire.size(), mode, item, consumed);
    benchmark::DoNotOptimize(item.data.data());
  }
  // One item is one message built and parsed.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FrameValueMessage)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

void BM_FrameBuildValueMessage(benchmark::State& state) {
  const NetCryptoMode mode = net_crypto_mode(int(state.range(0)));
  const uint8_t telegram[24] = {1, 1, 1, 1, 1, 2, 3, 10, 2, 1, 1};
  for (auto _ : state) {
    std::vector<uint8_t> wire;  // the send queue owns one buffer per message
    net_msg_build(1, telegram, sizeof telegram, mode, wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FrameBuildValueMessage)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

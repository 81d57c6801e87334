// Byte order of wire and file records: every multi-byte field is read and
// written byte by byte at its offset, never through the compiler's layout,
// so the board (32-bit ARM) and a test machine give the same bytes.
//
// Two levels:
// - get_/put_ functions over a pointer whose room the caller has checked
//   (a record of fixed size, a header already measured);
// - ByteReader over a received span, for parsers of outside input: each
//   read checks what is left, a read past the end reads nothing, returns 0
//   and makes the reader fail for good, so a parser reads all its fields and
//   asks ok() once at the end. ByteWriter is its mirror for our own frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qv {

namespace bytes_detail {

template <typename U>
inline U load_le(const uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
  return v;
}

template <typename U>
inline U load_be(const uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | p[i]);
  return v;
}

template <typename U>
inline void store_le(uint8_t* p, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename U>
inline void store_be(uint8_t* p, U v) {
  for (std::size_t i = 0; i < sizeof(U); ++i) p[sizeof(U) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename F, typename U>
inline F bits_to(U u) {
  static_assert(sizeof(F) == sizeof(U), "same width");
  F f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace bytes_detail

// ---------------------------------------------------------------- get

inline uint16_t get_u16le(const uint8_t* p) { return bytes_detail::load_le<uint16_t>(p); }
inline uint32_t get_u32le(const uint8_t* p) { return bytes_detail::load_le<uint32_t>(p); }
inline uint64_t get_u64le(const uint8_t* p) { return bytes_detail::load_le<uint64_t>(p); }
inline uint16_t get_u16be(const uint8_t* p) { return bytes_detail::load_be<uint16_t>(p); }
inline uint32_t get_u32be(const uint8_t* p) { return bytes_detail::load_be<uint32_t>(p); }
inline uint64_t get_u64be(const uint8_t* p) { return bytes_detail::load_be<uint64_t>(p); }

inline int16_t get_i16le(const uint8_t* p) { return static_cast<int16_t>(get_u16le(p)); }
inline int32_t get_i32le(const uint8_t* p) { return static_cast<int32_t>(get_u32le(p)); }
inline int64_t get_i64le(const uint8_t* p) { return static_cast<int64_t>(get_u64le(p)); }
inline int16_t get_i16be(const uint8_t* p) { return static_cast<int16_t>(get_u16be(p)); }
inline int32_t get_i32be(const uint8_t* p) { return static_cast<int32_t>(get_u32be(p)); }
inline int64_t get_i64be(const uint8_t* p) { return static_cast<int64_t>(get_u64be(p)); }

// IEEE 754 values by bit copy: NaN payloads and signed zeros survive.
inline float get_f32le(const uint8_t* p) { return bytes_detail::bits_to<float>(get_u32le(p)); }
inline float get_f32be(const uint8_t* p) { return bytes_detail::bits_to<float>(get_u32be(p)); }
inline double get_f64le(const uint8_t* p) { return bytes_detail::bits_to<double>(get_u64le(p)); }
inline double get_f64be(const uint8_t* p) { return bytes_detail::bits_to<double>(get_u64be(p)); }

// ---------------------------------------------------------------- put

inline void put_u16le(uint8_t* p, uint16_t v) { bytes_detail::store_le(p, v); }
inline void put_u32le(uint8_t* p, uint32_t v) { bytes_detail::store_le(p, v); }
inline void put_u64le(uint8_t* p, uint64_t v) { bytes_detail::store_le(p, v); }
inline void put_u16be(uint8_t* p, uint16_t v) { bytes_detail::store_be(p, v); }
inline void put_u32be(uint8_t* p, uint32_t v) { bytes_detail::store_be(p, v); }
inline void put_u64be(uint8_t* p, uint64_t v) { bytes_detail::store_be(p, v); }

inline void put_i16le(uint8_t* p, int16_t v) { put_u16le(p, static_cast<uint16_t>(v)); }
inline void put_i32le(uint8_t* p, int32_t v) { put_u32le(p, static_cast<uint32_t>(v)); }
inline void put_i64le(uint8_t* p, int64_t v) { put_u64le(p, static_cast<uint64_t>(v)); }
inline void put_i16be(uint8_t* p, int16_t v) { put_u16be(p, static_cast<uint16_t>(v)); }
inline void put_i32be(uint8_t* p, int32_t v) { put_u32be(p, static_cast<uint32_t>(v)); }
inline void put_i64be(uint8_t* p, int64_t v) { put_u64be(p, static_cast<uint64_t>(v)); }

inline void put_f32le(uint8_t* p, float v) { put_u32le(p, bytes_detail::bits_to<uint32_t>(v)); }
inline void put_f32be(uint8_t* p, float v) { put_u32be(p, bytes_detail::bits_to<uint32_t>(v)); }
inline void put_f64le(uint8_t* p, double v) { put_u64le(p, bytes_detail::bits_to<uint64_t>(v)); }
inline void put_f64be(uint8_t* p, double v) { put_u64be(p, bytes_detail::bits_to<uint64_t>(v)); }

// ---------------------------------------------------------------- cursors

// Reads fields one after the other from a received span. A read that would
// pass the end takes nothing, gives 0 (or nullptr) and fails the reader:
// every later read fails too, so one ok() at the end covers them all.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, std::size_t size) : m_data(data), m_size(data ? size : 0) {}

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? p[0] : 0;
  }
  uint16_t u16le() { return read<uint16_t>(get_u16le); }
  uint32_t u32le() { return read<uint32_t>(get_u32le); }
  uint64_t u64le() { return read<uint64_t>(get_u64le); }
  uint16_t u16be() { return read<uint16_t>(get_u16be); }
  uint32_t u32be() { return read<uint32_t>(get_u32be); }
  uint64_t u64be() { return read<uint64_t>(get_u64be); }
  int16_t i16le() { return static_cast<int16_t>(u16le()); }
  int32_t i32le() { return static_cast<int32_t>(u32le()); }
  int64_t i64le() { return static_cast<int64_t>(u64le()); }
  int16_t i16be() { return static_cast<int16_t>(u16be()); }
  int32_t i32be() { return static_cast<int32_t>(u32be()); }
  int64_t i64be() { return static_cast<int64_t>(u64be()); }
  float f32le() { return bytes_detail::bits_to<float>(u32le()); }
  float f32be() { return bytes_detail::bits_to<float>(u32be()); }
  double f64le() { return bytes_detail::bits_to<double>(u64le()); }
  double f64be() { return bytes_detail::bits_to<double>(u64be()); }

  // The next n bytes in place, or nullptr (and failed) when fewer are left.
  const uint8_t* bytes(std::size_t n) { return take(n); }
  // Copies the next n bytes to out; on failure out is left alone.
  bool copy(void* out, std::size_t n) {
    const uint8_t* p = take(n);
    if (p && n) std::memcpy(out, p, n);
    return p != nullptr;
  }
  void skip(std::size_t n) { take(n); }

  std::size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
  std::size_t position() const { return m_pos; }
  bool ok() const { return !m_failed; }
  // All read, nothing left over and nothing read past the end.
  bool done() const { return !m_failed && m_pos == m_size; }

 private:
  const uint8_t* take(std::size_t n) {
    if (m_failed || n > m_size - m_pos) {
      m_failed = true;
      return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
  }
  template <typename U>
  U read(U (*get)(const uint8_t*)) {
    const uint8_t* p = take(sizeof(U));
    return p ? get(p) : U{0};
  }

  const uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
  bool m_failed = false;
};

// Writes fields one after the other into a buffer of fixed size. Our own
// frames are sized before they are built, so a write past the end is a bug:
// it writes nothing and fails the writer, and the builder checks ok().
class ByteWriter {
 public:
  ByteWriter(uint8_t* out, std::size_t size) : m_out(out), m_size(out ? size : 0) {}

  void u8(uint8_t v) {
    if (uint8_t* p = take(1)) p[0] = v;
  }
  void u16le(uint16_t v) { write(put_u16le, v); }
  void u32le(uint32_t v) { write(put_u32le, v); }
  void u64le(uint64_t v) { write(put_u64le, v); }
  void u16be(uint16_t v) { write(put_u16be, v); }
  void u32be(uint32_t v) { write(put_u32be, v); }
  void u64be(uint64_t v) { write(put_u64be, v); }
  void i16le(int16_t v) { u16le(static_cast<uint16_t>(v)); }
  void i32le(int32_t v) { u32le(static_cast<uint32_t>(v)); }
  void i64le(int64_t v) { u64le(static_cast<uint64_t>(v)); }
  void i16be(int16_t v) { u16be(static_cast<uint16_t>(v)); }
  void i32be(int32_t v) { u32be(static_cast<uint32_t>(v)); }
  void i64be(int64_t v) { u64be(static_cast<uint64_t>(v)); }
  void f32le(float v) { u32le(bytes_detail::bits_to<uint32_t>(v)); }
  void f32be(float v) { u32be(bytes_detail::bits_to<uint32_t>(v)); }
  void f64le(double v) { u64le(bytes_detail::bits_to<uint64_t>(v)); }
  void f64be(double v) { u64be(bytes_detail::bits_to<uint64_t>(v)); }

  void bytes(const void* data, std::size_t n) {
    uint8_t* p = take(n);
    if (p && n) std::memcpy(p, data, n);
  }
  void zeros(std::size_t n) {
    if (uint8_t* p = take(n)) std::memset(p, 0, n);
  }

  std::size_t size() const { return m_pos; }
  std::size_t remaining() const { return m_failed ? 0 : m_size - m_pos; }
  bool ok() const { return !m_failed; }

 private:
  uint8_t* take(std::size_t n) {
    if (m_failed || n > m_size - m_pos) {
      m_failed = true;
      return nullptr;
    }
    uint8_t* p = m_out + m_pos;
    m_pos += n;
    return p;
  }
  template <typename U>
  void write(void (*put)(uint8_t*, U), U v) {
    if (uint8_t* p = take(sizeof(U))) put(p, v);
  }

  uint8_t* m_out;
  std::size_t m_size;
  std::size_t m_pos = 0;
  bool m_failed = false;
};

}  // namespace qv

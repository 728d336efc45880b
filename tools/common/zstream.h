// The deterministic test stream and its hash, shared by zudt, the reference
// peer and the benchmarks: xorshift64* bytes and CRC-32C (Castagnoli).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zc::tools {

// xorshift64*, each output emitted as 8 bytes little-endian.
class StreamGenerator {
 public:
  explicit StreamGenerator(uint64_t seed = 1) {
    // A zero state would stay zero through the shifts and yield nothing but zero bytes. It arises
    // when the seed equals the constant, and the constant itself then becomes the state, the same
    // stream as seed 0.
    state_ = seed ^ 0x9E3779B97F4A7C15ull;
    if (state_ == 0) state_ = 0x9E3779B97F4A7C15ull;
  }
  // Fills `size` bytes, continuing the stream where the last call stopped.
  void fill(void* out, size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size) {
      if (pending_ == 0) {
        uint64_t x = state_;
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        state_ = x;
        const uint64_t v = x * 0x2545F4914F6CDD1Dull;
        for (int i = 0; i < 8; ++i) word_[i] = static_cast<uint8_t>(v >> (8 * i));
        pending_ = 8;
      }
      // Bytes left in word_ carry over to the next call, so fill(3) then fill(5) gives the same
      // bytes as fill(8): after the first, pending_ is 5 and copying resumes at word_ + 3.
      const size_t take = size < pending_ ? size : pending_;
      std::memcpy(p, word_ + (8 - pending_), take);
      p += take;
      size -= take;
      pending_ -= take;
    }
  }

 private:
  uint64_t state_;
  uint8_t word_[8] = {};
  size_t pending_ = 0;
};

// CRC-32C: reflected polynomial 0x82F63B78, initial value and final XOR 0xFFFFFFFF.
class Crc32c {
 public:
  Crc32c() {
    // The tables are built once, by the first instance, and shared by later ones.
    static const Tables tables;
    t_ = &tables;
  }
  void update(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = crc_;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2")) {
      crc_ = hw(c, p, size);
      return;
    }
#endif
    while (size >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // The running CRC is folded into the first four bytes of the word. The first byte has seven
      // more after it and so uses t[7]; the last uses t[0].
      w ^= c;
      c = t_->t[7][w & 0xFF] ^ t_->t[6][(w >> 8) & 0xFF] ^ t_->t[5][(w >> 16) & 0xFF] ^
          t_->t[4][(w >> 24) & 0xFF] ^ t_->t[3][(w >> 32) & 0xFF] ^ t_->t[2][(w >> 40) & 0xFF] ^
          t_->t[1][(w >> 48) & 0xFF] ^ t_->t[0][w >> 56];
      p += 8;
      size -= 8;
    }
    while (size--) c = t_->t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    crc_ = c;
  }
  // The final XOR is applied to a copy, so update() may continue after value() has been read.
  uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }

 private:
  struct Tables {
    uint32_t t[8][256];
    Tables() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
        t[0][i] = c;
      }
      // t[s][i] is the table value for byte i followed by s zero bytes, so each table is derived
      // from the one before it.
      for (int s = 1; s < 8; ++s)
        for (int i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  };
#if defined(__x86_64__)
  __attribute__((target("sse4.2"))) static uint32_t hw(uint32_t c, const uint8_t* p, size_t n) {
    uint64_t c64 = c;
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      c64 = __builtin_ia32_crc32di(c64, w);
    }
    c = static_cast<uint32_t>(c64);
    while (n--) c = __builtin_ia32_crc32qi(c, *p++);
    return c;
  }
#endif
  const Tables* t_;
  uint32_t crc_ = 0xFFFFFFFFu;
};

}  // namespace zc::tools

// The PIC bit stream: codes most significant bit first, packed into 32-bit groups that
// are written big-endian as each one fills up. Bits that never complete a group are
// never written; the PIC trailer pushes the real ones out.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "dralk/byte_sink.h"

// For the small functions that the PIC loops call at every code or change point: the
// writer's codes, whose state goes back to memory at every call made out of line, and
// the scans' helpers (write_pic.cpp).
#if defined(__GNUC__)
#define DRALK_INLINE [[gnu::always_inline]] inline
#else
#define DRALK_INLINE inline
#endif

namespace dralk {

class bit_writer {
 public:
  // Writes into the free part of out's block, which it hands back on flush().
  explicit bit_writer(sink_buffer& out) : out_(&out) { take_window(); }

  // Appends the low n bits of value, 1 <= n <= 32.
  DRALK_INLINE void put_bits(unsigned n, std::uint32_t value) {
    // Up to 31 pending bits plus 32 new ones fit in 64; the bits above them are
    // leftovers of groups already written and are cut off when a group is taken.
    // Whether a group is complete is a coin toss in detailed pictures, so there is
    // no branch on it: the group is always stored and only counted when complete.
    pending_ = pending_ << n | (value & (~std::uint64_t{0} >> (64 - n)));
    count_ += n;
    const unsigned full = count_ >= 32 ? 1 : 0;
    count_ -= 32 * full;
    store_big_endian(at_, static_cast<std::uint32_t>(pending_ >> count_), 4);
    at_ += 4 * full;
    if (end_ - at_ < 4) [[unlikely]] {  // hand the block back and take the next
      out_->filled_to(at_);
      take_window();
    }
  }

  // Appends the low n bits of value, 1 <= n <= 64.
  DRALK_INLINE void put_wide(unsigned n, std::uint64_t value) {
    if (n > 32) {
      put_bits(n - 32, static_cast<std::uint32_t>(value >> 32));
      n = 32;
    }
    put_bits(n, static_cast<std::uint32_t>(value));
  }

  // The length code of n >= 1: n + 1 in binary without its leading one (c bits),
  // preceded by c - 1 ones and a zero. n = 1, 2 take c = 1; 3..6 take 2; 7..14 take 3.
  struct code {
    unsigned bits;
    std::uint64_t value;
  };
  static code length_code(std::uint64_t n) {
    const std::uint64_t m = n + 1;
    const unsigned c = static_cast<unsigned>(std::bit_width(m)) - 1;
    const std::uint64_t top = std::uint64_t{1} << c;
    return {2 * c, (top - 2) << c | (m - top)};
  }

  DRALK_INLINE void put_length(std::uint64_t n) {
    const code k = length_code(n);
    put_wide(k.bits, k.value);
  }

  // The codes that open a written change point: the length code of `run`, the colour
  // code (1 + 7-bit slot on a hit, 0 + 15-bit colour on a miss) and the chain's first
  // bit; then `then`, up to 64 more bits (none by default), such as the chain's codes
  // where they are known already. Without `then` they fit in one 64-bit value up to
  // run = 2^24 - 2 (c = 23: 46 + 17 bits), which covers all but the emptiest pictures.
  // A run can be as long as the largest picture, fewer than 2^30 pixels, and its length
  // code then takes up to 60 bits, so longer codes go out in pieces.
  DRALK_INLINE void put_point(std::uint64_t run, code color, unsigned chain, code then = {0, 0}) {
    const code k = length_code(run);
    const unsigned tail = color.bits + 1 + then.bits;
    if (k.bits + tail <= 64) [[likely]] {  // then every shift below is less than 64
      const std::uint64_t tail_value = (color.value << 1 | chain) << then.bits | then.value;
      put_wide(k.bits + tail, k.value << tail | tail_value);
    } else {
      put_wide(k.bits, k.value);
      put_bits(color.bits + 1, static_cast<std::uint32_t>(color.value << 1 | chain));
      if (then.bits != 0) put_wide(then.bits, then.value);
    }
  }

  // Appends whole 32-bit groups given as big-endian bytes (a multiple of 4): the bit
  // strings of other writers, joined behind this one's. This runs on one thread over
  // the whole file, so it goes eight bytes at a time: each output word is the pending
  // bits followed by the top of the next input word, whose low bits are then pending.
  void put_groups(std::span<const std::uint8_t> groups) {
    out_->filled_to(at_);
    constexpr std::size_t piece = 1 << 12;
    for (std::size_t j = 0; j < groups.size(); j += piece) {
      const std::size_t n = std::min(piece, groups.size() - j);
      const std::uint8_t* in = groups.data() + j;
      std::uint8_t* p = out_->room(n);
      std::size_t i = 0;
      if (count_ == 0) {
        std::copy(in, in + n, p);
        i = n;
      }
      for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = load_big_endian(in + i, 8);
        store_big_endian(p + i, pending_ << (64 - count_) | word >> count_, 8);
        pending_ = word;
      }
      for (; i < n; i += 4) {
        pending_ = pending_ << 32 | load_big_endian(in + i, 4);
        store_big_endian(p + i, static_cast<std::uint32_t>(pending_ >> count_), 4);
      }
      out_->advance(n);
    }
    take_window();
  }

  // Hands the bytes written so far to the sink buffer and flushes it. The pending bits
  // stay pending.
  void flush() {
    out_->filled_to(at_);
    out_->flush();
    take_window();
  }
  // Hands the bytes written so far to the sink buffer, without flushing it.
  void hand_back() {
    out_->filled_to(at_);
    take_window();
  }

  unsigned pending_count() const { return count_; }
  std::uint32_t pending_bits() const {
    return static_cast<std::uint32_t>(pending_ & ((std::uint64_t{1} << count_) - 1));
  }

 private:
  // `bytes` bytes (at most 8) from p as a big-endian number, and the low `bytes` bytes
  // of v stored so.
  static std::uint64_t load_big_endian(const std::uint8_t* p, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < bytes; ++k) v = v << 8 | p[k];
    return v;
  }
  static void store_big_endian(std::uint8_t* p, std::uint64_t v, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k)
      p[k] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - k)));
  }

  // A window of at least 4 bytes, so that a group can always be stored.
  DRALK_INLINE void take_window() {
    const sink_buffer::window w = out_->free_space(4);
    at_ = w.at;
    end_ = w.end;
  }

  sink_buffer* out_;
  std::uint8_t* at_;   // where the next group goes in out's block
  std::uint8_t* end_;  // the end of the block
  std::uint64_t pending_ = 0;
  unsigned count_ = 0;
};

}  // namespace dralk

// The PIC colour table: the 128 most recently used colours. The file stores slot
// numbers, so which slot a colour lands in is part of the format:
//  - slots form a circle ordered from least to most recently used; next[newest] is
//    the least recently used slot;
//  - a hit moves its slot to the front without changing its number;
//  - a new colour overwrites the least recently used slot, which becomes newest;
//  - a lookup gives the lowest-numbered slot holding the colour. Only colour 0 can
//    stand in several slots, from the initial fill.
// Lookups go through an index rather than a scan of the slots, with a bit set of the
// slots that still hold 0 so that 0 finds its lowest slot.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace dralk {

class color_table {
 public:
  static constexpr int slots = 128;
  static constexpr int none = -1;

  color_table() { reset(); }

  void reset() {
    for (int k = 0; k < slots; ++k) {
      color_[k] = 0;
      next_[k] = static_cast<std::uint8_t>((k + 1) % slots);
      prev_[k] = static_cast<std::uint8_t>((k + slots - 1) % slots);
    }
    newest_ = 0;
    slot_of_.fill(none);
    zero_slots_ = {~std::uint64_t{0}, ~std::uint64_t{0}};
  }

  // Colours are PIC words with bit 0 clear.
  int find(std::uint16_t c) const {
    if (c != 0) return slot_of_[c >> 1];
    if (zero_slots_[0] != 0) return std::countr_zero(zero_slots_[0]);
    if (zero_slots_[1] != 0) return 64 + std::countr_zero(zero_slots_[1]);
    return none;
  }

  void use(int j) {
    if (j == newest_) return;
    next_[prev_[j]] = next_[j];
    prev_[next_[j]] = prev_[j];
    const int oldest = next_[newest_];
    prev_[oldest] = static_cast<std::uint8_t>(j);
    next_[j] = static_cast<std::uint8_t>(oldest);
    next_[newest_] = static_cast<std::uint8_t>(j);
    prev_[j] = static_cast<std::uint8_t>(newest_);
    newest_ = j;
  }

  // A colour at a written change point: on a hit its slot becomes the most recently
  // used and is returned; on a miss the colour is stored and none is returned.
  int use_color(std::uint16_t c) {
    const int slot = find(c);
    if (slot != none)
      use(slot);
    else
      insert(c);
    return slot;
  }

  // Stores a colour that find did not find; returns its slot.
  int insert(std::uint16_t c) {
    newest_ = next_[newest_];
    forget(color_[newest_], newest_);
    color_[newest_] = c;
    remember(c, newest_);
    return newest_;
  }

  // The whole state: the slots from the most to the least recently used, with their
  // colours. Two tables whose orders hold the same colours, with no colour twice, differ
  // only in the numbers of their slots, and stay so whatever comes: a hit in one is a hit
  // in the other, and a miss takes the least recently used slot in both.
  struct order {
    std::array<std::uint8_t, slots> slot;
    std::array<std::uint16_t, slots> color;
  };

  order recency() const {
    order o;
    int j = newest_;
    for (int n = 0; n < slots; ++n, j = prev_[j]) {
      o.slot[n] = static_cast<std::uint8_t>(j);
      o.color[n] = color_[j];
    }
    return o;
  }

  static color_table from(const order& o) {
    color_table t;  // its index empty: every colour remembered below
    t.zero_slots_ = {0, 0};
    for (int n = 0; n < slots; ++n) {
      const int j = o.slot[n];
      t.color_[j] = o.color[n];
      t.prev_[j] = o.slot[(n + 1) % slots];
      t.next_[o.slot[(n + 1) % slots]] = static_cast<std::uint8_t>(j);
      t.remember(o.color[n], j);
    }
    t.newest_ = o.slot[0];
    return t;
  }

  int newest() const { return newest_; }
  int next(int j) const { return next_[j]; }
  std::uint16_t color(int j) const { return color_[j]; }

 private:
  void forget(std::uint16_t c, int j) {
    if (c == 0)
      zero_slots_[j >> 6] &= ~(std::uint64_t{1} << (j & 63));
    else
      slot_of_[c >> 1] = none;
  }
  void remember(std::uint16_t c, int j) {
    if (c == 0)
      zero_slots_[j >> 6] |= std::uint64_t{1} << (j & 63);
    else
      slot_of_[c >> 1] = static_cast<std::int8_t>(j);
  }

  std::array<std::uint16_t, slots> color_{};
  std::array<std::uint8_t, slots> next_{};
  std::array<std::uint8_t, slots> prev_{};
  int newest_ = 0;
  std::array<std::int8_t, 1 << 15> slot_of_{};
  std::array<std::uint64_t, 2> zero_slots_{};
};

}  // namespace dralk

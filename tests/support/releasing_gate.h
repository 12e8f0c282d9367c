// A gate in front of a writer's picture that holds the true pixels apart and copies
// rows into the writer's picture only as it lets them through. Every row not yet let
// through differs from the truth in every pixel, so a writer that reads a row before
// its turn writes the wrong bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <random>

#include "dralk/writers.h"
#include "picture.h"

namespace testing_support {

class releasing_gate final : public dralk::row_gate {
 public:
  // Fills image (truth's size) with garbage.
  releasing_gate(const picture& truth, dralk::pixel_image& image, std::uint32_t seed)
      : truth_(truth), image_(image), rng_(seed) {
    for (std::size_t i = 0; i < truth.pixels.size(); ++i)
      image.data()[i] = static_cast<std::uint16_t>(truth.pixels[i] ^ 0x5555);
  }

  // A few rows beyond those asked for, now and then a long way beyond.
  std::size_t wait_for(std::size_t rows) override {
    const std::lock_guard lock(mutex_);
    if (rows > truth_.height) asked_too_far_ = true;
    const std::size_t more = rng_() % 4 == 0 ? rng_() % (truth_.height + 1) : rng_() % 3;
    const std::size_t next = std::min<std::size_t>(truth_.height, std::max(ready_, rows) + more);
    std::copy(truth_.pixels.begin() + static_cast<std::ptrdiff_t>(ready_ * truth_.width),
              truth_.pixels.begin() + static_cast<std::ptrdiff_t>(next * truth_.width),
              image_.data() + ready_ * truth_.width);
    ready_ = next;
    return ready_;
  }

  bool asked_too_far() const { return asked_too_far_; }

 private:
  const picture& truth_;
  dralk::pixel_image& image_;
  std::mt19937 rng_;
  std::mutex mutex_;
  std::size_t ready_ = 0;
  bool asked_too_far_ = false;
};

}  // namespace testing_support

// The PIC writer's strategies, each in a unit of its own; write_pic (write_pic.cpp)
// chooses one. Every one writes the same file as the one-thread loop.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "dralk/byte_sink.h"
#include "dralk/pixel_image.h"
#include "dralk/progress.h"
#include "dralk/writers.h"
#include "raster_scan.h"

namespace dralk::pic {

// The one-thread loop, over the rows that `marked` converts: the reference for the others.
void write_one_thread(pixel_image& image, byte_sink& sink, converted_rows& marked);

// The one-thread loop over a picture whose pixels hold colours only (converted, no
// marks), for a strategy that gives up: the marks are set again, and the first `written`
// bytes, which the sink has already, are left out.
void write_rest_on_one_thread(pixel_image& image, byte_sink& sink, std::uint64_t written);

// Two threads: a scan and a coder (two_stages.cpp), the scan split in two halves where
// `split` (split_search.h).
void write_in_two_stages(pixel_image& image, byte_sink& sink, row_gate* gate, pic_band_sizes sizes,
                         bool chains_common);

// Three or more: bands of rows side by side (band_writer.cpp).
void write_in_bands(pixel_image& image, byte_sink& sink, row_gate* gate, unsigned threads,
                    pic_band_sizes sizes);

// Drops the first `skip` bytes written to it, which the sink has already.
class skipping_sink final : public byte_sink {
 public:
  skipping_sink(byte_sink& sink, std::uint64_t skip) : sink_(sink), skip_(skip) {}
  void write(std::span<const std::uint8_t> bytes) override {
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
    skip_ -= dropped;
    if (dropped < bytes.size()) sink_.write(bytes.subspan(dropped));
  }
  void write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    throw std::logic_error("the PIC writer writes in order");
  }

 private:
  byte_sink& sink_;
  std::uint64_t skip_;
};

}  // namespace dralk::pic

// The two output formats.
#pragma once

#include <cstddef>

#include "dralk/byte_sink.h"
#include "dralk/pixel_image.h"
#include "dralk/progress.h"

namespace dralk {

// Uncompressed 24-bit bitmap, bottom-up rows padded to 4 bytes, written out of order
// (write_at) in bands; with a gate, band by band behind the decoder. With threads > 1,
// up to that many threads (four at most) share the work: helpers convert bands and,
// into a sink that takes parallel writes, write them too; into any other, the calling
// thread writes them in order. The bytes are the same for every count.
void write_bmp(const pixel_image& image, byte_sink& out, row_gate* gate = nullptr,
               unsigned threads = 1);

// 15-bit PIC. Converts and marks the pixels in place, so the image is spent afterwards.
// With a gate, it works row by row behind the decoder. With threads > 1 it uses a
// second thread for the colour table and the bit stream (more threads are not used
// yet); the file is the same for every count.
void write_pic(pixel_image& image, byte_sink& out, row_gate* gate = nullptr, unsigned threads = 1);

}  // namespace dralk

// The two output formats.
#pragma once

#include "dralk/byte_sink.h"
#include "dralk/pixel_image.h"

namespace dralk {

// Uncompressed 24-bit bitmap, bottom-up rows padded to 4 bytes.
void write_bmp(const pixel_image& image, byte_sink& out);

// 15-bit PIC. Converts and marks the pixels in place, so the image is spent afterwards.
void write_pic(pixel_image& image, byte_sink& out);

}  // namespace dralk

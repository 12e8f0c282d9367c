#include "dralk/pixel_image.h"

#include <new>

#include "common/large_pages.h"

namespace dralk {

pixel_image::pixel_image(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), size_(std::size_t{width} * height) {
  // calloc hands out fresh zero pages for large blocks, so clearing costs nothing up front.
  buffer_.reset(static_cast<source_pixel*>(std::calloc(size_ + slack, sizeof(source_pixel))));
  if (!buffer_) throw std::bad_alloc();
  want_large_pages(buffer_.get(), buffer_bytes());
}

}  // namespace dralk

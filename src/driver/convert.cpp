#include "convert.h"

#include <array>
#include <new>
#include <system_error>

#include "common/large_pages.h"
#include "dralk/writers.h"
#include "platform.h"
#include "thread_counts.h"

namespace dralk {

namespace {

// Pictures this large are decoded on a thread of their own, with the writer behind it.
constexpr std::size_t background_threshold = std::size_t{1} << 18;

conversion convert_stream(input_file& input, const std::string& output_path,
                          const conversion_options& options) {
  const auto stopped = [&] {
    return options.stop != nullptr && options.stop->load(std::memory_order_relaxed);
  };
  const auto unreadable = [&] {
    return conversion{stopped() ? conversion::stopped : conversion::unreadable, {}};
  };
  // The file is read in pieces and decoded as it comes: it never has to fit in memory
  // beside the picture.
  const b1_source read = [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    if (stopped()) return std::nullopt;
    const std::optional<std::size_t> got = input.read(into);
    if (got && options.bytes_read != nullptr)
      options.bytes_read->fetch_add(*got, std::memory_order_relaxed);
    return got;
  };

  std::array<std::uint8_t, b1_header_size> header_bytes{};
  const std::optional<std::size_t> header_size = read(header_bytes);
  // A header cut short by a read error is unreadable, not a file too short to convert.
  if (!header_size || (*header_size < header_bytes.size() && input.failed())) return unreadable();
  const auto first = std::span(header_bytes).first(*header_size);
  const std::optional<b1_header> header = parse_b1_header(first);
  if (!header) {
    const bool magic = first.size() == b1_header_size && first[0] == 'b' && first[1] == '1';
    return {magic ? conversion::too_large : conversion::not_b1, {}};
  }
  const std::size_t pixels = std::size_t{header->width} * header->height;
  const bool wide = !options.one_thread;
  const thread_counts threads = wide ? conversion_threads(pixels, options.pic) : thread_counts{};
  const bool behind = wide && options.write && pixels >= background_threshold;
  b1_decoder decoder(*header, threads.decoder);

  // Large pictures are decoded on a thread of their own, with the writer behind it;
  // without a thread to be had, one after the other.
  std::optional<background_decoding> background;
  if (behind) {
    try {
      background.emplace(decoder, read, input.regular(), !options.pic);
    } catch (const std::system_error&) {
    }
  }
  pixel_image& image = decoder.picture();
  conversion result;
  if (!background) {
    if (!decode_stream(decoder, read)) return unreadable();
    result.damage = decoder.damage(options.stream_size);
    if (!options.write) return result;
    if (options.refuse_damaged && result.damage.any()) return {conversion::damaged, result.damage};
  } else if (!decoder.splits() && !options.pic) {
    // Beside a BMP writer, a decoder on one thread is the slower side: while it starts,
    // this thread has the picture's memory mapped, which would otherwise cost it a page
    // fault every 2048 pixels. Beside a split decoder, or a PIC writer, which costs
    // several times as much a pixel, the writer is the slower side and starts at once.
    // The decoding thread starts on this thread's processor and moves itself from
    // there: mapping first would hold it back for as long.
    background->wait_started();
    map_ahead(image.buffer(), image.buffer_bytes());
  }

  // An unreadable input wins over any output failure, as it would one after the other.
  const auto input_ok = [&] { return !background || background->finished(); };
  try {
    output_file output(output_path);
    row_gate* gate = background ? &*background : nullptr;
    if (options.pic)
      write_pic(image, output, gate, threads.writer);
    else
      write_bmp(image, output, gate, threads.writer);
    if (!input_ok()) return unreadable();
    if (background) {
      result.damage = decoder.damage(options.stream_size);
      if (options.refuse_damaged && result.damage.any()) result.what = conversion::damaged;
    }
    if (stopped()) result.what = conversion::stopped;
    if (result.what != conversion::done) return result;  // abandoned: nothing is left
    // Handing a large picture's memory back takes milliseconds, as does the commit:
    // the decoding thread does the one while this thread does the other.
    if (background) background->release_picture();
    output.commit();
    if (options.committed) options.committed();
  } catch (const output_error& e) {
    if (!input_ok()) return unreadable();
    result.what =
        e.what == output_error::create ? conversion::create_error : conversion::write_error;
  }
  return result;
}

}  // namespace

conversion convert_input(input_file& input, const std::string& output_path,
                         const conversion_options& options) {
  try {
    return convert_stream(input, output_path, options);
  } catch (const std::bad_alloc&) {
    return {conversion::out_of_memory, {}};
  }
}

}  // namespace dralk

// The run sequence: name rules, input, decode, one writer, exit status.
//
// Name rules, which come from the Windows console:
//  - the argument is cut at its first "." anywhere (a dot in a directory counts too);
//    what is left is the stem, and the input is always stem + ".b1";
//  - the base name is the stem after its last backslash or colon ("/" is no separator);
//  - the output is base name + ".bmp" or ".pic", so it lands in the current directory.
#include "dralk/run.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "dralk/b1.h"
#include "dralk/writers.h"
#include "files.h"
#include "threads.h"

namespace dralk {

namespace {

constexpr std::string_view usage = "dralk file [flag]\n  flag:b=BMP,p=PIC\n";

run_result fail(std::string_view text, std::string_view name = {}) {
  // Messages carry one "%s" at most, filled with a file name.
  std::string message(text);
  if (const auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, name);
  return {1, std::move(message)};
}

bool wants_pic(std::span<const std::string_view> args) {
  return args.size() > 2 && !args[2].empty() && (args[2][0] == 'p' || args[2][0] == 'P');
}

// Reads the rest of the input into the decoder; false on a read error.
// Reads the rest of the input into the decoder, piece by piece, calling after_piece()
// after each; false on a read error.
template <typename F>
bool read_all(input_file& input, b1_decoder& decoder, std::span<std::uint8_t> piece,
              F after_piece) {
  for (;;) {
    const std::optional<std::size_t> got = input.read(piece);
    if (!got) return false;
    if (*got == 0) return true;
    decoder.feed(piece.first(*got));
    after_piece();
  }
}

constexpr std::size_t piece_size = std::size_t{1} << 16;

// Reads and decodes on a second thread, so that the writer can work row by row behind
// it: on detailed pictures decoding and writing take about the same time. A row is let
// through once the decoder has settled it: the PIC writer changes the pixels it takes.
class background_decoder final : public row_gate {
 public:
  background_decoder(input_file& input, b1_decoder& decoder)
      : input_(input), decoder_(decoder), thread_([this] { run(); }) {}
  ~background_decoder() { join(); }
  background_decoder(const background_decoder&) = delete;
  background_decoder& operator=(const background_decoder&) = delete;

  std::size_t wait_for(std::size_t rows) override {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return ready_ >= rows; });
    return ready_;
  }

  // Waits for the end of the input; false if it could not be read.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return !failed_;
  }

 private:
  // Allocates nothing: an exception here would have nowhere to go.
  void run() {
    const bool ok =
        read_all(input_, decoder_, piece_, [this] { publish(decoder_.settled_rows(), false); });
    decoder_.complete();
    publish(decoder_.picture().height(), !ok);  // all rows, so that the writer ends either way
  }

  void publish(std::size_t rows, bool failed) {
    {
      const std::lock_guard lock(mutex_);
      if (rows <= ready_ && !failed) return;
      ready_ = std::max(ready_, rows);
      failed_ = failed_ || failed;
    }
    progress_.notify_one();
  }

  input_file& input_;
  b1_decoder& decoder_;
  std::vector<std::uint8_t> piece_ = std::vector<std::uint8_t>(piece_size);
  std::mutex mutex_;
  std::condition_variable progress_;
  std::size_t ready_ = 0;
  bool failed_ = false;
  std::thread thread_;  // last: it starts once everything above is in place
};

// Pictures this large are worth a second thread.
constexpr std::size_t background_threshold = std::size_t{1} << 18;

run_result convert(std::span<const std::string_view> args) {
  const std::string_view name = args[1];
  const bool pic = wants_pic(args);

  const std::string stem(name.substr(0, name.find('.')));
  std::optional<input_file> input = input_file::open(stem + ".b1");
  if (!input) return fail("file open error![%s]\n", stem);
  const run_result unreadable = fail("file open error![%s]\n", stem);

  const auto separator = stem.find_last_of("\\:");
  const std::string base = separator == std::string::npos ? stem : stem.substr(separator + 1);

  // The file is read in pieces and decoded as it comes: it never has to fit in memory
  // beside the picture.
  std::array<std::uint8_t, b1_header_size> header_bytes{};
  const std::optional<std::size_t> header_size = input->read(header_bytes);
  if (!header_size) return unreadable;
  const std::optional<b1_header> header =
      parse_b1_header(std::span(header_bytes).first(*header_size));
  if (!header) return fail("This file cannot convert!\n");
  b1_decoder decoder(*header);
  const std::string output_path = base + (pic ? ".pic" : ".bmp");
  const auto output_failure = [&](const output_error& e) {
    return fail(
        e.what == output_error::create ? "file create errror.[%s]\n" : "file write error.[%s]\n",
        output_path);
  };

  // Large pictures are decoded on a second thread, with the writer behind it; without
  // a thread to be had, one after the other.
  std::optional<background_decoder> background;
  if (decoder.picture().size() >= background_threshold) {
    try {
      background.emplace(*input, decoder);
    } catch (const std::system_error&) {
    }
  }
  pixel_image& image = decoder.picture();
  if (background) {
    // While the decoder starts, this thread has the picture's memory mapped, which
    // would otherwise cost the decoder a page fault every 2048 pixels.
    platform::prefault(image.buffer(), (pixel_image::head + image.size() + pixel_image::slack) *
                                           sizeof(source_pixel));
  } else {
    std::vector<std::uint8_t> piece(piece_size);
    if (!read_all(*input, decoder, piece, [] {})) return unreadable;
    decoder.complete();
  }

  // An unreadable input wins over any output failure, as it would one after the other.
  const auto input_ok = [&] { return !background || background->join(); };
  try {
    output_file output(output_path);
    row_gate* gate = background ? &*background : nullptr;
    if (pic)
      write_pic(image, output, gate);
    else
      write_bmp(image, output, gate, conversion_threads(image.size()));
    if (!input_ok()) return unreadable;
    output.commit();
  } catch (const output_error& e) {
    if (!input_ok()) return unreadable;
    return output_failure(e);
  }
  return {};
}

}  // namespace

run_result run(std::span<const std::string_view> args) {
  if (args.size() < 2) return fail(usage);
  try {
    return convert(args);
  } catch (const std::bad_alloc&) {
    return fail("memory allocation error.\n");
  }
}

}  // namespace dralk

// One opened b1 input converted into one output file: the work that dralk and
// dralk-batch share, so that both write the same bytes through the same code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dralk/b1.h"
#include "files.h"

namespace dralk {

struct conversion_options {
  bool pic = false;
  // Without writing, the picture is decoded and nothing else is done (a check).
  bool write = true;
  // A damaged picture gets no output.
  bool refuse_damaged = false;
  // The picture on the calling thread alone, whatever its size, for a caller that
  // converts several side by side.
  bool one_thread = false;
  // The whole stream's length, where it is known (a regular file): tokens past the
  // last pixel that are never read then count in the damage too.
  std::optional<std::uint64_t> stream_size;
  // Once set, the conversion ends at its next piece of input, or before its output
  // takes its name, and leaves no output.
  const std::atomic<bool>* stop = nullptr;
  // Raised by every piece of input read.
  std::atomic<std::uint64_t>* bytes_read = nullptr;
  // Called the moment the output is in place, while the conversion still holds its
  // memory and threads (run.h tells why).
  std::function<void()> committed;
};

struct conversion {
  enum outcome {
    done,           // converted, or checked
    unreadable,     // the input cannot be read
    not_b1,         // shorter than the header, or without the magic
    too_large,      // 2^30 pixels or more
    out_of_memory,  // for the picture or the buffers
    create_error,   // the output cannot be created or take its name
    write_error,    // writing the output failed
    damaged,        // damaged, and refused for it
    stopped,        // options.stop came first
  };
  outcome what = done;
  b1_damage damage;  // what the decoder repaired, once the stream was read
};

conversion convert_input(input_file& input, const std::string& output_path,
                         const conversion_options& options);

}  // namespace dralk

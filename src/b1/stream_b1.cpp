// Reading the token stream into the decoder, on the caller's thread or on one of its
// own with a writer behind it.
#include <algorithm>
#include <memory>

#include "dralk/b1.h"

namespace dralk {

namespace {

// Reads pieces into the decoder until the end of the stream, or until every pixel is
// written: the rest could only be dropped, and a pipe may never end. A split decoder
// waits for whole pieces, so that each keeps its threads busy. Calls settled() after
// each piece. Allocates nothing. False on a read error.
template <typename F>
bool read_into(b1_decoder& decoder, const b1_source& read, std::span<std::uint8_t> piece,
               F settled) {
  const bool whole_pieces = decoder.splits();
  std::size_t have = 0;
  while (!decoder.full()) {
    const std::optional<std::size_t> got = read(piece.subspan(have));
    if (!got) return false;
    have += *got;
    const bool at_end = *got == 0;
    if (at_end || have == piece.size() || !whole_pieces) {
      decoder.feed(piece.first(have));
      have = 0;
      settled();
    }
    if (at_end) break;
  }
  return true;
}

// Left unwritten: the reads fill it.
std::unique_ptr<std::uint8_t[]> piece_for(const b1_decoder& decoder) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(decoder.piece_size());
}

}  // namespace

bool decode_stream(b1_decoder& decoder, const b1_source& read) {
  const auto piece = piece_for(decoder);
  const bool ok = read_into(decoder, read, {piece.get(), decoder.piece_size()}, [] {});
  decoder.end_stream();
  return ok;
}

background_decoding::background_decoding(b1_decoder& decoder, b1_source read)
    : decoder_(decoder), read_(std::move(read)), piece_(piece_for(decoder)), thread_([this] {
        ok_ = read_into(decoder_, read_, {piece_.get(), decoder_.piece_size()},
                        [this] { progress_.advance_to(decoder_.settled_rows()); });
        decoder_.end_stream();
        // All rows, so that the writer ends either way.
        progress_.advance_to(decoder_.picture().height());
      }) {}

bool background_decoding::join() {
  if (thread_.joinable()) thread_.join();
  return ok_;
}

}  // namespace dralk

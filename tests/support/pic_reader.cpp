// A PIC reader built from the format's read-back rule alone, with its own colour table
// (a plain linear scan), so that it checks the writer rather than mirrors it.
#include <array>
#include <cstddef>

#include "picture.h"

namespace testing_support {

namespace {

// Thrown from any depth of the bit reading and caught in read_pic and read_pic_points, which turn
// it into an error text or an empty result.
struct stream_error {
  std::string what;
};

// Takes bits from the top of each byte down and throws once the bytes run out. It keeps a
// reference, so the vector must outlive it. Positions count bits from the start of the whole
// vector, not from `from`.
class bit_reader {
 public:
  bit_reader(const std::vector<std::uint8_t>& bytes, std::size_t from)
      : bytes_(bytes), at_(from * 8) {}
  unsigned bit() {
    if (at_ >= bytes_.size() * 8) throw stream_error{"stream ends inside a code"};
    const unsigned b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  std::uint32_t bits(unsigned n) {
    std::uint32_t v = 0;
    while (n-- > 0) v = v << 1 | bit();
    return v;
  }
  std::size_t position() const { return at_; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_;
};

// One bits lengthen the code and a zero ends them: c is their number plus one, and c value bits
// follow. The bits 1 0 0 1 give c = 2 and value 1, so the length is 4 - 1 + 1 = 4. The shortest
// length is 1.
std::uint64_t read_length(bit_reader& in) {
  unsigned c = 1;
  while (in.bit() == 1)
    if (++c > 31) throw stream_error{"length code too long"};
  return (std::uint64_t{1} << c) - 1 + in.bits(c);  // n = (2^c + value) - 1
}

// Direction codes 10 (0), 01 (-1), 11 (+1), 0010 (-2), 0011 (+2); 000 ends the chain.
bool read_direction(bit_reader& in, int& dx) {
  if (in.bit() == 1) {
    dx = in.bit() == 1 ? 1 : 0;
    return true;
  }
  if (in.bit() == 1) {
    dx = -1;
    return true;
  }
  if (in.bit() == 0) return false;
  dx = in.bit() == 1 ? 2 : -2;
  return true;
}

}  // namespace

// Slot 0 starts as the newest, so its successor, slot 1, is the oldest and takes the first new
// colour.
linear_color_table::linear_color_table() {
  for (int k = 0; k < 128; ++k) {
    next_[k] = (k + 1) % 128;
    prev_[k] = (k + 127) % 128;
  }
}

// A new table holds 0 in all slots, so black is found in slot 0 before anything has been inserted.
int linear_color_table::find(std::uint16_t c) const {
  for (int k = 0; k < 128; ++k)
    if (color_[k] == c) return k;
  return -1;
}

void linear_color_table::use(int j) {
  // Relinking the newest slot behind itself would break the circle.
  if (j == newest_) return;
  // The slot has to leave the circle before it is linked in behind the newest, because it may be
  // the oldest, which is the newest's own successor. In a new table use(5) joins 4 to 6 and gives
  // 0, 5, 1, so slot 1 is still the oldest.
  prev_[next_[j]] = prev_[j];
  next_[prev_[j]] = next_[j];
  prev_[next_[newest_]] = j;
  next_[j] = next_[newest_];
  next_[newest_] = j;
  prev_[j] = newest_;
  newest_ = j;
}

int linear_color_table::insert(std::uint16_t c) {
  // The oldest slot becomes the newest just by moving the mark; the links stay as they are.
  newest_ = next_[newest_];
  color_[newest_] = c;
  return newest_;
}

pic_read read_pic(const std::vector<std::uint8_t>& file) {
  pic_read result;
  static const std::string magic = "PIC/MM/XSS:\x1A";
  if (file.size() < 21 || std::string(file.begin(), file.begin() + 12) != magic || file[12] != 0 ||
      file[13] != 0 || file[14] != 0 || file[15] != 0 || file[16] != 15) {
    result.error = "bad header";
    return result;
  }
  const std::uint32_t w = std::uint32_t{file[17]} << 8 | file[18];
  const std::uint32_t h = std::uint32_t{file[19]} << 8 | file[20];
  const std::size_t total = std::size_t{w} * h;
  if ((file.size() - 21) % 4 != 0) {
    result.error = "data is not in whole 4-byte groups";
    return result;
  }
  // Colours are 16-bit values from 0 up, so -1 cannot be mistaken for one, and black can be a
  // change point.
  constexpr int unset = -1;
  std::vector<int> points(total, unset);
  try {
    bit_reader in(file, 21);
    linear_color_table table;
    // Starting at -1 lets the shortest length, 1, reach pixel 0. The stream ends with a length
    // that lands exactly on total.
    std::int64_t pos = -1;
    for (;;) {
      pos += static_cast<std::int64_t>(read_length(in));
      if (pos == static_cast<std::int64_t>(total)) break;
      if (pos > static_cast<std::int64_t>(total)) throw stream_error{"runs past the picture"};
      const auto at = static_cast<std::size_t>(pos);
      // Chains fill in points on later rows ahead of pos; a length may pass over such a point but
      // not stop on it.
      if (points[at] != unset) throw stream_error{"writes a change point twice"};
      std::uint16_t color;
      if (in.bit() == 1) {
        const int slot = static_cast<int>(in.bits(7));
        table.use(slot);
        color = table.color(slot);
      } else {
        // The shift puts back the clear bit 0, so the colour compares directly with table entries
        // and with pic_colors.
        color = static_cast<std::uint16_t>(in.bits(15) << 1);
        if (table.find(color) != -1) throw stream_error{"a miss on a colour in the table"};
        table.insert(color);
      }
      points[at] = color;
      if (in.bit() == 1) {
        std::int64_t cx = static_cast<std::int64_t>(at % w);
        std::size_t r = at / w;
        int dx = 0;
        bool any = false;
        while (read_direction(in, dx)) {
          any = true;
          cx += dx;
          ++r;
          if (r >= h || cx < 0 || cx >= static_cast<std::int64_t>(w))
            throw stream_error{"chain leaves the picture"};
          int& p = points[r * w + static_cast<std::size_t>(cx)];
          if (p != unset) throw stream_error{"chain meets a change point"};
          p = color;
        }
        if (!any) throw stream_error{"empty chain"};
      }
    }
    // The trailer: 8 + 31 zero bits, of which only whole groups are in the file.
    const std::size_t end_bits = in.position() + 39;
    // Positions include the 21 header bytes. With 21 bits of data, (21 + 39) / 32 is 1 and the
    // file has 25 bytes; with 25 bits it is 2, and 29 bytes.
    const std::size_t expected_size = 21 + (end_bits - 21 * 8) / 32 * 4;
    if (file.size() != expected_size) throw stream_error{"wrong file length after the trailer"};
    while (in.position() < file.size() * 8)
      if (in.bit() != 0) throw stream_error{"trailer bits are not zero"};
  } catch (const stream_error& e) {
    result.error = e.what;
    return result;
  }
  result.colors.resize(total);
  // Pixels before the first change point are black; after that each pixel keeps the colour of the
  // latest point in reading order, across row ends too.
  std::uint16_t color = 0;
  for (std::size_t i = 0; i < total; ++i) {
    if (points[i] != unset) color = static_cast<std::uint16_t>(points[i]);
    result.colors[i] = color;
  }
  result.ok = true;
  result.width = w;
  result.height = h;
  return result;
}

std::vector<pic_point> read_pic_points(const std::vector<std::uint8_t>& bytes, std::size_t from_bit,
                                       std::size_t count) {
  std::vector<pic_point> points;
  try {
    bit_reader in(bytes, 0);
    // Skipping bit by bit makes a start beyond the end throw, and so return an empty list.
    for (std::size_t i = 0; i < from_bit; ++i) in.bit();
    while (points.size() < count) {
      pic_point p;
      p.run = read_length(in);
      p.hit = in.bit() == 1;
      p.color = in.bits(p.hit ? 7 : 15);
      p.chain = in.bit() == 1;
      points.push_back(p);
    }
  } catch (const stream_error&) {
    return {};
  }
  return points;
}

std::vector<std::uint16_t> pic_colors(const picture& p) {
  std::vector<std::uint16_t> out;
  out.reserve(p.pixels.size());
  for (const std::uint16_t v : p.pixels) {
    // Blue moves from the top to the bottom: 0x7C00, full blue, becomes 0x003E.
    const unsigned blue = (v >> 10) & 31, green = (v >> 5) & 31, red = v & 31;
    out.push_back(static_cast<std::uint16_t>(green << 11 | red << 6 | blue << 1));
  }
  return out;
}

}  // namespace testing_support

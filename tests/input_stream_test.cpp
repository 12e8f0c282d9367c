// The input and the output as streams: the real binary reading and writing FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "converted.h"
#include "picture.h"
#include "run_binary.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using testing_support::temp_dir;

// Writes `head` into the FIFO at path, then zeros (count-0 copies) until the reader
// goes away, or for at most 20 s. Says whether the reader went away.
class endless_writer {
 public:
  endless_writer(std::string path, bytes head)
      : thread_([this, path = std::move(path), head = std::move(head)] {
          const int fd = ::open(path.c_str(), O_WRONLY);
          if (fd < 0) return;
          const bytes zeros(1 << 16, 0);
          bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (ok && std::chrono::steady_clock::now() < until)
            ok = ::write(fd, zeros.data(), zeros.size()) > 0;
          reader_left_ = !ok && errno == EPIPE;
          ::close(fd);
        }) {}
  bool reader_left() {
    thread_.join();
    return reader_left_;
  }

 private:
  std::atomic<bool> reader_left_{false};
  std::thread thread_;
};

TEST(FifoInput, AnEndlessStreamEndsOnceEveryPixelIsWritten) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the end from EPIPE
  std::mt19937 rng(21);
  const bytes small{'b', '1', 0, 2, 0, 1, 0, 0, 0x81, 0x23, 0xFF, 0x45};
  // Large enough to be decoded on several threads, behind the writer.
  const bytes large = testing_support::encode_b1(testing_support::gradient(700, 500, rng));
  for (const bytes* file : {&small, &large}) {
    for (const bool pic : {false, true}) {
      const temp_dir dir;
      ASSERT_EQ(::mkfifo(dir.file("img.b1").c_str(), 0600), 0);
      endless_writer writer(dir.file("img.b1"), *file);
      const auto run = testing_support::run_dralk(dir.path(), {"img", pic ? "p" : "b"});
      EXPECT_TRUE(writer.reader_left()) << "dralk read on";
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(testing_support::read_bytes(dir.file(pic ? "img.pic" : "img.bmp")),
                converted(*file, pic))
          << file->size() << " bytes, " << (pic ? "PIC" : "BMP");
    }
  }
}

// Reads all that a FIFO is sent, on a thread of its own.
class fifo_reader {
 public:
  explicit fifo_reader(std::string path)
      : path_(std::move(path)), thread_([this] {
          const int fd = ::open(path_.c_str(), O_RDONLY);
          if (fd < 0) return;
          std::uint8_t buffer[1 << 16];
          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got_.insert(got_.end(), buffer, buffer + n);
          ::close(fd);
        }) {}
  // Once the writer is gone.
  bytes take() {
    // A writer that never came: the reader's open is let go.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    thread_.join();
    return got_;
  }

 private:
  std::string path_;
  bytes got_;
  std::thread thread_;
};

// A FIFO under the output's name is written to, as a plain create would: the BMP,
// whose rows go bottom-up, in the file's order too.
TEST(FifoOutput, APipeUnderTheOutputsNameGetsTheWholeFile) {
  std::mt19937 rng(22);
  const bytes small = testing_support::encode_b1(testing_support::gradient(33, 7, rng));
  // Large enough for several threads and for the writer behind the decoder.
  const bytes large = testing_support::encode_b1(testing_support::gradient(2048, 1100, rng));
  for (const bytes* file : {&small, &large}) {
    for (const bool pic : {false, true}) {
      const temp_dir dir;
      testing_support::write_bytes(dir.file("img.b1"), *file);
      const std::string output = dir.file(pic ? "img.pic" : "img.bmp");
      ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
      fifo_reader reader(output);
      const auto run = testing_support::run_dralk(dir.path(), {"img", pic ? "p" : "b"});
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(reader.take(), converted(*file, pic))
          << file->size() << " bytes, " << (pic ? "PIC" : "BMP");
    }
  }
}

// The picture fills exactly at the end of a piece, and the pipe stays open with
// nothing more in it: a conversion that read on (ahead of the decoder, say) would wait
// forever. Large enough for the decoder on several threads, where the machine has them.
TEST(FifoInput, APipeThatStaysOpenEndsWithThePieceThatFillsThePicture) {
  std::mt19937 rng(22);
  const bytes picture = testing_support::encode_b1(testing_support::flat_areas(2048, 2048, rng, 6));
  // Count-0 copies right after the header write nothing; they bring the stream to a
  // whole number of the split decoder's pieces, which every smaller piece size divides.
  const std::size_t piece = 2 * dralk::b1_split_sizes{}.window_tokens;
  const std::size_t tokens = picture.size() - 8;
  ASSERT_LE(tokens, piece);
  bytes file(picture.begin(), picture.begin() + 8);
  file.resize(8 + piece - tokens, 0);
  file.insert(file.end(), picture.begin() + 8, picture.end());

  const temp_dir dir;
  testing_support::fifo_feed input(dir.file("img.b1"), file);
  testing_support::child_process dralk(
      dir.path(), {}, testing_support::exec_body({testing_support::dralk_binary()}, {"img"}));
  input.feed(1.0);
  EXPECT_TRUE(testing_support::eventually([&] {
    return std::filesystem::exists(dir.file("img.bmp"));
  })) << "dralk waited for more of the pipe";
  const auto run = dralk.wait();  // a dralk that hangs is killed here
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(testing_support::read_bytes(dir.file("img.bmp")), converted(file, false));
}

}  // namespace

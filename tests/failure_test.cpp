// Failing disks, missing memory and odd directories: the run reports the failure,
// leaves no partial file and keeps an older file of that name as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sched.h>

#include <csignal>
#include <random>

#include "converted.h"
#include "dralk/b1.h"
#include "dralk/run.h"
#include "files.h"
#include "picture.h"
#include "run_binary.h"

namespace {

using testing_support::temp_dir;
using bytes = std::vector<std::uint8_t>;

bytes test_card_b1(std::uint32_t width = 64, std::uint32_t height = 48) {
  return testing_support::encode_b1(testing_support::test_card(width, height), nullptr, true);
}

// A full disk: the file-size limit makes writes past it fail with EFBIG. A shell leaves
// SIGXFSZ at its default, which would end the program at the first such write, unless
// the program ignores it itself; the child here may ignore it beforehand as well.
std::function<void()> file_size_limit(rlim_t limit, bool ignored = false) {
  return [limit, ignored] {
    std::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL);
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
  };
}

// Holds the calling process to its first `processors` usable processors.
void on_processors(int processors) {
  cpu_set_t all, some;
  CPU_ZERO(&some);
  if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
  for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < processors; ++c)
    if (CPU_ISSET(c, &all)) CPU_SET(c, &some), ++taken;
  ::sched_setaffinity(0, sizeof some, &some);
}

struct writer_case {
  const char* name;
  const char* flag;
  const char* output;
  std::uint32_t width, height;  // large pictures are written behind the decoder thread
};

class FullDisk : public ::testing::TestWithParam<writer_case> {};

// The size of the output with room enough.
std::size_t output_size(const writer_case& c) {
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), test_card_b1(c.width, c.height));
  const char* flag = c.flag;
  const char* output = c.output;
  testing_support::run_dralk(dir.path(), {"img", flag});
  return dir.contents()[output].size();
}

TEST_P(FullDisk, ReportsTheWriteErrorAndLeavesNothingHalfWritten) {
  const auto& [name, flag, output, width, height] = GetParam();
  const std::size_t full = output_size(GetParam());
  ASSERT_GT(full, 100u);
  for (const rlim_t limit : {rlim_t{0}, rlim_t{30}, rlim_t{full - 1}}) {
    for (const bool older : {false, true}) {
      for (const bool ignored : {false, true}) {
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's runtime writes a file of its own before main(), which
        // no limit of 0 lets through.
        if (limit == 0 && !ignored) continue;
#endif
        temp_dir dir;
        testing_support::write_bytes(dir.file("img.b1"), test_card_b1(width, height));
        const bytes old_bytes{'o', 'l', 'd'};
        if (older) testing_support::write_bytes(dir.file(output), old_bytes);
        const auto before = dir.contents();
        const auto r =
            testing_support::run_dralk(dir.path(), {"img", flag}, file_size_limit(limit, ignored));
        const std::string where = "limit " + std::to_string(limit) + (older ? ", older file" : "") +
                                  (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default");
        EXPECT_EQ(r.out, std::string("file write error.[") + output + "]\n") << where;
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(dir.contents(), before) << where;
      }
    }
  }
}

TEST_P(FullDisk, JustEnoughRoomConverts) {
  const auto& [name, flag, output, width, height] = GetParam();
  const std::size_t full = output_size(GetParam());
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), test_card_b1(width, height));
  const auto r = testing_support::run_dralk(dir.path(), {"img", flag}, file_size_limit(full));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.contents()[output].size(), full);
}

INSTANTIATE_TEST_SUITE_P(Writers, FullDisk,
                         ::testing::Values(writer_case{"bmp", "b", "img.bmp", 64, 48},
                                           writer_case{"pic", "p", "img.pic", 64, 48},
                                           writer_case{"large_bmp", "b", "img.bmp", 800, 600},
                                           writer_case{"large_pic", "p", "img.pic", 800, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Output, ACreateErrorBehindTheDecoderLeavesEverythingAsItWas) {
  for (const char* flag : {"b", "p"}) {
    temp_dir dir;
    testing_support::write_bytes(dir.file("img.b1"), test_card_b1(800, 600));
    const std::string output = std::string("img.") + (flag[0] == 'p' ? "pic" : "bmp");
    std::filesystem::create_directory(dir.path() / output);
    const auto before = dir.contents();
    const auto r = testing_support::run_dralk(dir.path(), {"img", flag});
    EXPECT_EQ(r.out, "file create errror.[" + output + "]\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.contents(), before);
  }
}

TEST(Output, HasThePermissionsOfAPlainCreate) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    temp_dir dir;
    testing_support::write_bytes(dir.file("img.b1"), test_card_b1());
    const auto r = testing_support::run_dralk(dir.path(), {"img"}, [mask] { ::umask(mask); });
    ASSERT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("img.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

// A large output has its room on the disk set aside before it is written: all of it is
// the file's, and none is left over past its end.
TEST(Output, ALargeOutputTakesTheRoomOfItsBytesAlone) {
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), test_card_b1(1024, 768));
  ASSERT_EQ(testing_support::run_dralk(dir.path(), {"img"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("img.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 54 + 1024 * 768 * 3);
  EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512,
            (static_cast<std::uint64_t>(st.st_size) + 4095) / 4096 * 4096);
}

TEST(Output, AnUnwritableDirectoryIsACreateError) {
  // With no older file to write in place, the output cannot be created.
  for (const char* flag : {"b", "p"}) {
    temp_dir dir;
    testing_support::write_bytes(dir.file("img.b1"), test_card_b1(800, 600));
    ::chmod(dir.file("img.b1").c_str(), 0644);
    ::chmod(dir.path().c_str(), 0555);
    const auto before = dir.contents();
    const auto r =
        testing_support::run_dralk(dir.path(), {"img", flag}, testing_support::as_ordinary_user);
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(r.out,
              std::string("file create errror.[img.") + (flag[0] == 'p' ? "pic" : "bmp") + "]\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.contents(), before);
  }
}

// Threads that cannot be had: the run takes fewer, down to none beside its own, and
// writes the file of a run on one processor. The limit on processes of the ordinary user
// leaves the first `limit` - 1 threads; on two processors a picture this large takes the
// PIC writer's two stages, and detailed enough not to count as flat, with chains common
// enough for its search to be split.
TEST(Threads, TheRunDoesWithoutThoseItCannotHave) {
  std::mt19937 rng(11);
  const auto file =
      testing_support::encode_b1(testing_support::noise(2048, 1024, rng, 8), nullptr, true);
  const auto on_two = [] { on_processors(2); };
  for (const char* flag : {"b", "p"}) {
    const std::string output = std::string("img.") + (flag[0] == 'p' ? "pic" : "bmp");
    temp_dir plain;
    testing_support::write_bytes(plain.file("img.b1"), file);
    ASSERT_EQ(
        testing_support::run_dralk(plain.path(), {"img", flag}, [] { on_processors(1); }).status,
        0);
    const auto expected = plain.contents()[output];
    for (const rlim_t limit : {1, 2, 3, 4, 5, 64}) {
      temp_dir dir;
      ::chmod(dir.path().c_str(), 0777);
      testing_support::write_bytes(dir.file("img.b1"), file);
      ::chmod(dir.file("img.b1").c_str(), 0644);
      const auto r = testing_support::run_dralk(dir.path(), {"img", flag}, [&] {
        on_two();
        testing_support::as_ordinary_user();
        const rlimit l{limit, limit};
        ::setrlimit(RLIMIT_NPROC, &l);
      });
      EXPECT_EQ(r.status, 0) << flag << " " << limit << " " << r.out;
      EXPECT_EQ(dir.contents()[output], expected) << flag << " " << limit;
    }
  }
}

// A disk that fails from some byte of the input on: the driver in a forked child, with
// the input layer's fault switched on. The picture is complete at byte `needed`; an
// error there or anywhere after it never fails the run, on any number of processors,
// however far the input is read ahead (on three or more, 4 MiB ahead of the piece being
// decoded). An error in the last byte the picture needs does.
TEST(ReadError, PastTheBytesThePictureNeedsItNeverFailsTheRun) {
  std::mt19937 rng(30);
  const auto p = testing_support::gradient(2048, 1024, rng);
  bytes file = testing_support::encode_b1(p, &rng, true);
  std::size_t needed = file.size();
  {
    // With one byte fewer the picture is not full.
    dralk::b1_decoder decoder({p.width, p.height});
    decoder.feed(std::span(file).subspan(8, file.size() - 9));
    ASSERT_FALSE(decoder.full());
  }
  file.resize(file.size() + (std::size_t{3} << 20), 0);  // count-0 copies, never needed
  const int usable = [] {
    cpu_set_t all;
    return ::sched_getaffinity(0, sizeof all, &all) == 0 ? CPU_COUNT(&all) : 1;
  }();
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), file);
  for (const char* flag : {"b", "p"}) {
    const bytes expected = converted(file, flag[0] == 'p');
    const std::string output = flag[0] == 'p' ? "img.pic" : "img.bmp";
    for (const int processors : {1, 2, 3, usable}) {
      for (const auto& [fail_at, ok] :
           {std::pair{needed - 1, false}, std::pair{needed, true}, std::pair{needed + 1, true},
            std::pair{needed + (1 << 16), true}, std::pair{needed + (1 << 20), true}}) {
        std::filesystem::remove(dir.path() / output);
        testing_support::child_process child(
            dir.path(), [processors] { on_processors(processors); },
            [fail_at, flag] {
              dralk::input_file::fail_reads_from(fail_at);
              const std::vector<std::string_view> args{"dralk", "img", flag};
              const dralk::run_result r = dralk::run(args);
              std::fputs(r.message.c_str(), stdout);
              return r.status;
            });
        const auto r = child.wait();
        const std::string where = std::string(flag) + ", " + std::to_string(processors) +
                                  " processors, failing at " + std::to_string(fail_at) + " of " +
                                  std::to_string(needed);
        if (ok) {
          EXPECT_EQ(r.out, "") << where;
          EXPECT_EQ(r.status, 0) << where;
          EXPECT_TRUE(testing_support::read_bytes(dir.file(output)) == expected) << where;
        } else {
          EXPECT_EQ(r.out, "file open error![img]\n") << where;
          EXPECT_EQ(r.status, 1) << where;
          EXPECT_FALSE(std::filesystem::exists(dir.path() / output)) << where;
        }
      }
    }
  }
}

TEST(ReadError, InTheHeaderItIsAnUnreadableInput) {
  // Not a file too short to convert: the header was cut short by the error.
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), test_card_b1());
  for (const std::uint64_t fail_at : {0, 1, 7}) {
    testing_support::child_process child(dir.path(), {}, [fail_at] {
      dralk::input_file::fail_reads_from(fail_at);
      const std::vector<std::string_view> args{"dralk", "img"};
      const dralk::run_result r = dralk::run(args);
      std::fputs(r.message.c_str(), stdout);
      return r.status;
    });
    const auto r = child.wait();
    EXPECT_EQ(r.out, "file open error![img]\n") << fail_at;
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Memory, APixelBufferThatCannotBeHadIsReported) {
#if defined(DRALK_SANITIZED)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  for (const char* flag : {"b", "p"}) {
    temp_dir dir;
    // 65535 x 16384 pixels: 2 GiB of buffer, under a 256 MiB address-space limit.
    const bytes file{'b', '1', 0xFF, 0xFF, 0x40, 0x00, 0, 0, 0x80, 0x01};
    testing_support::write_bytes(dir.file("big.b1"), file);
    const auto r = testing_support::run_dralk(dir.path(), {"big", flag}, [] {
      const rlimit r{rlim_t{256} << 20, rlim_t{256} << 20};
      ::setrlimit(RLIMIT_AS, &r);
    });
    EXPECT_EQ(r.out, "memory allocation error.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.contents().size(), 1u);
  }
#endif
}

}  // namespace

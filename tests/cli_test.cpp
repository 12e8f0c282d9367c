// The command line, end to end: the real binary in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "converted.h"
#include "dralk/run.h"
#include "golden_files.h"
#include "run_binary.h"
#include "thread_counts.h"

namespace {

using testing_support::temp_dir;
using listing = std::map<std::string, std::string>;  // file -> what it holds

// The no-argument case expects this on standard output, with exit status 1.
const std::string usage = "dralk file [flag]\n  flag:b=BMP,p=PIC\n";
// With ".bmp" added the name is 204 characters, still within the usual 255-byte limit for one file
// name.
const std::string long_name(200, 'n');

// "bars.b1" and the like are golden files; "text:..." is literal; "/" marks a directory.
std::vector<std::uint8_t> content(const std::string& what) {
  // "text:" with nothing after it gives an empty file, which the "empty file" case relies on.
  if (what.rfind("text:", 0) == 0) return {what.begin() + 5, what.end()};
  if (what.rfind("hex:", 0) == 0) {
    std::vector<std::uint8_t> b;
    // Two digits make one byte, so "hex:6231" gives 0x62, 0x31. The bound i + 1 drops an odd digit
    // at the end.
    for (std::size_t i = 4; i + 1 < what.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::stoi(what.substr(i, 2), nullptr, 16)));
    return b;
  }
  return golden(what);
}

// A listing is a sorted map, so "sub/" comes before "sub/img.b1" and the directory exists by the
// time a file is written into it. Names must not be empty, because back() is called on them.
void lay_out(const temp_dir& dir, const listing& files) {
  for (const auto& [name, what] : files) {
    if (name.back() == '/') {
      std::filesystem::create_directories(dir.path() / name);
    } else {
      testing_support::write_bytes(dir.file(name), content(what));
    }
  }
}

// Turns a listing into the form that the directory's contents are compared in. A directory keeps
// its trailing slash in the key and holds no bytes, so "img.b1/" cannot pass for an empty file
// "img.b1".
std::map<std::string, std::vector<std::uint8_t>> expected(const listing& files) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& [name, what] : files)
    out[name] = name.back() == '/' ? std::vector<std::uint8_t>{} : content(what);
  return out;
}

struct cli_case {
  // Becomes part of the test's name, with every character but letters and digits replaced.
  std::string what;
  std::vector<std::string> args;
  listing before;
  // Standard output, where the program's error messages are expected too; standard error must stay
  // empty in every case.
  std::string out;
  int status;
  listing after;  // the whole directory after the run
};

class CommandLine : public ::testing::TestWithParam<cli_case> {};

// Each case gets a directory of its own, and the whole of it is compared after the run. A changed
// input, a stray file or an output left behind by a failed run therefore fails the test, as a
// wrong output does.
TEST_P(CommandLine, Run) {
  const cli_case& c = GetParam();
  temp_dir dir;
  lay_out(dir, c.before);
  const auto result = testing_support::run_dralk(dir.path(), c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(dir.contents(), expected(c.after));
}

// Golden inputs, each followed by its expected output: bars as BMP, edges as PIC. A case thus
// shows by its files which format it expects.
const std::string B = "bars.b1", BMP = "bars.bmp", E = "edges.b1", PIC = "edges.pic";

// The naming rule behind the first cases: the argument is cut at its first dot, ".b1" is added for
// the input, and the output takes what follows the last backslash or colon. So "C:\pics\img" reads
// "C:\pics\img.b1" but writes "img.bmp", while "..\pics\img" is cut to nothing and reads ".b1". A
// slash does not count as a separator, so "sub/img" writes into sub.
std::vector<cli_case> cases() {
  // In the hex inputs the width and height follow the bytes 62 31, high byte first: 8000 8000 is
  // 32768 x 32768, or 2^30 pixels, which is refused. A picture of 0 x 0 is no error and still gets
  // an output file. Where a run fails, the listings before and after are the same.
  std::vector<cli_case> v = {
      {"no argument", {}, {{"img.b1", B}}, usage, 1, {{"img.b1", B}}},
      {"user extension replaced",
       {"img.xyz"},
       {{"img.b1", B}},
       "",
       0,
       {{"img.b1", B}, {"img.bmp", BMP}}},
      {"cut at the first dot", {"a.b.c"}, {{"a.b1", B}}, "", 0, {{"a.b1", B}, {"a.bmp", BMP}}},
      {"no extension", {"noext"}, {{"noext.b1", B}}, "", 0, {{"noext.b1", B}, {"noext.bmp", BMP}}},
      {"drive and backslashes",
       {"C:\\pics\\img"},
       {{"C:\\pics\\img.b1", B}},
       "",
       0,
       {{"C:\\pics\\img.b1", B}, {"img.bmp", BMP}}},
      {"colon", {"a:img"}, {{"a:img.b1", B}}, "", 0, {{"a:img.b1", B}, {"img.bmp", BMP}}},
      {"leading dots leave an empty stem", {"..\\pics\\img"}, {}, "file open error![]\n", 1, {}},
      {"the empty stem opens .b1",
       {"..\\pics\\img"},
       {{".b1", B}},
       "",
       0,
       {{".b1", B}, {".bmp", BMP}}},
      {"a dot in a directory cuts there",
       {"old.dir\\img"},
       {{"old.b1", B}},
       "",
       0,
       {{"old.b1", B}, {"old.bmp", BMP}}},
      {"a dot in a directory, no such stem",
       {"old.dir\\img"},
       {{"old.dir\\img.b1", B}},
       "file open error![old]\n",
       1,
       {{"old.dir\\img.b1", B}}},
      {"trailing backslash: empty base name",
       {"img\\"},
       {{"img\\.b1", B}},
       "",
       0,
       {{"img\\.b1", B}, {".bmp", BMP}}},
      {"slash is no separator",
       {"sub/img"},
       {{"sub/", ""}, {"sub/img.b1", B}},
       "",
       0,
       {{"sub/", ""}, {"sub/img.b1", B}, {"sub/img.bmp", BMP}}},
      {"extra arguments ignored",
       {"img", "p", "b"},
       {{"img.b1", E}},
       "",
       0,
       {{"img.b1", E}, {"img.pic", PIC}}},
      {"missing input names the stem",
       {"img.xyz"},
       {{"img.b2", B}},
       "file open error![img]\n",
       1,
       {{"img.b2", B}}},
      {"input is a directory",
       {"img"},
       {{"img.b1/", ""}},
       "file open error![img]\n",
       1,
       {{"img.b1/", ""}}},
      {"not a b1 file",
       {"img"},
       {{"img.b1", "text:BM not a picture"}},
       "This file cannot convert!\n",
       1,
       {{"img.b1", "text:BM not a picture"}}},
      {"empty file",
       {"img", "p"},
       {{"img.b1", "text:"}},
       "This file cannot convert!\n",
       1,
       {{"img.b1", "text:"}}},
      {"header cut short",
       {"img"},
       {{"img.b1", "hex:62310001000100"}},
       "This file cannot convert!\n",
       1,
       {{"img.b1", "hex:62310001000100"}}},
      {"2^30 pixels",
       {"img", "p"},
       {{"img.b1", "hex:623180008000000080"}},
       "This file cannot convert!\n",
       1,
       {{"img.b1", "hex:623180008000000080"}}},
      {"65535 x 65535",
       {"img"},
       {{"img.b1", "hex:6231FFFFFFFF0000"}},
       "This file cannot convert!\n",
       1,
       {{"img.b1", "hex:6231FFFFFFFF0000"}}},
      {"empty picture",
       {"img", "p"},
       {{"img.b1", "hex:6231000000000000"}},
       "",
       0,
       {{"img.b1", "hex:6231000000000000"},
        {"img.pic", "hex:5049432F4D4D2F5853533A1A000000000F0000000000000000"}}},
      {"a long name",
       {long_name + ".b1"},
       {{long_name + ".b1", B}},
       "",
       0,
       {{long_name + ".b1", B}, {long_name + ".bmp", BMP}}},
      {"an existing output is replaced",
       {"img"},
       {{"img.b1", B}, {"img.bmp", "text:older"}},
       "",
       0,
       {{"img.b1", B}, {"img.bmp", BMP}}},
      {"a directory named like the output",
       {"img", "p"},
       {{"img.b1", E}, {"img.pic/", ""}},
       "file create errror.[img.pic]\n",
       1,
       {{"img.b1", E}, {"img.pic/", ""}}},
  };
  // Either case of the letter will do, and so will a longer word that starts with it.
  for (const std::string flag : {"p", "P", "pic", "PIC"})
    v.push_back({"flag " + flag + " selects PIC",
                 {"img", flag},
                 {{"img.b1", E}},
                 "",
                 0,
                 {{"img.b1", E}, {"img.pic", PIC}}});
  // An unknown flag is not an error: "x", "-p" and even an empty argument fall back to BMP without
  // a message.
  for (const std::string flag : {"b", "B", "x", "-p", ""})
    v.push_back({"flag '" + flag + "' selects BMP",
                 {"img", flag},
                 {{"img.b1", B}},
                 "",
                 0,
                 {{"img.b1", B}, {"img.bmp", BMP}}});
  // The names double as golden file names, so content() fetches both the input and the expected
  // PIC through golden().
  for (const std::string name : {"square", "edges"})
    v.push_back({"worked example " + name,
                 {name, "p"},
                 {{name + ".b1", name + ".b1"}},
                 "",
                 0,
                 {{name + ".b1", name + ".b1"}, {name + ".pic", name + ".pic"}}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<cli_case>& info) {
                           // GoogleTest wants unique names of letters, digits and underscores. The
                           // index makes them unique even if two descriptions come out alike; the
                           // second case becomes "1_user_extension_replaced".
                           std::string name = std::to_string(info.index) + "_";
                           // The cast matters because std::isalnum is undefined for a negative
                           // char.
                           for (const char c : info.param.what)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace

namespace {

TEST(CommandLineRoundTrip, LargePicturesWrittenBehindTheDecoderAreTheSameBytes) {
  // Large outputs are written while the input is still being decoded; the bytes are
  // those of the writers run on the finished picture.
  std::mt19937 rng(5);
  // Shared by all rounds, so from the second round on each run also has to replace a longer or
  // shorter output of the round before.
  temp_dir dir;
  for (int round = 0; round < 4; ++round) {
    // At most 999 x 999 = 998001 pixels, below the 2^21 from which conversion_threads may give
    // more than one thread to the writer or the decoder.
    const std::uint32_t w = 300 + rng() % 700, h = 700 + rng() % 300;
    const auto p = round % 2 ? testing_support::flat_areas(w, h, rng, 1 + rng() % 200)
                             : testing_support::gradient(w, h, rng);
    const auto file = testing_support::encode_b1(p, &rng, true);
    testing_support::write_bytes(dir.file("big.b1"), file);
    for (const bool pic : {false, true}) {
      const auto r = testing_support::run_dralk(dir.path(), {"big", pic ? "p" : "b"});
      // The output is shown on failure because the program reports its errors there.
      ASSERT_EQ(r.status, 0) << r.out;
      ASSERT_EQ(testing_support::read_bytes(dir.file(pic ? "big.pic" : "big.bmp")),
                converted(file, pic))
          << "round " << round << (pic ? " PIC" : " BMP");
    }
  }
}

// Needs no golden files: the PIC is read back by the test's own reader and its colors are compared
// with those of the picture that was encoded. The fixed seed makes a failing round repeatable.
TEST(CommandLineRoundTrip, PicturesThroughTheBinaryReadBackExactly) {
  std::mt19937 rng(99);
  temp_dir dir;
  for (int round = 0; round < 40; ++round) {
    // Both sides are at least 1; the empty picture has its own case in the table above.
    const std::uint32_t w = 1 + rng() % 90, h = 1 + rng() % 70;
    const auto p = round % 2 ? testing_support::flat_areas(w, h, rng, 1 + rng() % 160)
                             : testing_support::noise(w, h, rng, 1 + rng() % 200);
    testing_support::write_bytes(dir.file("pic.b1"), testing_support::encode_b1(p, &rng));
    const auto r = testing_support::run_dralk(dir.path(), {"pic", "p"});
    ASSERT_EQ(r.status, 0) << r.out;
    const auto back = testing_support::read_pic(testing_support::read_bytes(dir.file("pic.pic")));
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.colors, testing_support::pic_colors(p)) << "round " << round;
  }
}

}  // namespace

namespace {

// Whatever the processors and their load: small pictures take one thread; a BMP's
// decoder never outnumbers the writer; a PIC's decoder and writer share one count.
TEST(ConversionThreads, SmallPicturesTakeOneAndABmpDecoderTakesWhatTheWriterLeaves) {
  // The last value, 2^21 - 1, is the largest picture still held to one thread; the next test loop
  // starts one pixel higher.
  for (const std::size_t pixels :
       {std::size_t{0}, std::size_t{1} << 18, (std::size_t{1} << 21) - 1})
    for (const bool pic : {false, true}) {
      const dralk::thread_counts t = dralk::conversion_threads(pixels, pic);
      EXPECT_EQ(t.writer, 1u) << pixels;
      EXPECT_EQ(t.decoder, 1u) << pixels;
    }
  for (const std::size_t pixels :
       {std::size_t{1} << 21, std::size_t{1} << 24, std::size_t{1} << 30})
    for (const bool pic : {false, true}) {
      const dralk::thread_counts t = dralk::conversion_threads(pixels, pic);
      const std::string where = std::to_string(pixels) + (pic ? " PIC" : " BMP");
      EXPECT_GE(t.writer, 1u) << where;
      // The exact counts depend on the machine, so only their relation is checked. For a BMP the
      // clamp leaves the decoder's count unchanged just when it lies from 1 to the writer's: with
      // 4 writers, a count of 5 would become 4 and fail.
      if (pic)
        EXPECT_EQ(t.decoder, t.writer) << where;
      else
        EXPECT_EQ(t.decoder, std::clamp(t.decoder, 1u, t.writer)) << where;
    }
}

// The machine's busy threads take processors from a process held to some of them only
// in proportion: one background thread on a 15-processor machine leaves `taskset -c
// 0,1` both, while fourteen other conversions on all fifteen leave one.
TEST(ConversionThreads, BusyThreadsCountInProportionToTheProcessorsThisProcessMayUse) {
  struct case_ {
    unsigned usable, online, busy, idle;
  };
  // The expected value is usable minus busy * usable / online, rounded down, and at least 1. With
  // 2 of 15 usable, 7 busy threads take 14 / 15, so none, and 8 take 16 / 15, so one. In the last
  // case, where usable exceeds online, each busy thread counts as one: 16 - 3 = 13.
  for (const case_ c :
       {case_{15, 15, 0, 15}, case_{15, 15, 1, 14}, case_{15, 15, 14, 1}, case_{15, 15, 40, 1},
        case_{2, 15, 1, 2}, case_{2, 15, 7, 2}, case_{2, 15, 8, 1}, case_{8, 16, 8, 4},
        case_{2, 2, 1, 1}, case_{1, 15, 0, 1}, case_{16, 8, 3, 13}})
    EXPECT_EQ(dralk::idle_processors(c.usable, c.online, c.busy), c.idle)
        << c.usable << " of " << c.online << ", " << c.busy << " busy";
}

// The program ends the moment a conversion has succeeded (main.cpp), so run calls
// `succeeded` then, with the output in place, and never for a run that fails. Large
// pictures too, whose threads are still there when it is called.
TEST(RunSucceeded, IsCalledWithTheOutputInPlaceAndOnlyOnSuccess) {
  temp_dir dir;
  testing_support::write_bytes(dir.file("bars.b1"), golden("bars.b1"));
  std::mt19937 rng(3);
  testing_support::write_bytes(
      dir.file("big.b1"),
      testing_support::encode_b1(testing_support::gradient(1024, 600, rng), &rng, true));
  // Static because a lambda without captures cannot use an ordinary local variable. It outlives
  // the test, so it is cleared below in case the test is repeated in the same process.
  static std::vector<std::string> seen;  // the outputs there at each call
  seen.clear();
  const dralk::run_succeeded succeeded = [](const dralk::run_result& r) {
    // These relative names are looked up in the current directory, which is the temporary one
    // during the runs.
    seen.push_back(std::to_string(r.status) + (std::filesystem::exists("bars.bmp") ? " bmp" : "") +
                   (std::filesystem::exists("big.pic") ? " pic" : ""));
  };
  const auto cwd = std::filesystem::current_path();
  // run is called inside the test process here, so the process itself has to move to where the
  // inputs are. It moves back before anything is checked, so that later tests find the directory
  // they started in.
  std::filesystem::current_path(dir.path());
  // As in argv, the first element is the program's name; "dralk" alone is the case without
  // arguments.
  const std::vector<std::string_view> bars{"dralk", "bars"}, big{"dralk", "big", "p"},
      absent{"dralk", "absent"}, usage_only{"dralk"};
  // A braced list is evaluated from left to right, so bars is converted before big, and the order
  // of the entries in seen depends on it.
  const int statuses[] = {dralk::run(bars, succeeded).status, dralk::run(big, succeeded).status,
                          dralk::run(absent, succeeded).status,
                          dralk::run(usage_only, succeeded).status};
  std::filesystem::current_path(cwd);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(statuses[2], 1);
  EXPECT_EQ(statuses[3], 1);
  // Four runs but two entries, since the failing ones add none. The second names both outputs
  // because bars.bmp is still there from the first run.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 bmp", "0 bmp pic"}));
}

}  // namespace

// The Windows build under Wine, where backslashes, colons and drive letters are real
// path syntax. Needs DRALK_WINE_EXE (the cross-built dralk.exe) in the environment;
// WINEPREFIX and WINEDEBUG are taken from there too.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "converted.h"
#include "golden_files.h"
#include "picture.h"
#include "run_binary.h"

namespace {

using testing_support::temp_dir;
using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

class Wine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A wineserver that outlives each run, started here without the limits a test
    // puts on the program itself.
    // Its output goes nowhere: a server holding the test's own output open would keep
    // the test runner waiting.
    if (exe() != nullptr) std::system("wineserver -p 60 </dev/null >/dev/null 2>&1");
  }
  void SetUp() override {
    if (exe() == nullptr) GTEST_SKIP() << "DRALK_WINE_EXE is not set";
    fs::create_directories(work());
  }
  static const char* exe() { return std::getenv("DRALK_WINE_EXE"); }
  // Runs dralk.exe in work(), the current directory of every run.
  testing_support::run_output run(const std::vector<std::string>& args,
                                  const std::function<void()>& setup = {}) {
    return testing_support::run_program({"wine", exe()}, work(), args, setup);
  }
  fs::path work() const { return dir.path() / "work"; }
  void put(const std::string& relative, const bytes& content) {
    fs::create_directories((dir.path() / relative).parent_path());
    testing_support::write_bytes((dir.path() / relative).string(), content);
  }
  bytes get(const std::string& relative) {
    return testing_support::read_bytes((dir.path() / relative).string());
  }
  std::set<std::string> names_in_work() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(work())) names.insert(e.path().filename().string());
    return names;
  }

  temp_dir dir;
};

TEST_F(Wine, MessagesEndInCarriageReturnLineFeed) {
  auto r = run({});
  EXPECT_EQ(r.out, "dralk file [flag]\r\n  flag:b=BMP,p=PIC\r\n");
  EXPECT_EQ(r.status, 1);
  r = run({"img.xyz"});
  EXPECT_EQ(r.out, "file open error![img]\r\n");
  EXPECT_EQ(r.status, 1);
  put("work/junk.b1", {'B', 'M', 0, 0, 0, 0, 0, 0, 0});
  r = run({"junk"});
  EXPECT_EQ(r.out, "This file cannot convert!\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in_work(), std::set<std::string>{"junk.b1"});
}

TEST_F(Wine, GoldenFilesByteForByte) {
  struct golden_case {
    const char* name;
    const char* flag;
    const char* output;
  };
  for (const auto& c :
       {golden_case{"bars", "b", "bars.bmp"}, golden_case{"square", "p", "square.pic"},
        golden_case{"edges", "P", "edges.pic"}, golden_case{"edges", "pic", "edges.pic"}}) {
    put(std::string("work/") + c.name + ".b1", golden(std::string(c.name) + ".b1"));
    const auto r = run({c.name, c.flag});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get(std::string("work/") + c.output), golden(c.output)) << c.name << ' ' << c.flag;
  }
}

// Up to four of the processors this process may use, at least two where it has them:
// a large picture's run then has its helper thread on a processor of its own, whatever
// else the machine is doing.
void on_a_few_processors() {
  cpu_set_t usable, few;
  CPU_ZERO(&few);
  if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &few);
      ++taken;
    }
  ::sched_setaffinity(0, sizeof few, &few);
}

TEST_F(Wine, LargePicturesWrittenBehindTheDecoderAreTheSameBytes) {
  // Large outputs take the two-thread path, with the BMP written out of order, and the
  // run ends with exit status 0 once its helper thread is done: the process must not be
  // ended while that thread still runs, which Wine answers by killing it. That race is
  // lost only now and then, so each format runs several times.
  std::mt19937 rng(3);
  const auto p = testing_support::gradient(900, 700, rng);
  const auto file = testing_support::encode_b1(p, &rng, true);
  put("work/big.b1", file);
  for (const bool pic : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      const auto r = run({"big", pic ? "p" : "b"}, on_a_few_processors);
      ASSERT_EQ(r.status, 0) << r.out << (pic ? " PIC" : " BMP") << ", round " << round;
      EXPECT_EQ(get(pic ? "work/big.pic" : "work/big.bmp"), converted(file, pic))
          << (pic ? "PIC" : "BMP");
    }
  }
}

TEST_F(Wine, ASubdirectoryIsReadAndTheOutputLandsHere) {
  put("work/pics/img.b1", golden("bars.b1"));
  const auto r = run({"pics\\img"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(get("work/img.bmp"), golden("bars.bmp"));
  EXPECT_EQ(names_in_work(), (std::set<std::string>{"img.bmp", "pics"}));
}

TEST_F(Wine, ADotDotPathIsCutAtItsFirstCharacter) {
  put("pics/img.b1", golden("bars.b1"));  // ..\pics\img.b1 from work
  const auto r = run({"..\\pics\\img"});
  EXPECT_EQ(r.out, "file open error![]\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(names_in_work().empty());
}

TEST_F(Wine, ADriveLetterPathReadsFromThatDriveAndWritesHere) {
  put("pics/img.b1", golden("edges.b1"));
  std::string windows_path = "Z:" + (dir.path() / "pics" / "img").string();
  ASSERT_EQ(windows_path.find('.'), std::string::npos) << "the temporary path must hold no dot";
  for (char& c : windows_path)
    if (c == '/') c = '\\';
  const auto r = run({windows_path, "p"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(get("work/img.pic"), golden("edges.pic"));
}

TEST_F(Wine, AnExistingOutputIsReplaced) {
  put("work/img.b1", golden("bars.b1"));
  put("work/img.bmp", {'o', 'l', 'd'});
  const auto r = run({"img"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(get("work/img.bmp"), golden("bars.bmp"));
  EXPECT_EQ(names_in_work(), (std::set<std::string>{"img.b1", "img.bmp"}));
}

TEST_F(Wine, AFailedRunKeepsTheOlderFile) {
  put("work/img.b1", golden("edges.b1"));
  put("work/img.pic", {'o', 'l', 'd'});
  // Wine itself, not the program, meets SIGXFSZ: it is ignored for it here.
  const auto r = run({"img", "p"}, [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};  // less than the 33 bytes of the picture
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });
  EXPECT_EQ(r.out, "file write error.[img.pic]\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(get("work/img.pic"), (bytes{'o', 'l', 'd'}));
  EXPECT_EQ(names_in_work(), (std::set<std::string>{"img.b1", "img.pic"}));
}

TEST_F(Wine, AKilledOrInterruptedRunLeavesNothingAndKeepsTheOlderFile) {
  // The temporary file is marked for deletion when its handle closes, which Wine does
  // for a killed process too; a Ctrl-C (SIGINT, which Wine hands the program as a
  // console event) ends the run the same way. The input is a FIFO fed part way, so the
  // program is in the middle of a conversion; a picture this large has its output open
  // while it is decoded.
  for (const int sig : {SIGKILL, SIGINT}) {
    fs::remove_all(work());
    fs::create_directories(work());
    put("work/img.pic", {'o', 'l', 'd'});
    testing_support::fifo_feed input(
        (work() / "img.b1").string(),
        testing_support::encode_b1(testing_support::test_card(1024, 512), nullptr, true));
    testing_support::child_process dralk(work(), {},
                                         testing_support::exec_body({"wine", exe()}, {"img", "p"}));
    input.feed(0.3);
    ASSERT_TRUE(testing_support::eventually([&] { return names_in_work().size() == 3; }))
        << "no temporary file appeared, signal " << sig;
    // The file is marked a moment after it is created; a kill in between would leave it.
    // The program waits for the rest of its input meanwhile, so a pause costs nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(dralk.pid(), sig);
    dralk.wait();
    input.close();
    EXPECT_TRUE(testing_support::eventually([&] {
      return names_in_work() == std::set<std::string>{"img.b1", "img.pic"};
    })) << "signal "
        << sig;
    EXPECT_EQ(get("work/img.pic"), (bytes{'o', 'l', 'd'}));
  }
}

// The README's recipe for a whole tree at a Windows command prompt, one line.
std::string command_prompt_recipe() {
  std::ifstream in(DRALK_README);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("for /r %f in ", 0) == 0) return line;
  return {};
}

TEST_F(Wine, TheCommandPromptRecipeConvertsATreeBesideEachInput) {
  const std::string recipe = command_prompt_recipe();
  ASSERT_FALSE(recipe.empty()) << "the README lost its command prompt recipe";
  put("work/top.b1", golden("bars.b1"));
  put("work/a/b/deep.b1", golden("bars.b1"));
  put("work/with space/edges.b1", golden("edges.b1"));
  // As a batch file, where each % of a loop variable is written twice.
  std::string batch = "@";
  for (const char c : recipe) batch += c == '%' ? std::string("%%") : std::string(1, c);
  put("work/tree.bat", bytes(batch.begin(), batch.end()));
  const fs::path exe_dir = fs::path(exe()).parent_path();
  std::string on_path = "Z:" + exe_dir.string();
  std::replace(on_path.begin(), on_path.end(), '/', '\\');
  const auto r = testing_support::run_program({"wine", "cmd", "/c", "tree.bat"}, work(), {},
                                              [&] { ::setenv("WINEPATH", on_path.c_str(), 1); });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(get("work/top.bmp"), golden("bars.bmp"));
  EXPECT_EQ(get("work/a/b/deep.bmp"), golden("bars.bmp"));
  EXPECT_EQ(get("work/with space/edges.bmp"), converted(golden("edges.b1"), false));
}

TEST_F(Wine, ADirectoryNamedLikeTheOutputIsACreateError) {
  put("work/img.b1", golden("bars.b1"));
  fs::create_directories(work() / "img.bmp");
  const auto r = run({"img"});
  EXPECT_EQ(r.out, "file create errror.[img.bmp]\r\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(names_in_work(), (std::set<std::string>{"img.b1", "img.bmp"}));
}

}  // namespace

namespace {

// dralk-batch.exe, built beside dralk.exe: its names come from the wide calls, so that
// names outside the console's code page work, with "\" and "/" alike.
class WineBatch : public Wine {
 protected:
  void SetUp() override {
    Wine::SetUp();
    if (exe() != nullptr && !fs::exists(batch_exe()))
      GTEST_SKIP() << "no dralk-batch.exe beside " << exe();
  }
  static fs::path batch_exe() { return fs::path(exe()).parent_path() / "dralk-batch.exe"; }
  testing_support::run_output run_batch(const std::vector<std::string>& args) {
    return testing_support::run_program({"wine", batch_exe().string()}, work(), args);
  }
};

TEST_F(WineBatch, NamesOutsideTheCodePageAndBothSeparators) {
  // A snowman is in no Windows code page but UTF-16's.
  const std::vector<std::pair<std::string, std::string>> pictures = {
      {"work/snow \xE2\x98\x83/caf\xC3\xA9 \xE2\x98\x83.b1", "bars.b1"},
      {"work/tree/deep/UPPER.B1", "square.b1"},
      {"work/tree/a.b.b1", "edges.b1"},
      {"work/sub/x.b1", "bars.b1"},
      {"work/sub/y.b1", "square.b1"}};
  for (const auto& [name, golden_name] : pictures) put(name, golden(golden_name));
  const auto batch = run_batch({"-q", "snow \xE2\x98\x83", "tree", "sub\\x.b1", "sub/y.b1"});
  // Standard error may hold Wine's own notes; the status says that nothing failed.
  EXPECT_EQ(batch.status, 0) << batch.err;
  EXPECT_EQ(get("work/snow \xE2\x98\x83/caf\xC3\xA9 \xE2\x98\x83.bmp"), golden("bars.bmp"));
  EXPECT_EQ(get("work/tree/deep/UPPER.bmp"), converted(golden("square.b1"), false));
  EXPECT_EQ(get("work/tree/a.b.bmp"), converted(golden("edges.b1"), false));
  EXPECT_EQ(get("work/sub/x.bmp"), golden("bars.bmp"));
  EXPECT_EQ(get("work/sub/y.bmp"), converted(golden("square.b1"), false));
}

TEST_F(WineBatch, LinesEndInCarriageReturnLineFeedAndNamesMeetWhateverTheirCase) {
  put("work/a.b1", golden("bars.b1"));
  put("work/c.b1", golden("edges.b1"));
  put("work/c.bmp", golden("edges.b1"));  // named as an input below
  put("work/junk.b1", {'B', 'M', 0, 0, 0, 0, 0, 0, 0});
  put("work/d1/x.b1", golden("bars.b1"));
  put("work/d2/X.b1", golden("square.b1"));  // out\X.bmp is out\x.bmp here
  const auto r = run_batch({"-v", "-o", "out", "d1", "d2"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("d1\\x.b1: output out\\x.bmp collides with d2\\X.b1\r\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 1);
  const auto here = run_batch({"-v", "a.b1", "c.b1", "c.bmp", "junk.b1"});
  // Each line comes as its picture is done, so either may be first.
  const std::string a = "a.b1 -> a.bmp\r\n", c = "c.bmp -> c.bmp.bmp\r\n";
  EXPECT_TRUE(here.out == a + c || here.out == c + a) << here.out;
  EXPECT_NE(here.err.find("c.b1: output c.bmp is also an input\r\n"), std::string::npos)
      << here.err;
  EXPECT_NE(here.err.find("junk.b1: not a b1 picture\r\n"), std::string::npos) << here.err;
  EXPECT_EQ(here.status, 1);
  EXPECT_EQ(get("work/a.bmp"), golden("bars.bmp"));
}

}  // namespace

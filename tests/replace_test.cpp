// Replacing an output the way a careful tool does: an interrupt leaves nothing behind,
// the older file's permissions and owner are kept, links stay links, and permission to
// write the file, not the directory, decides. Real runs of the binary, and forked runs
// of the driver with the named temporary file that systems without an unnamed one get.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "converted.h"
#include "dralk/run.h"
#include "golden_files.h"
#include "picture.h"
#include "platform.h"
#include "run_binary.h"

namespace {

using testing_support::as_ordinary_user;
using testing_support::child_process;
using testing_support::eventually;
using testing_support::has_temporary_name;
using testing_support::is_root;
using testing_support::nobody;
using testing_support::nogroup;
using testing_support::temp_dir;
using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// The real binary, or the driver in a forked child with unnamed temporary files turned
// off, set up as main() sets up the program.
enum class runner { binary, named_temporary };

child_process start(runner how, const fs::path& dir, const std::vector<std::string>& args,
                    const std::function<void()>& setup = {}) {
  if (how == runner::binary)
    return child_process(dir, setup,
                         testing_support::exec_body({testing_support::dralk_binary()}, args));
  return child_process(dir, setup, [args] {
    dralk::platform::use_unnamed_temporaries(false);
    std::signal(SIGXFSZ, SIG_IGN);
    dralk::platform::remove_temporary_on_interrupt();
    std::vector<std::string_view> views{"dralk"};
    views.insert(views.end(), args.begin(), args.end());
    const dralk::run_result r = dralk::run(views);
    std::fputs(r.message.c_str(), stdout);
    return r.status;
  });
}

testing_support::run_output run(runner how, const fs::path& dir,
                                const std::vector<std::string>& args,
                                const std::function<void()>& setup = {}) {
  return start(how, dir, args, setup).wait();
}

const char* name_of(runner how) {
  return how == runner::binary ? "binary" : "named temporary";
}

// Each entry of dir, not following links: "link:TARGET", "dir/", or the file's bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      found[name] = "link:" + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      found[name] = "dir/";
    else if (e.is_fifo())
      found[name] = "fifo";
    else {
      const bytes b = testing_support::read_bytes(e.path().string());
      found[name] = std::string(b.begin(), b.end());
    }
  }
  return found;
}

std::string text(const bytes& b) {
  return {b.begin(), b.end()};
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A directory that the ordinary user may enter and create files in, with the input
// readable whatever the umask.
void open_to_all(const temp_dir& dir) {
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.path() / "img.b1", fs::perms::all & ~fs::perms::others_write);
}

// Files that the ordinary user owns: nobody's when the tests run as root.
void give_to_ordinary_user(const std::string& path) {
  if (is_root()) {
    ASSERT_EQ(::lchown(path.c_str(), nobody, nogroup), 0);
  }
}

TEST(Replace, KeepsTheOlderFilesPermissionsAndOwner) {
  struct older_case {
    mode_t mode, expected;
    bool nobodys;  // owned by nobody:nogroup (needs root to set up)
  };
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const auto& [mode, expected, nobodys] :
         {older_case{0600, 0600, false}, older_case{0640, 0640, true},
          older_case{0755, 0755, false}, older_case{04755, 0755, false},
          older_case{02775, 0775, true}, older_case{0444, 0444, false}}) {
      if (nobodys && !is_root()) continue;
      if (mode == 0444 && !is_root()) continue;  // only root may write it
      temp_dir dir;
      testing_support::write_bytes(dir.file("img.b1"), golden("bars.b1"));
      testing_support::write_bytes(dir.file("img.bmp"), {'o', 'l', 'd'});
      if (nobodys) {
        ASSERT_EQ(::chown(dir.file("img.bmp").c_str(), nobody, nogroup), 0);
      }
      ASSERT_EQ(::chmod(dir.file("img.bmp").c_str(), mode), 0);
      // The umask is for new files: the replaced one is not narrowed by it.
      const auto r = run(how, dir.path(), {"img"}, [] { ::umask(077); });
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      const struct stat st = stat_of(dir.file("img.bmp"));
      EXPECT_EQ(st.st_mode & 07777, expected) << std::oct << mode << ' ' << name_of(how);
      EXPECT_EQ(st.st_uid, nobodys ? nobody : ::geteuid());
      EXPECT_EQ(st.st_gid, nobodys ? nogroup : ::getegid());
      EXPECT_EQ(listing(dir.path()),
                (std::map<std::string, std::string>{{"img.b1", text(golden("bars.b1"))},
                                                    {"img.bmp", text(golden("bars.bmp"))}}));
    }
  }
}

TEST(Replace, AnOrdinaryUserKeepsTheGroupButNotAnotherOwner) {
  if (!is_root()) GTEST_SKIP() << "needs a file of another user";
  // root:nogroup, 0664: nobody may write it but not own it as root; nogroup is its group.
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
  open_to_all(dir);
  testing_support::write_bytes(dir.file("img.pic"), {'o', 'l', 'd'});
  ASSERT_EQ(::chown(dir.file("img.pic").c_str(), 0, nogroup), 0);
  ASSERT_EQ(::chmod(dir.file("img.pic").c_str(), 0664), 0);
  const auto r = run(runner::binary, dir.path(), {"img", "p"}, as_ordinary_user);
  EXPECT_EQ(r.status, 0) << r.out;
  const struct stat st = stat_of(dir.file("img.pic"));
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_gid, nogroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(testing_support::read_bytes(dir.file("img.pic")), golden("edges.pic"));
}

// Links: the output name's link (through a chain, or dangling) is followed, the file
// at its end replaced, and every link left as it was.
struct link_case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> links;  // name, target
  std::vector<std::string> files;                          // holding "old"
  std::string written;                                     // the file that gets the picture
};

TEST(Replace, LinksStayAndTheFileAtTheirEndIsReplaced) {
  const std::vector<link_case> cases = {
      {"a link to a file", {{"img.bmp", "real.bmp"}}, {"real.bmp"}, "real.bmp"},
      {"a link into another directory",
       {{"img.bmp", "sub/real.bmp"}},
       {"sub/real.bmp"},
       "sub/real.bmp"},
      {"a chain, each relative to its own directory",
       {{"img.bmp", "sub/hop"}, {"sub/hop", "../other/end.bmp"}},
       {"other/end.bmp"},
       "other/end.bmp"},
      {"a dangling link", {{"img.bmp", "sub/new.bmp"}}, {}, "sub/new.bmp"},
      {"a chain ending dangling", {{"img.bmp", "hop"}, {"hop", "sub/new.bmp"}}, {}, "sub/new.bmp"},
  };
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const link_case& c : cases) {
      temp_dir dir;
      fs::create_directories(dir.path() / "sub");
      fs::create_directories(dir.path() / "other");
      testing_support::write_bytes(dir.file("img.b1"), golden("bars.b1"));
      for (const auto& f : c.files) testing_support::write_bytes(dir.file(f), {'o', 'l', 'd'});
      for (const auto& [name, to] : c.links) fs::create_symlink(to, dir.path() / name);
      auto expected = listing(dir.path());
      expected[c.written] = text(golden("bars.bmp"));
      const auto r = run(how, dir.path(), {"img"});
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(listing(dir.path()), expected) << c.what << ", " << name_of(how);
    }
  }
}

TEST(Replace, ALinkToADirectoryOrALoopIsACreateError) {
  for (const auto& links : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"img.pic", "sub"}},
           {{"img.pic", "hop"}, {"hop", "sub/"}},
           {{"img.pic", "img.pic"}},
           {{"img.pic", "hop"}, {"hop", "img.pic"}}}) {
    temp_dir dir;
    fs::create_directories(dir.path() / "sub");
    testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
    for (const auto& [name, to] : links) fs::create_symlink(to, dir.path() / name);
    const auto before = listing(dir.path());
    const auto r = run(runner::binary, dir.path(), {"img", "p"});
    EXPECT_EQ(r.out, "file create errror.[img.pic]\n") << links[0].second;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST(Replace, AHardLinkKeepsTheOlderBytes) {
  // The new file takes the name; the other name still leads to the older file.
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), golden("bars.b1"));
  testing_support::write_bytes(dir.file("img.bmp"), {'o', 'l', 'd'});
  fs::create_hard_link(dir.path() / "img.bmp", dir.path() / "other.bmp");
  const auto r = run(runner::binary, dir.path(), {"img"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing_support::read_bytes(dir.file("img.bmp")), golden("bars.bmp"));
  EXPECT_EQ(testing_support::read_bytes(dir.file("other.bmp")), (bytes{'o', 'l', 'd'}));
}

// A directory holding a generated input and what it converts to.
struct conversion {
  temp_dir dir;
  bytes input;
  std::string output;
  bytes expected;
  conversion(std::uint32_t width, std::uint32_t height, const char* flag, std::mt19937& rng)
      : input(
            testing_support::encode_b1(testing_support::gradient(width, height, rng), &rng, true)),
        output(flag[0] == 'p' ? "img.pic" : "img.bmp"),
        expected(converted(input, flag[0] == 'p')) {
    testing_support::write_bytes(dir.file("img.b1"), input);
  }
};

// Re-runs. An output that comes out as the bytes the older file already holds leaves
// that file in place (its other names too), with the modification time a rewrite gives
// it; pictures large enough for several writer threads put their pieces out of order.
TEST(Replace, AnOutputTheSameAsTheOlderFileLeavesItInPlaceWithANewTime) {
  std::mt19937 rng(11);
  for (const runner how : {runner::binary, runner::named_temporary})
    for (const char* flag : {"b", "p"})
      for (const auto& [width, height] : {std::pair{64u, 48u}, std::pair{2048u, 1536u}}) {
        const conversion c(width, height, flag, rng);
        const temp_dir& dir = c.dir;
        const std::string& output = c.output;
        const bytes& expected = c.expected;
        const bytes& input = c.input;
        testing_support::write_bytes(dir.file(output), expected);
        fs::create_hard_link(dir.path() / output, dir.path() / "other");
        const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(output).c_str(), long_ago, 0), 0);
        const struct stat before = stat_of(dir.file(output));
        const auto r = run(how, dir.path(), {"img", flag});
        const std::string where = output + " " + std::to_string(width) + " " + name_of(how);
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.status, 0) << where;
        const struct stat after = stat_of(dir.file(output));
        EXPECT_EQ(after.st_ino, before.st_ino) << where;
        EXPECT_EQ(after.st_nlink, 2u) << where;
        EXPECT_GT(after.st_mtime, before.st_mtime + 86400) << where;
        EXPECT_EQ(
            listing(dir.path()),
            (std::map<std::string, std::string>{
                {"img.b1", text(input)}, {output, text(expected)}, {"other", text(expected)}}))
            << where;
      }
}

// An older file that differs anywhere, by a byte or in its length, is replaced by the
// exact output, whatever part of the output had matched it so far; the older bytes stay
// as they were under the other name.
TEST(Replace, AnOlderFileThatDiffersAnywhereIsReplacedByTheExactOutput) {
  struct variant {
    const char* what;
    std::function<bytes(bytes)> make;
  };
  const auto flipped = [](double where) {
    return [where](bytes b) {
      b[static_cast<std::size_t>(where * static_cast<double>(b.size() - 1))] ^= 0x10;
      return b;
    };
  };
  const std::vector<variant> variants = {
      {"the first byte", flipped(0)},
      {"a byte in the middle", flipped(0.5)},
      {"the last byte", flipped(1)},
      {"one byte short",
       [](bytes b) {
         b.pop_back();
         return b;
       }},
      {"one byte more",
       [](bytes b) {
         b.push_back(0);
         return b;
       }},
      {"the first half",
       [](bytes b) {
         b.resize(b.size() / 2);
         return b;
       }},
      {"empty", [](const bytes&) { return bytes{}; }},
  };
  std::mt19937 rng(12);
  for (const auto& [width, height] : {std::pair{64u, 48u}, std::pair{2048u, 1536u}})
    for (const runner how : {runner::binary, runner::named_temporary}) {
      if (width < 1000 && how == runner::named_temporary) continue;
      for (const char* flag : {"b", "p"}) {
        const conversion c(width, height, flag, rng);
        const temp_dir& dir = c.dir;
        const std::string& output = c.output;
        const bytes& expected = c.expected;
        for (const variant& v : variants) {
          const bytes older = v.make(expected);
          fs::remove(dir.path() / "other");
          testing_support::write_bytes(dir.file(output), older);
          fs::create_hard_link(dir.path() / output, dir.path() / "other");
          const ino_t older_inode = stat_of(dir.file(output)).st_ino;
          const auto r = run(how, dir.path(), {"img", flag});
          const std::string where =
              output + " " + std::to_string(width) + " " + name_of(how) + ": " + v.what;
          EXPECT_EQ(r.status, 0) << where;
          EXPECT_EQ(testing_support::read_bytes(dir.file(output)), expected) << where;
          EXPECT_NE(stat_of(dir.file(output)).st_ino, older_inode) << where;
          EXPECT_EQ(testing_support::read_bytes(dir.file("other")), older) << where;
          EXPECT_EQ(listing(dir.path()).size(), 3u) << where;
        }
      }
    }
}

// An older file that this user may write but not read cannot be compared: it is
// replaced, keeping its permission bits, even where it holds the output already.
TEST(Replace, AnOlderFileTheUserMayNotReadIsReplaced) {
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
  open_to_all(dir);
  testing_support::write_bytes(dir.file("img.pic"), golden("edges.pic"));
  give_to_ordinary_user(dir.file("img.pic"));
  ASSERT_EQ(::chmod(dir.file("img.pic").c_str(), 0200), 0);
  const ino_t older_inode = stat_of(dir.file("img.pic")).st_ino;
  const auto r = run(runner::binary, dir.path(), {"img", "p"}, as_ordinary_user);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  const struct stat st = stat_of(dir.file("img.pic"));
  EXPECT_NE(st.st_ino, older_inode);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  ASSERT_EQ(::chmod(dir.file("img.pic").c_str(), 0600), 0);  // for the test to read, as any user
  EXPECT_EQ(testing_support::read_bytes(dir.file("img.pic")), golden("edges.pic"));
}

TEST(Permission, AnOlderFileTheUserMayNotWriteIsACreateError) {
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const auto& [flag, output, width, height] :
         {std::tuple{"b", "img.bmp", 64u, 48u}, std::tuple{"p", "img.pic", 64u, 48u},
          std::tuple{"p", "img.pic", 800u, 600u}}) {
      temp_dir dir;
      testing_support::write_bytes(
          dir.file("img.b1"),
          testing_support::encode_b1(testing_support::test_card(width, height), nullptr, true));
      open_to_all(dir);  // a temporary file could be made: the file itself refuses
      testing_support::write_bytes(dir.file(output), {'o', 'l', 'd'});
      give_to_ordinary_user(dir.file(output));
      ASSERT_EQ(::chmod(dir.file(output).c_str(), 0444), 0);
      const auto before = listing(dir.path());
      const auto r = run(how, dir.path(), {"img", flag}, as_ordinary_user);
      EXPECT_EQ(r.out, std::string("file create errror.[") + output + "]\n") << name_of(how);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(listing(dir.path()), before);
      EXPECT_EQ(stat_of(dir.file(output)).st_mode & 07777, 0444u);
    }
  }
}

// A directory where the user may not create files, holding an older output the user may
// write: the output is written in place, as a plain create would.
struct locked_directory {
  temp_dir dir;
  explicit locked_directory(const std::string& output, const bytes& input) {
    testing_support::write_bytes(dir.file("img.b1"), input);
    ::chmod(dir.file("img.b1").c_str(), 0644);
    testing_support::write_bytes(dir.file(output), {'o', 'l', 'd'});
    give_to_ordinary_user(dir.file(output));
    ::chmod(dir.file(output).c_str(), 0640);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    if (!is_root()) fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
  }
};

TEST(Permission, AWritableOlderFileInALockedDirectoryIsWrittenInPlace) {
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const auto& [flag, output, width, height] :
         {std::tuple{"b", "img.bmp", 64u, 48u}, std::tuple{"p", "img.pic", 64u, 48u},
          std::tuple{"b", "img.bmp", 800u, 600u}, std::tuple{"p", "img.pic", 800u, 600u}}) {
      const bytes input =
          testing_support::encode_b1(testing_support::test_card(width, height), nullptr, true);
      locked_directory locked(output, input);
      const struct stat before = stat_of(locked.dir.file(output));
      const auto r = run(how, locked.dir.path(), {"img", flag}, as_ordinary_user);
      EXPECT_EQ(r.out, "") << output << ' ' << width << ' ' << name_of(how);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(testing_support::read_bytes(locked.dir.file(output)),
                converted(input, flag[0] == 'p'));
      const struct stat after = stat_of(locked.dir.file(output));
      EXPECT_EQ(after.st_ino, before.st_ino);  // the same file
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(listing(locked.dir.path()).size(), 2u);
    }
  }
}

TEST(Permission, AWriteErrorInPlaceIsStillReported) {
  // In place there is no older file to keep: only the message and the status hold.
  for (const char* flag : {"b", "p"}) {
    const bytes input =
        testing_support::encode_b1(testing_support::test_card(800, 600), nullptr, true);
    const std::string output = flag[0] == 'p' ? "img.pic" : "img.bmp";
    locked_directory locked(output, input);
    const auto r = run(runner::binary, locked.dir.path(), {"img", flag}, [] {
      as_ordinary_user();
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.out, "file write error.[" + output + "]\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(locked.dir.path()).size(), 2u);
  }
}

// Interrupts. The input is a FIFO that the test feeds, so that the program is surely in
// the middle of a conversion; a picture of this size is written while it is decoded, so
// the output is open by then.
struct fifo_input : testing_support::fifo_feed {
  fifo_input(const temp_dir& dir, std::uint32_t width, std::uint32_t height)
      : fifo_feed(
            dir.file("img.b1"),
            testing_support::encode_b1(testing_support::test_card(width, height), nullptr, true)) {}
};

// Whether process pid has a file without a name open in dir: Linux shows it under
// /proc as the directory, "#", its inode and "(deleted)".
bool has_unnamed_file_in(int pid, const fs::path& dir) {
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string to = fs::read_symlink(e.path(), ignored).string();
    if (to.rfind(dir.string() + "/#", 0) == 0) return true;
  }
  return false;
}

// The child as a shell starts it: the signals at their default.
void shell_signals() {
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(s, SIG_DFL);
}

TEST(Interrupt, RemovesTheTemporaryFileAndDiesOfTheSignal) {
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      for (const char* flag : {"b", "p"}) {
        const std::string output = flag[0] == 'p' ? "img.pic" : "img.bmp";
        temp_dir dir;
        fifo_input input(dir, 1024, 512);
        const bool older = sig == SIGINT || sig == SIGHUP;
        if (older) testing_support::write_bytes(dir.file(output), {'o', 'l', 'd'});
        const auto before = listing(dir.path());
        child_process dralk = start(how, dir.path(), {"img", flag}, shell_signals);
        input.feed(0.3);
        const std::string where =
            std::string(name_of(how)) + " " + flag + " signal " + std::to_string(sig);
        // The output is open: named as a hidden file, or without a name at all.
        if (how == runner::named_temporary)
          ASSERT_TRUE(eventually([&] { return has_temporary_name(dir.path()); })) << where;
        else
          ASSERT_TRUE(eventually([&] { return has_unnamed_file_in(dralk.pid(), dir.path()); }))
              << where;
        EXPECT_EQ(has_temporary_name(dir.path()), how == runner::named_temporary);
        ::kill(dralk.pid(), sig);
        const auto r = dralk.wait();
        input.close();
        EXPECT_EQ(r.signal, sig) << where;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(dir.path()), before) << where;
      }
    }
  }
}

TEST(Interrupt, AKilledRunLeavesNothingWhereTheFileHasNoName) {
  for (const char* flag : {"b", "p"}) {
    temp_dir dir;
    fifo_input input(dir, 1024, 512);
    testing_support::write_bytes(dir.file(flag[0] == 'p' ? "img.pic" : "img.bmp"), {'o', 'l', 'd'});
    const auto before = listing(dir.path());
    child_process dralk = start(runner::binary, dir.path(), {"img", flag});
    input.feed(0.3);
    ASSERT_TRUE(eventually([&] { return has_unnamed_file_in(dralk.pid(), dir.path()); }));
    ::kill(dralk.pid(), SIGKILL);
    EXPECT_EQ(dralk.wait().signal, SIGKILL);
    EXPECT_EQ(listing(dir.path()), before);
  }
}

TEST(Interrupt, ASignalIgnoredAtStartStaysIgnored) {
  // As under nohup: the hang-up changes nothing, and the run completes.
  temp_dir dir;
  fifo_input input(dir, 1024, 512);
  child_process dralk = start(runner::binary, dir.path(), {"img", "p"}, [] {
    shell_signals();
    std::signal(SIGHUP, SIG_IGN);
  });
  input.feed(0.3);
  ASSERT_TRUE(eventually([&] { return has_unnamed_file_in(dralk.pid(), dir.path()); }));
  ::kill(dralk.pid(), SIGHUP);
  input.feed(1.0);
  input.close();
  const auto r = dralk.wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing_support::read_bytes(dir.file("img.pic")), converted(input.file(), true));
}

TEST(Interrupt, AKillAtAnyMomentLeavesTheOlderFileOrTheNewOneAndNoName) {
  // Small runs killed at moments spread over their whole length, the commit among them
  // (the moment the file has a name): each leaves the older bytes or the new ones, never
  // a temporary name, and either ends well or dies of the signal.
  std::mt19937 rng(7);
  for (const runner how : {runner::binary, runner::named_temporary}) {
    temp_dir dir;
    testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
    const bytes older{'o', 'l', 'd'};
    const bytes newer = golden("edges.pic");
    for (int i = 0; i < 150; ++i) {
      testing_support::write_bytes(dir.file("img.pic"), older);
      child_process dralk = start(how, dir.path(), {"img", "p"}, shell_signals);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1500));
      ::kill(dralk.pid(), SIGTERM);
      const auto r = dralk.wait();
      const bytes now = testing_support::read_bytes(dir.file("img.pic"));
      const std::string where = std::string(name_of(how)) + " run " + std::to_string(i);
      ASSERT_FALSE(has_temporary_name(dir.path())) << where;
      ASSERT_TRUE(now == older || now == newer) << where;
      ASSERT_TRUE(r.signal == SIGTERM || (r.signal == 0 && r.status == 0 && now == newer)) << where;
    }
  }
}

TEST(Interrupt, ARunWithHelperThreadsDiesOfTheSignalAndLeavesNothing) {
  // Large enough for a thread count above one, where the decoder's helpers run until
  // the end: the signal may go to any of them.
  for (const int sig : {SIGINT, SIGTERM}) {
    for (const char* flag : {"b", "p"}) {
      temp_dir dir;
      fifo_input input(dir, 2048, 1024);
      testing_support::write_bytes(dir.file(flag[0] == 'p' ? "img.pic" : "img.bmp"),
                                   {'o', 'l', 'd'});
      const auto before = listing(dir.path());
      child_process dralk = start(runner::binary, dir.path(), {"img", flag}, shell_signals);
      input.feed(0.3);
      ASSERT_TRUE(eventually([&] { return has_unnamed_file_in(dralk.pid(), dir.path()); }));
      ::kill(dralk.pid(), sig);
      const auto r = dralk.wait();
      input.close();
      EXPECT_EQ(r.signal, sig) << flag;
      EXPECT_EQ(listing(dir.path()), before) << flag;
    }
  }
}

// An older file that another process writes to while the run compares with it is
// replaced by the exact output, not kept with what was added to it.
TEST(Replace, AnOlderFileThatGrowsDuringTheRunIsReplaced) {
  for (const char* flag : {"b", "p"}) {
    const std::string output = flag[0] == 'p' ? "img.pic" : "img.bmp";
    temp_dir dir;
    fifo_input input(dir, 1024, 512);
    const bytes expected = converted(input.file(), flag[0] == 'p');
    testing_support::write_bytes(dir.file(output), expected);
    child_process dralk = start(runner::binary, dir.path(), {"img", flag}, shell_signals);
    input.feed(0.3);
    ASSERT_TRUE(eventually([&] { return has_unnamed_file_in(dralk.pid(), dir.path()); }));
    {
      std::FILE* older = std::fopen(dir.file(output).c_str(), "ab");
      ASSERT_NE(older, nullptr);
      std::fputc('x', older);
      std::fclose(older);
    }
    input.feed(1.0);
    input.close();
    const auto r = dralk.wait();
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(testing_support::read_bytes(dir.file(output)), expected) << flag;
  }
}

}  // namespace

namespace {

// The older output under attack. Whatever another process does to the older file while
// the run compares with it, the output holds exactly the bytes of this conversion, and
// an older file that changes under the comparison simply makes the run a replacement.
// The input comes through a FIFO, so that the other process acts at a chosen moment:
// with 85 % of the input sent, the pieces written so far (for a BMP the top rows, at
// the end of the file; for a PIC its first blocks) are compared.
struct held_run {
  std::string output;
  bytes expected;
  temp_dir dir;
  testing_support::fifo_feed input;
  held_run(const char* flag, const bytes& file)
      : output(flag[0] == 'p' ? "img.pic" : "img.bmp"),
        expected(converted(file, flag[0] == 'p')),
        input(dir.file("img.b1"), file) {}
};

// Large enough to be written in several pieces: a PIC of noise comes out in several
// blocks of its buffer.
bytes held_input(const char* flag, std::mt19937& rng) {
  const auto p = flag[0] == 'p' ? testing_support::noise(1024, 768, rng, 1 << 15)
                                : testing_support::gradient(1024, 512, rng);
  return testing_support::encode_b1(p, &rng, true);
}

void write_at(const std::string& path, std::uint64_t offset, const bytes& b) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(b.size()));
  ::close(fd);
}

// Writes 8 bytes at random places of the file whose descriptor it holds, over and over,
// from its start until stop().
class looping_writer {
 public:
  looping_writer(const std::string& path, std::uint64_t size)
      : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), thread_([this, size] {
          std::mt19937 rng(5);
          const bytes junk{1, 2, 3, 4, 5, 6, 7, 8};
          while (!stop_)
            ::pwrite(fd_, junk.data(), junk.size(), static_cast<off_t>(rng() % (size - 8)));
        }) {}
  ~looping_writer() { stop(); }
  looping_writer(const looping_writer&) = delete;
  looping_writer& operator=(const looping_writer&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(OlderFile, WhateverAnotherProcessDoesToItTheOutputIsTheConversionsOwn) {
  struct action {
    const char* what;
    // At 85 % of the input: what the other process does to the older file at path,
    // given the offset of a piece already compared.
    std::function<void(const std::string&, std::uint64_t)> act;
  };
  const std::vector<action> actions = {
      {"8 bytes written into a part already compared",
       [](const std::string& path, std::uint64_t at) {
         write_at(path, at, {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF});
       }},
      {"cut to half its length",
       [](const std::string& path, std::uint64_t) {
         ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
       }},
      {"emptied",
       [](const std::string& path, std::uint64_t) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"another file renamed over its name",
       [](const std::string& path, std::uint64_t) {
         testing_support::write_bytes(path + ".other", bytes(fs::file_size(path), 0x77));
         ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
       }},
      {"written to all along by a process that holds it open", nullptr},
  };
  std::mt19937 rng(30);
  for (const char* flag : {"b", "p"}) {
    const bytes file = held_input(flag, rng);
    for (const bool flipped_last : {false, true}) {
      for (const action& a : actions) {
        held_run run(flag, file);
        const std::string older_path = run.dir.file(run.output);
        // The exact output, or the exact output with a byte changed in the piece
        // written last (a BMP's bottom rows, at the start of its file; a PIC's end).
        bytes older = run.expected;
        if (flipped_last) older[flag[0] == 'p' ? older.size() - 1 : 60] ^= 0x10;
        testing_support::write_bytes(older_path, older);
        const std::uint64_t compared = flag[0] == 'p' ? 100 : older.size() - 1000;
        const std::string where =
            std::string(flag) + (flipped_last ? ", flipped last, " : ", ") + a.what;
        std::optional<looping_writer> writer;
        if (!a.act) writer.emplace(older_path, older.size());
        child_process dralk = start(runner::binary, run.dir.path(), {"img", flag});
        run.input.feed(0.3);
        run.input.feed(0.85);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (a.act) a.act(older_path, compared);
        writer.reset();
        run.input.feed(1.0);
        run.input.close();
        const auto r = dralk.wait();
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.status, 0) << where;
        EXPECT_TRUE(testing_support::read_bytes(older_path) == run.expected) << where;
        EXPECT_FALSE(has_temporary_name(run.dir.path())) << where;
      }
    }
  }
}

// Re-runs that come out the same, by users other than the file's owner, and the bits a
// rewrite would clear.
TEST(Rerun, ANonOwnerWhoMayWriteTheFileMovesItsTimeOn) {
  if (!is_root()) GTEST_SKIP() << "needs a file of another user";
  // Setting both times to now needs only permission to write the file; moving the
  // modification time alone would need its ownership, and make would then run the
  // conversion again and again.
  for (const auto& [mode, group] :
       {std::pair{mode_t{0666}, gid_t{0}}, std::pair{mode_t{0664}, gid_t{nogroup}}}) {
    std::mt19937 rng(31);
    const conversion c(64, 48, "b", rng);
    open_to_all(c.dir);
    testing_support::write_bytes(c.dir.file(c.output), c.expected);
    ASSERT_EQ(::chown(c.dir.file(c.output).c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(c.dir.file(c.output).c_str(), mode), 0);
    const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c.dir.file(c.output).c_str(), long_ago, 0), 0);
    const struct stat before = stat_of(c.dir.file(c.output));
    const auto r = run(runner::binary, c.dir.path(), {"img"}, as_ordinary_user);
    EXPECT_EQ(r.out, "") << std::oct << mode;
    EXPECT_EQ(r.status, 0);
    const struct stat after = stat_of(c.dir.file(c.output));
    EXPECT_EQ(after.st_ino, before.st_ino) << std::oct << mode;
    EXPECT_GT(after.st_mtime, before.st_mtime + 86400) << std::oct << mode;
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(testing_support::read_bytes(c.dir.file(c.output)), c.expected);
  }
}

TEST(Rerun, AFileLeftInPlaceLosesTheSetIdBitsThatARewriteClears) {
  std::mt19937 rng(32);
  for (const runner how : {runner::binary, runner::named_temporary})
    for (const auto& [mode, expected] :
         {std::pair{mode_t{04755}, mode_t{0755}}, std::pair{mode_t{02775}, mode_t{0775}},
          std::pair{mode_t{06711}, mode_t{0711}}, std::pair{mode_t{0755}, mode_t{0755}}}) {
      const conversion c(64, 48, "p", rng);
      testing_support::write_bytes(c.dir.file(c.output), c.expected);
      ASSERT_EQ(::chmod(c.dir.file(c.output).c_str(), mode), 0);
      const ino_t inode = stat_of(c.dir.file(c.output)).st_ino;
      const auto r = run(how, c.dir.path(), {"img", "p"});
      EXPECT_EQ(r.status, 0);
      const struct stat after = stat_of(c.dir.file(c.output));
      EXPECT_EQ(after.st_ino, inode) << std::oct << mode << ' ' << name_of(how);
      EXPECT_EQ(after.st_mode & 07777, expected) << std::oct << mode << ' ' << name_of(how);
    }
}

// A directory with the sticky bit, as /tmp: only a file's owner (or the directory's)
// may rename over it, so another owner's writable file is written in place, as `cat
// new > file` would, decided before anything is written; the user's own is replaced.
TEST(Permission, AnotherOwnersFileInAStickyDirectoryIsWrittenInPlace) {
  if (!is_root()) GTEST_SKIP() << "needs a file of another user";
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const bool own : {false, true}) {
      for (const char* flag : {"b", "p"}) {
        std::mt19937 rng(33);
        const conversion c(800, 600, flag, rng);
        ASSERT_EQ(::chmod(c.dir.path().c_str(), 01777), 0);
        ASSERT_EQ(::chmod(c.dir.file("img.b1").c_str(), 0644), 0);
        testing_support::write_bytes(c.dir.file(c.output), {'o', 'l', 'd'});
        if (own) give_to_ordinary_user(c.dir.file(c.output));
        ASSERT_EQ(::chmod(c.dir.file(c.output).c_str(), 0666), 0);
        const struct stat before = stat_of(c.dir.file(c.output));
        const auto r = run(how, c.dir.path(), {"img", flag}, as_ordinary_user);
        const std::string where =
            std::string(flag) + (own ? " own file, " : " root's file, ") + name_of(how);
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.status, 0) << where;
        EXPECT_EQ(testing_support::read_bytes(c.dir.file(c.output)), c.expected) << where;
        const struct stat after = stat_of(c.dir.file(c.output));
        EXPECT_EQ(after.st_ino == before.st_ino, !own) << where;
        EXPECT_EQ(after.st_uid, before.st_uid) << where;
        EXPECT_EQ(listing(c.dir.path()).size(), 2u) << where;
      }
    }
  }
}

// Extended attributes and ACLs, set with the tools a user has (setfattr, setfacl).
// Skipped where the file system takes no user attributes or ACLs.
bool tool(const std::vector<std::string>& command, const fs::path& dir,
          std::string* out = nullptr) {
  const auto r = testing_support::run_program(command, dir, {});
  if (out != nullptr) *out = r.out;
  return r.status == 0;
}

TEST(Replace, KeepsTheOlderFilesExtendedAttributesAndAccessAcl) {
  for (const runner how : {runner::binary, runner::named_temporary}) {
    temp_dir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    testing_support::write_bytes(dir.file("img.b1"), golden("bars.b1"));
    testing_support::write_bytes(dir.file("img.bmp"), {'o', 'l', 'd'});
    if (!tool({"setfattr", "-n", "user.origin", "-v", "scanner", "img.bmp"}, dir.path()) ||
        !tool({"setfacl", "-m", "u:nobody:rw", "img.bmp"}, dir.path()))
      GTEST_SKIP() << "the file system takes no user attributes or no ACLs here";
    // File capabilities, which a rewrite clears as it clears set-user-ID, are not kept.
    const bool capabilities =
        is_root() && tool({"setfattr", "-n", "security.capability", "-v",
                           "0x0000000200200000000000000000000000000000", "img.bmp"},
                          dir.path());
    const ino_t inode = stat_of(dir.file("img.bmp")).st_ino;
    const auto r = run(how, dir.path(), {"img"});
    EXPECT_EQ(r.status, 0) << name_of(how);
    EXPECT_NE(stat_of(dir.file("img.bmp")).st_ino, inode);
    EXPECT_EQ(testing_support::read_bytes(dir.file("img.bmp")), golden("bars.bmp"));
    std::string value, acl;
    EXPECT_TRUE(
        tool({"getfattr", "--only-values", "-n", "user.origin", "img.bmp"}, dir.path(), &value));
    EXPECT_EQ(value, "scanner") << name_of(how);
    EXPECT_TRUE(tool({"getfacl", "-cp", "img.bmp"}, dir.path(), &acl));
    EXPECT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
    if (capabilities) {
      EXPECT_FALSE(tool({"getfattr", "-n", "security.capability", "img.bmp"}, dir.path()));
    }
    if (is_root()) {
      // The entry still lets nobody write the new file.
      const auto w = run(how, dir.path(), {}, [] {
        as_ordinary_user();
        ::_exit(::open("img.bmp", O_WRONLY) >= 0 ? 0 : 1);
      });
      EXPECT_EQ(w.status, 0) << "nobody may no longer write it, " << name_of(how);
    }
  }
}

TEST(Replace, ADirectorysDefaultAclGivesTheNewFileNoneThatTheOlderLacked) {
  // A plain create into the older file keeps its permissions as they are; the new file,
  // made in a directory with a default ACL, inherits one, which must go again.
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
  testing_support::write_bytes(dir.file("img.pic"), {'o', 'l', 'd'});
  ASSERT_EQ(::chmod(dir.file("img.pic").c_str(), 0640), 0);
  if (!tool({"setfacl", "-d", "-m", "u:nobody:rwx", "."}, dir.path()))
    GTEST_SKIP() << "the file system takes no ACLs here";
  for (const runner how : {runner::binary, runner::named_temporary}) {
    const auto r = run(how, dir.path(), {"img", "p"});
    EXPECT_EQ(r.status, 0);
    std::string acl;
    EXPECT_TRUE(tool({"getfacl", "-cp", "img.pic"}, dir.path(), &acl));
    EXPECT_EQ(acl.find("nobody"), std::string::npos) << acl << name_of(how);
    EXPECT_EQ(stat_of(dir.file("img.pic")).st_mode & 07777, 0640u) << name_of(how);
    EXPECT_EQ(testing_support::read_bytes(dir.file("img.pic")), golden("edges.pic"));
    testing_support::write_bytes(dir.file("img.pic"), {'o', 'l', 'd'});  // for the next
  }
}

TEST(Rerun, AFileLeftInPlaceLosesItsFileCapabilities) {
  if (!is_root()) GTEST_SKIP() << "setting file capabilities needs root";
  temp_dir dir;
  testing_support::write_bytes(dir.file("img.b1"), golden("edges.b1"));
  testing_support::write_bytes(dir.file("img.pic"), golden("edges.pic"));
  if (!tool({"setfattr", "-n", "security.capability", "-v",
             "0x0000000200200000000000000000000000000000", "img.pic"},
            dir.path()))
    GTEST_SKIP() << "the file system takes no file capabilities here";
  const ino_t inode = stat_of(dir.file("img.pic")).st_ino;
  EXPECT_EQ(run(runner::binary, dir.path(), {"img", "p"}).status, 0);
  EXPECT_EQ(stat_of(dir.file("img.pic")).st_ino, inode);
  EXPECT_FALSE(tool({"getfattr", "-n", "security.capability", "img.pic"}, dir.path()));
}

}  // namespace

namespace {

// How long a run of the binary in dir takes, as a median of a few.
std::chrono::microseconds typical_run(const fs::path& dir, const std::vector<std::string>& args,
                                      const std::function<void()>& before_each) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 7; ++i) {
    before_each();
    const auto start = std::chrono::steady_clock::now();
    run(runner::binary, dir, args);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

// Removes the temporary names in dir and says how many there were.
int remove_temporary_names(const fs::path& dir) {
  int found = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".dralk-", 0) == 0) {
      fs::remove(e.path());
      ++found;
    }
  return found;
}

// What the output's name holds before a run of a kill loop.
enum class before_run {
  nothing,  // a new output
  other,    // three bytes of something else
  flipped,  // the output with a byte changed in the piece written last, as a re-run finds
};

// Runs killed with `sig` at moments spread evenly over their whole length and a little
// past it, `runs` times: each must leave the older bytes (or, for a new output, none)
// or the new ones, and die of the signal or end well. Returns how many left a
// temporary name behind.
int kill_loop(const char* flag, std::uint32_t width, std::uint32_t height, before_run older,
              int sig, int runs) {
  std::mt19937 rng(34);
  const conversion c(width, height, flag, rng);
  bytes old_bytes{'o', 'l', 'd'};
  if (older == before_run::flipped) {
    old_bytes = c.expected;
    old_bytes[flag[0] == 'p' ? old_bytes.size() - 1 : 60] ^= 0x10;
  }
  const auto prepare = [&] {
    if (older == before_run::nothing)
      fs::remove(c.dir.path() / c.output);
    else
      testing_support::write_bytes(c.dir.file(c.output), old_bytes);
  };
  const std::vector<std::string> args{"img", flag};
  const auto length = typical_run(c.dir.path(), args, prepare);
  int left = 0;
  for (int i = 0; i < runs; ++i) {
    prepare();
    child_process dralk = start(runner::binary, c.dir.path(), args, shell_signals);
    std::this_thread::sleep_for(length * 6 / 5 * i / runs);
    ::kill(dralk.pid(), sig);
    const auto r = dralk.wait();
    left += remove_temporary_names(c.dir.path());
    const std::string where = std::string(flag) + " run " + std::to_string(i);
    const bool exists = fs::exists(c.dir.path() / c.output);
    const bytes now = exists ? testing_support::read_bytes(c.dir.file(c.output)) : bytes{};
    EXPECT_TRUE(now == c.expected || (older == before_run::nothing ? !exists : now == old_bytes))
        << where;
    EXPECT_TRUE(r.signal == sig || (r.status == 0 && now == c.expected)) << where;
  }
  return left;
}

// Interrupted threaded runs: every helper thread holds the signals back, so the system
// delivers them to the run's own thread, which holds them back while the file is named.
TEST(Interrupt, ThreadedReplacementsInterruptedAtAnyMomentLeaveNoName) {
  for (const int sig : {SIGTERM, SIGINT})
    for (const char* flag : {"p", "b"})
      for (const auto& [width, height] : {std::pair{512u, 512u}, std::pair{2048u, 1024u}})
        EXPECT_EQ(kill_loop(flag, width, height, before_run::flipped, sig, width > 1000 ? 60 : 150),
                  0)
            << flag << ' ' << width << " signal " << sig;
}

// SIGKILL cannot be held off. A new output is linked under its own name at once, so
// nothing is ever left. Over an older file the system has no call that links an
// unnamed file in its place, and a kill between the link under a temporary name and the
// rename leaves the complete new file under that name: a moment of two calls and no
// disk work (the file's write-out has started before, and the older file is freed
// after), which kills spread over whole runs hit in proportion to its share of them.
TEST(Interrupt, KilledOutrightOnlyTheMomentBeforeTheRenameLeavesAName) {
  for (const char* flag : {"b", "p"}) {
    EXPECT_EQ(kill_loop(flag, 300, 200, before_run::nothing, SIGKILL, 400), 0) << flag;
    const int small = kill_loop(flag, 300, 200, before_run::other, SIGKILL, 400);
    const int large = kill_loop(flag, 2048, 1024, before_run::flipped, SIGKILL, 200);
    std::printf(
        "%s: kills that left a temporary name beside an older output: %d of 400 "
        "(300 x 200), %d of 200 (2048 x 1024)\n",
        flag, small, large);
    EXPECT_LE(small, 20) << flag;
    EXPECT_LE(large, 6) << flag;
  }
}

}  // namespace

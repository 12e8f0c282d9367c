// dralk-batch end to end: the real binary on generated trees that hold every trap of a
// plain command line, each output held to what dralk writes for the same picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "batch.h"
#include "picture.h"
#include "platform.h"
#include "readme_recipes.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
using testing_support::temp_dir;
using bytes = std::vector<std::uint8_t>;
using files = std::map<std::string, bytes>;

// A picture of its own size for each index, so that an output made from the wrong
// input shows.
bytes picture_b1(std::size_t i, std::uint32_t scale = 1) {
  const auto w = static_cast<std::uint32_t>(20 + 3 * i) * scale;
  const auto h = static_cast<std::uint32_t>(12 + 2 * i) * scale;
  return testing_support::encode_b1(testing_support::test_card(w, h), nullptr, true);
}

// p0.b1 to p<count - 1>.b1 in dir, of `kinds` different pictures.
void lay_out_numbered(const temp_dir& dir, std::size_t count, std::size_t kinds) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "p";  // built in steps: GCC 12 warns wrongly on a + chain
    name += std::to_string(i);
    testing_support::write_bytes(dir.file(name + ".b1"), picture_b1(i % kinds));
  }
}

// What dralk writes for a b1 file, run in a directory of its own on a plain name.
bytes dralk_output(const bytes& b1, bool pic) {
  const temp_dir scratch;
  testing_support::write_bytes(scratch.file("p.b1"), b1);
  const auto r = testing_support::run_dralk(scratch.path(), {"p", pic ? "p" : "b"});
  EXPECT_EQ(r.status, 0) << r.out;
  return testing_support::read_bytes(scratch.file(pic ? "p.pic" : "p.bmp"));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The run's standard error: the lines about pictures (in any order: they are converted
// side by side) and the summary, the last line.
struct error_lines {
  std::vector<std::string> pictures;
  std::string summary;
};

error_lines split_error(const std::string& err) {
  std::vector<std::string> lines = lines_of(err);
  error_lines e;
  if (!lines.empty()) {
    e.summary = lines.back();
    lines.pop_back();
  }
  e.pictures = sorted(lines);
  return e;
}

// "12 converted, 1 failed, 0 damaged, 3.4 kB in 0.1 s", the last line of the text: the
// counts, without the bytes and the time, which are checked for their form.
std::string counts_of(const std::string& text) {
  const std::string summary = split_error(text).summary;
  const auto in = summary.rfind(" in ");
  const auto size = in == std::string::npos ? in : summary.rfind(", ", in);
  if (size == std::string::npos) {
    ADD_FAILURE() << "no sizes and time in: " << summary;
    return summary;
  }
  const auto number = [](std::string_view n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    });
  };
  const std::string_view bytes = std::string_view(summary).substr(size + 2, in - size - 2);
  const std::string_view time = std::string_view(summary).substr(in + 4);
  const auto unit = bytes.find(' ');
  const std::set<std::string_view> units = {"B", "kB", "MB", "GB", "TB", "PB"};
  EXPECT_TRUE(unit != std::string_view::npos && number(bytes.substr(0, unit)) &&
              units.count(bytes.substr(unit + 1)) != 0)
      << summary;
  EXPECT_TRUE(time.size() > 4 && time.substr(time.size() - 2) == " s" &&
              number(time.substr(0, time.size() - 2)) && time[time.size() - 4] == '.')
      << summary;
  return summary.substr(0, size);
}

// Every file below dir (not following links), by relative path, with its bytes.
files files_below(const fs::path& dir) {
  files found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    found[e.path().lexically_relative(dir).string()] = testing_support::read_bytes(e.path());
  }
  return found;
}

// Hands a directory and all below it to the ordinary user that runs switch to, when the
// tests run as root; the directory above is opened to it.
void give_to_runner(const fs::path& top) {
  if (!testing_support::is_root()) return;
  fs::permissions(top.parent_path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_EQ(::lchown(top.c_str(), testing_support::nobody, testing_support::nogroup), 0);
  for (const auto& e : fs::recursive_directory_iterator(top))
    ASSERT_EQ(::lchown(e.path().c_str(), testing_support::nobody, testing_support::nogroup), 0);
}

// The traps: colons, a dotted directory beside a file of its stem, .B1, a second dot, a
// leading "-", spaces, nesting, a hidden directory, symbolic links to a file, to a
// directory and to nothing, a FIFO named x.b1, a file and a directory the user may not
// read, two inputs of one output, a file that is no picture, and one that is no .b1.
struct trap_tree {
  files pictures;  // converted, by path below the top

  // The stderr lines of what is refused, sorted, for a run on the tree as `in`, whose
  // outputs go to `out`.
  std::vector<std::string> refused(const std::string& in, const std::string& out,
                                   bool pic = false) const {
    const std::string c = out + (pic ? "/c.pic" : "/c.bmp");
    return sorted({in + "/broken.b1: not a b1 picture",
                   in + "/c.B1: output " + c + " collides with " + in + "/c.b1",
                   in + "/c.b1: output " + c + " collides with " + in + "/c.B1",
                   in + "/closed: cannot open", in + "/dangling.b1: cannot open",
                   in + "/locked.b1: cannot open", in + "/x.b1: not a regular file"});
  }
  static constexpr std::size_t failed = 7;
};

trap_tree lay_out_traps(const fs::path& top) {
  trap_tree t;
  const std::vector<std::string> names = {"cam 10:00:01.b1",
                                          "cam 11:00:01.b1",
                                          "v1.b1",
                                          "v1.2/card.b1",
                                          "v1.2/deep/x.b1",
                                          "UPPER.B1",
                                          "a.b.b1",
                                          "-lead.b1",
                                          "my pics/holiday 1.b1",
                                          "my pics/old/deep/beach.b1",
                                          ".hidden/h.b1",
                                          "back\\slash.b1"};
  for (std::size_t i = 0; i < names.size(); ++i) t.pictures[names[i]] = picture_b1(i);
  for (const auto& [name, b1] : t.pictures) {
    fs::create_directories((top / name).parent_path());
    testing_support::write_bytes((top / name).string(), b1);
  }
  // A link to a picture is a picture; links to a directory are not followed.
  fs::create_symlink("v1.b1", top / "alias.b1");
  t.pictures["alias.b1"] = t.pictures["v1.b1"];
  fs::create_directory_symlink("my pics", top / "linked dir");
  fs::create_directory_symlink("v1.2", top / "linked.b1");
  fs::create_symlink("nowhere.b1", top / "dangling.b1");
  EXPECT_EQ(::mkfifo((top / "x.b1").c_str(), 0644), 0);
  testing_support::write_bytes((top / "c.b1").string(), picture_b1(20));
  testing_support::write_bytes((top / "c.B1").string(), picture_b1(21));
  testing_support::write_bytes((top / "broken.b1").string(), {'B', 'M', 0, 0});
  testing_support::write_bytes((top / "notes.txt").string(), {'b', '1'});
  testing_support::write_bytes((top / "locked.b1").string(), picture_b1(22));
  fs::create_directories(top / "closed");
  testing_support::write_bytes((top / "closed/in.b1").string(), picture_b1(23));
  return t;
}

void lock_traps(const fs::path& top) {
  fs::permissions(top / "locked.b1", fs::perms::none);
  fs::permissions(top / "closed", fs::perms::none);
}

void unlock_traps(const fs::path& top) {
  fs::permissions(top / "locked.b1", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(top / "closed", fs::perms::owner_all);
}

// The tree as it should be after a run: every picture beside (or mirrored from) its
// input, as dralk writes it; the files it had stay as they were.
files expected_after(const fs::path& top, const trap_tree& t, bool pic,
                     const std::string& out_prefix = {}) {
  files want = files_below(top);
  for (const auto& [name, b1] : t.pictures)
    want[out_prefix + dralk::batch::output_name(name, pic)] = dralk_output(b1, pic);
  return want;
}

TEST(BatchTree, EveryTrapConvertsAsDralkDoesOrIsReported) {
  for (const bool pic : {false, true}) {
    SCOPED_TRACE(pic ? "PIC" : "BMP");
    const temp_dir dir;
    const fs::path top = dir.path() / "top";
    const trap_tree t = lay_out_traps(top);
    const files want = expected_after(top, t, pic);
    give_to_runner(top);
    lock_traps(top);
    std::vector<std::string> args = {"."};
    if (pic) args.insert(args.begin(), "--pic");
    const auto r = testing_support::run_batch(top, args, testing_support::as_ordinary_user);
    unlock_traps(top);
    const error_lines e = split_error(r.err);
    EXPECT_EQ(e.pictures, t.refused(".", ".", pic));
    EXPECT_EQ(counts_of(r.err), std::to_string(t.pictures.size()) + " converted, " +
                                    std::to_string(t.failed) + " failed, 0 damaged");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(files_below(top), want);
  }
}

TEST(BatchTree, PathsOfEveryKindAfterDoubleDash) {
  // Named one by one, each picture is converted whatever its name: a leading "-" after
  // "--", a name without .b1, a colon; a directory named with a trailing slash.
  const temp_dir dir;
  struct named {
    std::string input, output;
  };
  const std::vector<named> given = {{"-lead.b1", "-lead.bmp"}, {"plain", "plain.bmp"},
                                    {"odd.B1", "odd.bmp"},     {"x:y.b1", "x:y.bmp"},
                                    {"v1.2", "v1.2.bmp"},      {"sub/in.b1", "sub/in.bmp"}};
  files want;
  for (std::size_t i = 0; i < given.size(); ++i) {
    fs::create_directories((dir.path() / given[i].input).parent_path());
    testing_support::write_bytes(dir.file(given[i].input), picture_b1(i));
    want[given[i].input] = picture_b1(i);
    want[given[i].output] = dralk_output(picture_b1(i), false);
  }
  const auto r = testing_support::run_batch(
      dir.path(), {"-q", "--", "-lead.b1", "plain", "odd.B1", "x:y.b1", "v1.2", "sub/"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(files_below(dir.path()), want);
}

TEST(BatchTree, AnOutputDirectoryMirrorsEachPathAndIsMade) {
  const temp_dir dir;
  const fs::path top = dir.path() / "top";
  const trap_tree t = lay_out_traps(top);
  const files before = files_below(top);
  fs::create_directories(dir.path() / "out");
  give_to_runner(dir.path() / "out");
  give_to_runner(top);
  lock_traps(top);
  // The tree's pictures below out/new, which is made; one picture named as a file goes
  // to out/new itself.
  const auto r = testing_support::run_batch(
      dir.path(), {"-o", "out/new", "top", "top/v1.2/card.b1"}, testing_support::as_ordinary_user);
  unlock_traps(top);
  const error_lines e = split_error(r.err);
  EXPECT_EQ(e.pictures, t.refused("top", "out/new"));
  EXPECT_EQ(r.status, 1);
  files mirrored;
  for (const auto& [name, b1] : t.pictures)
    mirrored[dralk::batch::output_name(name, false)] = dralk_output(b1, false);
  mirrored["card.bmp"] = dralk_output(t.pictures.at("v1.2/card.b1"), false);
  EXPECT_EQ(files_below(dir.path() / "out/new"), mirrored);
  EXPECT_EQ(files_below(top), before);
}

TEST(BatchTree, TwoTreesMergedIntoOneOutputCollideAndNeitherIsConverted) {
  const temp_dir dir;
  for (const char* tree : {"a", "b"}) {
    fs::create_directories(dir.path() / tree / "same");
    testing_support::write_bytes((dir.path() / tree / "same/p.b1").string(), picture_b1(1));
    testing_support::write_bytes((dir.path() / tree / std::string(tree).append(".b1")).string(),
                                 picture_b1(2));
  }
  const auto r = testing_support::run_batch(dir.path(), {"-o", "out", "a", "b"});
  const error_lines e = split_error(r.err);
  EXPECT_EQ(e.pictures, (std::vector<std::string>{
                            "a/same/p.b1: output out/same/p.bmp collides with b/same/p.b1",
                            "b/same/p.b1: output out/same/p.bmp collides with a/same/p.b1"}));
  EXPECT_EQ(counts_of(r.err), "2 converted, 2 failed, 0 damaged");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sorted({"a.bmp", "b.bmp"}), sorted([&] {
              std::vector<std::string> names;
              for (const auto& [name, b] : files_below(dir.path() / "out")) names.push_back(name);
              return names;
            }()));
}

TEST(BatchTree, AnOutputThatIsAnInputIsRefused) {
  // x.b1 would write x.bmp, which is itself named as an input; y.bmp is a link to y.b1,
  // whose end the conversion would replace.
  const temp_dir dir;
  testing_support::write_bytes(dir.file("x.b1"), picture_b1(1));
  testing_support::write_bytes(dir.file("x.bmp"), picture_b1(2));
  testing_support::write_bytes(dir.file("y.b1"), picture_b1(3));
  fs::create_symlink("y.b1", dir.path() / "y.bmp");
  const files before = files_below(dir.path());
  const auto r = testing_support::run_batch(dir.path(), {"-q", "x.b1", "x.bmp", "y.b1"});
  EXPECT_EQ(sorted(lines_of(r.err)),
            (std::vector<std::string>{"x.b1: output x.bmp is also an input",
                                      "y.b1: output y.bmp is also an input"}));
  EXPECT_EQ(r.status, 1);
  files want = before;
  want["x.bmp.bmp"] = dralk_output(picture_b1(2), false);
  EXPECT_EQ(files_below(dir.path()), want);
}

TEST(BatchTree, OneInputNamedTwiceIsConvertedOnce) {
  const temp_dir dir;
  fs::create_directories(dir.path() / "sub");
  testing_support::write_bytes(dir.file("sub/a.b1"), picture_b1(1));
  const auto r = testing_support::run_batch(dir.path(), {"-v", "sub", "sub/a.b1", "./sub/"});
  EXPECT_EQ(r.out, "sub/a.b1 -> sub/a.bmp\n");
  EXPECT_EQ(counts_of(r.err), "1 converted, 0 failed, 0 damaged");
  EXPECT_EQ(r.status, 0);
}

// Streams damaged in each way the decoder repairs, and a sound one; the large one is
// decoded behind its writer, as dralk does with such a picture.
struct damaged_file {
  std::string name;
  bytes b1;
  std::string damage;  // empty: sound
};

bytes header(std::uint16_t width, std::uint16_t height) {
  return {'b',
          '1',
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          static_cast<std::uint8_t>(height >> 8),
          static_cast<std::uint8_t>(height),
          0,
          0};
}

bytes tokens(bytes b1, std::size_t literals, std::initializer_list<std::uint8_t> extra = {}) {
  for (std::size_t i = 0; i < literals; ++i) {
    b1.push_back(static_cast<std::uint8_t>(0x80 | (i >> 8 & 0x7F)));
    b1.push_back(static_cast<std::uint8_t>(i));
  }
  b1.insert(b1.end(), extra);
  return b1;
}

std::vector<damaged_file> damaged_files() {
  std::mt19937 rng(7);
  bytes large =
      testing_support::encode_b1(testing_support::gradient(1024, 512, rng), nullptr, true);
  large.resize(8 + (large.size() - 8) / 4 * 2);  // half the tokens
  bytes outside = header(160, 120);
  for (int i = 0; i < 3; ++i) outside.insert(outside.end(), {0x0A, 0x0F});  // 10 from a row up
  return {
      {"sound.b1", tokens(header(40, 30), 1200), ""},
      {"short.b1", tokens(header(40, 30), 100), "ends at pixel 100 of 1200"},
      {"outside.b1", tokens(outside, 1170), "ends at pixel 1200 of 19200; 3 copies from outside"},
      {"past.b1", tokens(header(40, 30), 1203), "3 tokens past the last pixel"},
      {"cut.b1", tokens(header(40, 30), 1199, {0x05, 0xF0}), "1 token past the last pixel"},
      {"odd.b1", tokens(header(40, 30), 1200, {0x81}), "an odd byte at the end"},
      {"large.b1", large, ""},  // its message is counted below
  };
}

// Lays out the files; returns the damage line of each damaged one, sorted.
std::vector<std::string> lay_out_damaged(const temp_dir& dir) {
  std::vector<std::string> lines;
  for (const damaged_file& f : damaged_files()) {
    testing_support::write_bytes(dir.file(f.name), f.b1);
    if (!f.damage.empty()) lines.push_back("./" + f.name + ": damaged: " + f.damage);
  }
  return lines;
}

// The large file's line, from its own run, which is checked to say where it ends.
std::string large_damage(const std::vector<std::string>& lines) {
  for (const std::string& l : lines)
    if (l.rfind("./large.b1: damaged: ends at pixel ", 0) == 0 &&
        l.find(" of 524288") != std::string::npos)
      return l;
  return "(no line for the large picture)";
}

// Runs dralk-batch on the damaged files in dir, and holds its lines about them (those in
// `want`, and the large picture's), its counts, its status and what dir holds after it
// to what they should be.
testing_support::run_output expect_damage_run(const temp_dir& dir,
                                              const std::vector<std::string>& args,
                                              std::vector<std::string> want,
                                              const std::string& counts, int status,
                                              const files& after) {
  const auto r = testing_support::run_batch(dir.path(), args);
  const error_lines e = split_error(r.err);
  want.push_back(large_damage(e.pictures));
  EXPECT_EQ(e.pictures, sorted(want));
  EXPECT_EQ(counts_of(r.err), counts);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(files_below(dir.path()), after);
  EXPECT_FALSE(testing_support::has_temporary_name(dir.path()));
  return r;
}

TEST(BatchDamage, CheckReportsEachKindAndWritesNothing) {
  const temp_dir dir;
  const std::vector<std::string> want = lay_out_damaged(dir);
  const auto r = expect_damage_run(dir, {"--check", "-v", "."}, want,
                                   "7 checked, 0 failed, 6 damaged", 1, files_below(dir.path()));
  EXPECT_EQ(r.out, "./sound.b1: ok\n");

  // Nothing is written, so outputs that would collide do not matter; one file named twice
  // is checked once.
  testing_support::write_bytes(dir.file("sound.B1"), damaged_files()[0].b1);
  const auto sound = testing_support::run_batch(
      dir.path(), {"--check", "-v", "sound.b1", "sound.B1", "./sound.b1"});
  EXPECT_EQ(sorted(lines_of(sound.out)), sorted({"sound.b1: ok", "sound.B1: ok"}));
  EXPECT_EQ(counts_of(sound.err), "2 checked, 0 failed, 0 damaged");
  EXPECT_EQ(sound.status, 0);
}

TEST(BatchDamage, WithoutStrictADamagedPictureConvertsAsDralkConvertsIt) {
  for (const bool pic : {false, true}) {
    const temp_dir dir;
    const std::vector<std::string> want = lay_out_damaged(dir);
    files after = files_below(dir.path());
    for (const damaged_file& f : damaged_files())
      after[dralk::batch::output_name(f.name, pic)] = dralk_output(f.b1, pic);
    expect_damage_run(dir, {pic ? "-p" : "-v", "."}, want, "7 converted, 0 failed, 6 damaged", 0,
                      after);
  }
}

TEST(BatchDamage, StrictRefusesDamagedPicturesAndKeepsTheirOlderOutputs) {
  const temp_dir dir;
  const std::vector<std::string> want = lay_out_damaged(dir);
  for (const damaged_file& f : damaged_files())
    testing_support::write_bytes(dir.file(dralk::batch::output_name(f.name, false)),
                                 {'o', 'l', 'd'});
  files after = files_below(dir.path());
  after["sound.bmp"] = dralk_output(damaged_files()[0].b1, false);
  expect_damage_run(dir, {"--strict", "."}, want, "1 converted, 6 failed, 6 damaged", 1, after);
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(BatchUpdate, ASecondRunWritesNothingAndANewerInputIsConvertedAgain) {
  const temp_dir dir;
  lay_out_numbered(dir, 6, 6);
  ASSERT_EQ(testing_support::run_batch(dir.path(), {"-q", "."}).status, 0);
  std::map<std::string, std::pair<ino_t, std::int64_t>> written;
  for (const auto& [name, b] : files_below(dir.path())) {
    const struct stat st = stat_of(dir.path() / name);
    written[name] = {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  const auto again = testing_support::run_batch(dir.path(), {"-u", "-v", "."});
  EXPECT_EQ(counts_of(again.err), "0 converted, 6 up to date, 0 failed, 0 damaged");
  EXPECT_EQ(lines_of(again.out).size(), 6u);
  EXPECT_EQ(lines_of(again.out)[0], "./p0.b1: up to date");
  EXPECT_EQ(again.status, 0);
  for (const auto& [name, was] : written) {
    const struct stat st = stat_of(dir.path() / name);
    EXPECT_EQ(st.st_ino, was.first) << name;
    EXPECT_EQ(std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, was.second)
        << name;
  }
  // An input changed after its output was written, and an output made older than its
  // input: both converted again.
  const struct timespec later[2] = {{0, UTIME_OMIT},
                                    {stat_of(dir.path() / "p2.bmp").st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("p1.b1").c_str(), later, 0), 0);
  const struct timespec earlier[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("p4.bmp").c_str(), earlier, 0), 0);
  const auto third = testing_support::run_batch(dir.path(), {"-u", "-v", "-j", "1", "."});
  EXPECT_EQ(counts_of(third.err), "2 converted, 4 up to date, 0 failed, 0 damaged");
  EXPECT_EQ(sorted(lines_of(third.out)),
            sorted({"./p0.b1: up to date", "./p1.b1 -> ./p1.bmp", "./p2.b1: up to date",
                    "./p3.b1: up to date", "./p4.b1 -> ./p4.bmp", "./p5.b1: up to date"}));
}

// Runs dralk-batch with standard input read from the file at `list`.
testing_support::run_output run_batch_reading(const fs::path& dir,
                                              const std::vector<std::string>& args,
                                              const std::string& list) {
  return testing_support::run_batch(dir, args, [list] {
    const int fd = ::open(list.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
  });
}

TEST(BatchLists, PathsFromStandardInputOneALineOrNulSeparated) {
  const temp_dir dir;
  fs::create_directories(dir.path() / "tree/sub");
  const files pictures = {{"a b.b1", picture_b1(1)},
                          {"new\nline.b1", picture_b1(2)},
                          {"tree/sub/t.b1", picture_b1(3)},
                          {"tree/u.B1", picture_b1(4)}};
  for (const auto& [name, b1] : pictures) testing_support::write_bytes(dir.file(name), b1);
  const auto outputs = [&](std::initializer_list<std::string> names) {
    files want = pictures;
    for (const std::string& n : names)
      want[dralk::batch::output_name(n, false)] = dralk_output(pictures.at(n), false);
    return want;
  };
  // One a line: a file, a directory, an empty line (skipped); the name with a newline
  // cannot be given this way.
  const std::string lines = dir.file("lines");
  testing_support::write_bytes(lines, {});
  { std::ofstream(lines) << "a b.b1\n\ntree\n"; }
  auto r = run_batch_reading(dir.path(), {"-q", "-"}, lines);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  files want = outputs({"a b.b1", "tree/sub/t.b1", "tree/u.B1"});
  want["lines"] = testing_support::read_bytes(lines);
  EXPECT_EQ(files_below(dir.path()), want);

  // NUL-separated, as find -print0 writes them, beside a path on the command line.
  for (const auto& [name, b] : files_below(dir.path()))
    if (name.find(".bmp") != std::string::npos) fs::remove(dir.path() / name);
  const std::string nul = dir.file("nul");
  const std::string list = std::string("new\nline.b1") + '\0' + "tree/sub/t.b1" + '\0';
  testing_support::write_bytes(nul, bytes(list.begin(), list.end()));
  r = run_batch_reading(dir.path(), {"-q", "-0", "a b.b1", "-"}, nul);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  want = outputs({"a b.b1", "new\nline.b1", "tree/sub/t.b1"});
  want["lines"] = testing_support::read_bytes(lines);
  want["nul"] = testing_support::read_bytes(nul);
  EXPECT_EQ(files_below(dir.path()), want);
}

struct usage_case {
  std::vector<std::string> args;
  int status;
  std::string out;             // a prefix
  std::string err_first_line;  // exactly, where the run is refused
};

TEST(BatchCommandLine, HelpVersionAndUsageErrors) {
  const std::string usage_tail =
      "Usage: dralk-batch [OPTION]... PATH...\nTry 'dralk-batch --help' for more information.\n";
  const std::vector<usage_case> cases = {
      {{"--help"}, 0, "Usage: dralk-batch [OPTION]... PATH...\nConvert b1 pictures", ""},
      {{"-h", "x"}, 0, "Usage: dralk-batch", ""},
      {{"--version"}, 0, "dralk-batch 1.", ""},
      {{"--vers"}, 0, "dralk-batch 1.", ""},
      {{}, 2, "", "dralk-batch: no PATH given"},
      {{"-q"}, 2, "", "dralk-batch: no PATH given"},
      {{"-x", "."}, 2, "", "dralk-batch: unknown option '-x'"},
      {{"--frobnicate", "."}, 2, "", "dralk-batch: unknown option '--frobnicate'"},
      {{"--ver", "."}, 2, "", "dralk-batch: option '--ver' is ambiguous"},
      {{"-j", "0", "."}, 2, "", "dralk-batch: invalid number of jobs: '0'"},
      {{"-jx", "."}, 2, "", "dralk-batch: invalid number of jobs: 'x'"},
      {{".", "-j"}, 2, "", "dralk-batch: option '-j' requires an argument"},
      {{"--output-dir"}, 2, "", "dralk-batch: option '--output-dir' requires an argument"},
      {{"--pic=yes", "."}, 2, "", "dralk-batch: option '--pic' takes no argument"},
      {{"--check", "-n", "."}, 2, "", "dralk-batch: --check and --dry-run cannot be used together"},
  };
  const temp_dir dir;
  for (const usage_case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + ' ';
    SCOPED_TRACE(shown);
    const auto r = testing_support::run_batch(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    if (c.status == 2) {
      EXPECT_EQ(r.err, c.err_first_line + "\n" + usage_tail);
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(BatchCommandLine, OptionsAnywhereBundledAndWithTheirValuesAttached) {
  const temp_dir dir;
  testing_support::write_bytes(dir.file("a.b1"), picture_b1(1));
  // -pvj2 bundles three; --out=... takes its value after "="; options after the path.
  const auto r = testing_support::run_batch(dir.path(), {"a.b1", "-pvj2", "--out=o", "--quiet"});
  EXPECT_EQ(r.out, "a.b1 -> o/a.pic\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing_support::read_bytes(dir.file("o/a.pic")), dralk_output(picture_b1(1), true));
  const auto dry = testing_support::run_batch(dir.path(), {"-n", "-oout", "a.b1"});
  EXPECT_EQ(dry.out, "a.b1 -> out/a.bmp\n");
  EXPECT_EQ(counts_of(dry.err), "1 to convert, 0 failed");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// The binary, or the run in a forked child with named temporary files, the path taken
// where the system has no unnamed ones, whose names an interrupt must remove.
enum class runner { binary, named_temporary };

testing_support::child_process start_batch(runner how, const fs::path& dir,
                                           const std::vector<std::string>& args) {
  if (how == runner::binary)
    return testing_support::child_process(
        dir, {}, testing_support::exec_body({testing_support::batch_binary()}, args));
  return testing_support::child_process(dir, {}, [args] {
    // What an exec would close: the test's own end of a FIFO would keep its input open.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    dralk::platform::use_unnamed_temporaries(false);
    return dralk::batch::run(args);
  });
}

TEST(BatchInterrupt, PicturesInFlightLeaveNothingFinishedOnesStayAndTheRunDiesOfTheSignal) {
  // The picture in flight is read from a FIFO fed part way: the last of the batch, and
  // large, it is converted as dralk converts one, its output open while it is decoded.
  const bytes large =
      testing_support::encode_b1(testing_support::test_card(1024, 512), nullptr, true);
  for (const runner how : {runner::binary, runner::named_temporary}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(how == runner::binary ? "binary" : "named temporary") + ", signal " +
                   std::to_string(signal));
      const temp_dir dir;
      fs::create_directories(dir.path() / "small");
      files want;
      for (std::size_t i = 0; i < 5; ++i) {
        std::string name = "small/s";  // built in steps: GCC 12 warns wrongly on a + chain
        name += std::to_string(i);
        testing_support::write_bytes(dir.file(name + ".b1"), picture_b1(i));
        want[name + ".b1"] = picture_b1(i);
        want[name + ".bmp"] = dralk_output(picture_b1(i), false);
      }
      testing_support::write_bytes(dir.file("in flight.bmp"), {'o', 'l', 'd'});
      want["in flight.bmp"] = {'o', 'l', 'd'};
      testing_support::fifo_feed input(dir.file("in flight.b1"), large);
      auto batch = start_batch(how, dir.path(), {"-j", "2", "small", "in flight.b1"});
      input.feed(0.3);
      ASSERT_TRUE(testing_support::eventually([&] {
        for (const auto& [name, b] : want)
          if (!fs::exists(dir.path() / name)) return false;
        return how == runner::binary || testing_support::has_temporary_name(dir.path());
      }));
      ::kill(batch.pid(), signal);
      ASSERT_TRUE(batch.error_shows("dralk-batch: interrupted;"));
      // The rest of the input comes: the picture stops at its next piece all the same.
      input.feed(1.0);
      input.close();
      const auto r = batch.wait();
      EXPECT_EQ(r.signal, signal);
      EXPECT_EQ(counts_of(r.err), "interrupted: 5 converted, 0 failed, 0 damaged, 1 not converted");
      fs::remove(dir.path() / "in flight.b1");
      EXPECT_EQ(files_below(dir.path()), want);
      EXPECT_FALSE(testing_support::has_temporary_name(dir.path()));
    }
  }
}

// Whether the process has the file at path open for reading only: a batch opens its
// inputs so once it converts, and holds the interrupts back from then on.
bool reads_file(int pid, const fs::path& path) {
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator(fds, ignored)) {
    if (fs::read_symlink(fd.path(), ignored) != path) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("flags:", 0) == 0 &&
          (std::stoul(line.substr(6), nullptr, 8) & O_ACCMODE) == O_RDONLY)
        return true;
  }
  return false;
}

TEST(BatchInterrupt, ASecondInterruptEndsTheRunAtOnce) {
  // A picture whose input never comes holds the stop up; the second interrupt does not
  // wait for it.
  for (const runner how : {runner::binary, runner::named_temporary}) {
    const temp_dir dir;
    testing_support::fifo_feed input(dir.file("never.b1"), {});
    auto batch = start_batch(how, dir.path(), {"never.b1"});
    ASSERT_TRUE(testing_support::eventually(
        [&] { return reads_file(batch.pid(), dir.path() / "never.b1"); }));
    ::kill(batch.pid(), SIGINT);
    ASSERT_TRUE(batch.error_shows("dralk-batch: interrupted;"));
    ::kill(batch.pid(), SIGINT);
    const auto r = batch.wait();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_FALSE(testing_support::has_temporary_name(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path() / "never.bmp"));
  }
}

TEST(BatchInterrupt, AClosedOutputStopsTheBatchAsABrokenPipeStopsOtherTools) {
  const temp_dir dir;
  lay_out_numbered(dir, 400, 9);
  const auto r = testing_support::run_program(
      {"bash", "-c",
       "'" + testing_support::batch_binary() + "' -v -j 2 . | head -n 1; echo ${PIPESTATUS[0]}"},
      dir.path(), {});
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[1], std::to_string(128 + SIGPIPE));
  EXPECT_NE(r.err.find("dralk-batch: output closed; stopping the pictures in flight\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\ninterrupted: "), std::string::npos) << r.err;
  EXPECT_FALSE(testing_support::has_temporary_name(dir.path()));
}

// Runs dralk-batch on a pseudo-terminal, its standard error the terminal; returns what
// the terminal showed and the exit status.
std::pair<std::string, int> run_on_terminal(const fs::path& dir,
                                            const std::vector<std::string>& args) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    testing_support::exec_body({testing_support::batch_binary()}, args)();
    ::_exit(127);
  }
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;)  // EIO once the child ends
    shown.append(buf, static_cast<std::size_t>(n));
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(BatchProgress, IsDrawnOnATerminalAndNeverInAPipe) {
  const temp_dir dir;
  lay_out_numbered(dir, 40, 7);
  const auto [shown, status] = run_on_terminal(dir.path(), {"-j", "2", "."});
  EXPECT_EQ(status, 0);
  // Drawn from the start and once all are done, each time over the line before.
  EXPECT_NE(shown.find("\r0/40 pictures  0 B of "), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r40/40 pictures  "), std::string::npos) << shown;
  EXPECT_NE(shown.find("40 converted, 0 failed, 0 damaged, "), std::string::npos) << shown;

  const auto piped = testing_support::run_batch(dir.path(), {"-j", "2", "."});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(lines_of(piped.err).size(), 1u) << piped.err;
  EXPECT_EQ(counts_of(piped.err), "40 converted, 0 failed, 0 damaged");

  const auto [quiet, quiet_status] = run_on_terminal(dir.path(), {"-q", "."});
  EXPECT_EQ(quiet_status, 0);
  EXPECT_EQ(quiet, "");
}

// The README's lines for dralk-batch, run through sh as a user pastes them, from the top
// of a tree of dotted directories, spaces and nesting, with this build's dralk-batch
// first on the PATH.
std::string batch_recipe(const std::string& mark) {
  for (const auto& block : testing_support::recipe_blocks(DRALK_BATCH_README))
    for (const std::string& line : block)
      if (line.find("dralk-batch") != std::string::npos && line.find(mark) != std::string::npos)
        return line;
  return {};
}

files lay_out_recipe_tree(const fs::path& top) {
  const std::vector<std::string> names = {"top.b1", "my pics/holiday 1.b1", "v1.2/card.b1",
                                          "v1.2/deep/nest/x.b1", "v1.b1"};
  files made;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::create_directories((top / names[i]).parent_path());
    testing_support::write_bytes((top / names[i]).string(), picture_b1(i));
    made[names[i]] = picture_b1(i);
  }
  return made;
}

testing_support::run_output run_recipe(const std::string& line, const fs::path& top,
                                       const fs::path& home) {
  const char* inherited = std::getenv("PATH");
  const std::string path = fs::path(testing_support::batch_binary()).parent_path().string() + ":" +
                           (inherited != nullptr ? inherited : "/usr/bin:/bin");
  return testing_support::run_program(
      {"env", "PATH=" + path, "HOME=" + home.string(), "sh", "-c", line}, top, {});
}

TEST(BatchRecipes, TheReadmeLinesConvertATree) {
  struct recipe {
    std::string mark;
    bool pic;
  };
  for (const recipe& r : {recipe{"dralk-batch .", false}, recipe{"dralk-batch -p .", true},
                          recipe{"-print0 | dralk-batch -0 -", false}}) {
    const std::string line = batch_recipe(r.mark);
    ASSERT_FALSE(line.empty()) << "the README lost the recipe with " << r.mark;
    SCOPED_TRACE(line);
    const temp_dir dir;
    const files made = lay_out_recipe_tree(dir.path());
    files want = made;
    for (const auto& [name, b1] : made)
      want[dralk::batch::output_name(name, r.pic)] = dralk_output(b1, r.pic);
    const auto run = run_recipe(line, dir.path(), dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(counts_of(run.err), std::to_string(made.size()) + " converted, 0 failed, 0 damaged");
    EXPECT_EQ(files_below(dir.path()), want);
  }
}

TEST(BatchRecipes, TheListSplitOverHostsByGnuParallelOnThisHost) {
  if (std::system("parallel --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "GNU parallel is not installed (Debian: parallel)";
  std::string line = batch_recipe("parallel");
  ASSERT_FALSE(line.empty()) << "the README lost the recipe for several hosts";
  const auto hosts = line.find("-S host1,host2");
  ASSERT_NE(hosts, std::string::npos) << line;
  line.replace(hosts, 14, "-S :");  // this host, without ssh
  SCOPED_TRACE(line);
  const temp_dir dir;
  const fs::path top = dir.path() / "top", home = dir.path() / "home";
  const files made = lay_out_recipe_tree(top);
  // GNU parallel asks once for a citation, unless told it will be given.
  fs::create_directories(home / ".parallel");
  testing_support::write_bytes((home / ".parallel/will-cite").string(), {});
  files want = made;
  for (const auto& [name, b1] : made)
    want[dralk::batch::output_name(name, false)] = dralk_output(b1, false);
  const auto run = run_recipe(line, top, home);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(files_below(top), want);
}

}  // namespace

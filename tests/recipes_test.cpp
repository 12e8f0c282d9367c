// The README's recipes for whole collections, run as a user pastes them: from the top of
// a tree with a dotted directory, spaces and nesting, with this build's dralk first on
// the PATH, under sh and under bash. The lines are read from README.md itself, so the
// manual and what is tested cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "converted.h"
#include "picture.h"
#include "readme_recipes.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
using testing_support::temp_dir;
using files = std::map<std::string, std::vector<std::uint8_t>>;

std::vector<std::vector<std::string>> recipe_blocks() {
  return testing_support::recipe_blocks(DRALK_README);
}

// The one-line recipe for a tree: the first line of the section that finds the pictures
// and hands them to xargs.
std::string tree_recipe() {
  for (const auto& block : recipe_blocks())
    for (const std::string& line : block)
      if (line.find("find ") != std::string::npos && line.find("xargs ") != std::string::npos)
        return line;
  return {};
}

// The first line of the section that holds `mark`.
std::string recipe_with(const std::string& mark) {
  for (const auto& block : recipe_blocks())
    for (const std::string& line : block)
      if (line.find(mark) != std::string::npos) return line;
  return {};
}

// Every picture differs in size, so that an output made from the wrong input shows.
const std::vector<std::string> pictures = {
    "top.b1",       "my pics/holiday 1.b1", "my pics/holiday 2.b1", "my pics/old/beach.b1",
    "v1.2/card.b1", "v1.2/deep/nest/x.b1"};
const std::vector<std::string> damaged = {"v1.2/broken.b1", "my pics/empty.b1"};

files lay_out_tree(const temp_dir& top, bool with_damaged) {
  files made;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const auto w = static_cast<std::uint32_t>(24 + 8 * i),
               h = static_cast<std::uint32_t>(16 + 4 * i);
    made[pictures[i]] = testing_support::encode_b1(testing_support::test_card(w, h));
  }
  if (with_damaged) {
    made[damaged[0]] = {'n', 'o', 't', ' ', 'b', '1'};
    made[damaged[1]] = {};
  }
  for (const auto& [name, bytes] : made) {
    fs::create_directories(fs::path(top.file(name)).parent_path());
    testing_support::write_bytes(top.file(name), bytes);
  }
  return made;
}

// The files of the tree (directories left out).
files files_of(const temp_dir& top) {
  files found;
  for (const auto& [name, bytes] : top.contents())
    if (name.back() != '/') found[name] = bytes;
  return found;
}

// The tree as it should be after converting `which` of its pictures to `ext`.
files with_outputs(files tree, const std::vector<std::string>& which, const std::string& ext) {
  for (const std::string& name : which) {
    const std::string out = name.substr(0, name.size() - 3) + ext;
    tree[out] = converted(tree.at(name), ext == ".pic");
  }
  return tree;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

const std::vector<std::string> shells = {"sh", "bash"};

testing_support::run_output run_recipe(const std::string& shell, const std::string& line,
                                       const temp_dir& top) {
  const char* inherited = std::getenv("PATH");
  const std::string path = fs::path(testing_support::dralk_binary()).parent_path().string() + ":" +
                           (inherited != nullptr ? inherited : "/usr/bin:/bin");
  return testing_support::run_program({"env", "PATH=" + path, shell, "-c", line}, top.path(), {});
}

struct expectation {
  files tree;
  std::vector<std::string> printed;  // in any order: the runs are parallel
  int status;
};

void expect_recipe(const std::string& line, bool with_damaged,
                   const std::function<expectation(const files&)>& expect) {
  ASSERT_FALSE(line.empty()) << "the README's section on collections lost this recipe";
  for (const std::string& shell : shells) {
    SCOPED_TRACE(shell + " -c '" + line + "'");
    temp_dir top;
    const expectation e = expect(lay_out_tree(top, with_damaged));
    const auto result = run_recipe(shell, line, top);
    EXPECT_EQ(sorted_lines(result.out), e.printed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, e.status);
    // Names first, then bytes, so that a failure says which file is wrong.
    const files found = files_of(top);
    std::set<std::string> found_names, expected_names;
    for (const auto& [name, bytes] : found) found_names.insert(name);
    for (const auto& [name, bytes] : e.tree) expected_names.insert(name);
    EXPECT_EQ(found_names, expected_names);
    for (const auto& [name, bytes] : e.tree) {
      const auto it = found.find(name);
      EXPECT_TRUE(it == found.end() || it->second == bytes) << name << " differs";
    }
  }
}

TEST(Recipes, TheTreeLineConvertsEveryPictureBesideItsInput) {
  expect_recipe(tree_recipe(), false, [](const files& tree) {
    return expectation{with_outputs(tree, pictures, ".bmp"), {}, 0};
  });
}

TEST(Recipes, TheTreeLineForPic) {
  expect_recipe(recipe_with(R"(}" p' sh)"), false, [](const files& tree) {
    return expectation{with_outputs(tree, pictures, ".pic"), {}, 0};
  });
}

TEST(Recipes, OneDirectoryTakesItsOwnPicturesOnly) {
  expect_recipe(recipe_with(R"(printf '%s\0' *.b1)"), false, [](const files& tree) {
    return expectation{
        with_outputs(tree, {"my pics/holiday 1.b1", "my pics/holiday 2.b1"}, ".bmp"), {}, 0};
  });
}

TEST(Recipes, AFailureInTheTreeGivesStatus123AndTheRestConverts) {
  expect_recipe(tree_recipe(), true, [](const files& tree) {
    return expectation{with_outputs(tree, pictures, ".bmp"),
                       {"This file cannot convert!", "This file cannot convert!"},
                       123};
  });
}

TEST(Recipes, TheFailureListNamesEachPathAndItsMessage) {
  expect_recipe(recipe_with("exit 1"), true, [](const files& tree) {
    return expectation{with_outputs(tree, pictures, ".bmp"),
                       {"./my pics/empty.b1: This file cannot convert!",
                        "./v1.2/broken.b1: This file cannot convert!"},
                       123};
  });
}

}  // namespace

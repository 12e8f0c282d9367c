/*
 * Scans the file once with two flags: a matching heading switches collecting on, and each fence
 * line after it opens or closes a block.
 */
#include "readme_recipes.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace testing_support {

std::vector<std::vector<std::string>> recipe_blocks(const std::string& readme) {
  std::ifstream in(readme);
  std::vector<std::vector<std::string>> blocks;
  bool inside = false, code = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      // The next "## " heading ends the scan, so only the first matching section counts; a "### "
      // heading does not.
      if (inside) break;
      std::string heading = line;
      std::transform(heading.begin(), heading.end(), heading.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      inside = heading.find("collection") != std::string::npos ||
               heading.find("tree") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("```", 0) == 0) {
      code = !code;
      if (code) blocks.emplace_back();
    } else if (code) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

}  // namespace testing_support

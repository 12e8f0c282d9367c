// The recipes of a README: the lines of each code block in the section whose heading
// names collections or trees, so that the suite runs them as a user pastes them and
// the manual and what is tested cannot drift apart.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

std::vector<std::vector<std::string>> recipe_blocks(const std::string& readme);

}  // namespace testing_support

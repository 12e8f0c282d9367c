/*
 * Loads reference files for byte-exact comparisons, by name under DRALK_GOLDEN_DIR.
 */
#pragma once

#include <string>

#include "picture.h"

inline std::vector<std::uint8_t> golden(const std::string& name) {
  return testing_support::read_bytes(std::string(DRALK_GOLDEN_DIR) + "/" + name);
}

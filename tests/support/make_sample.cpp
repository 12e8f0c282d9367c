// Draws the test card and writes it as the bundled sample: make_sample OUT.b1
#include <cstdio>

#include "picture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_sample OUT.b1\n", stderr);
    return 2;
  }
  testing_support::write_bytes(argv[1],
                               testing_support::encode_b1(testing_support::test_card(160, 120)));
  return 0;
}

// The unit tests' main: a run that readImageApart starts reads its image, as
// in the command's own main, so the tests can read files apart too.
#include <gtest/gtest.h>

#include "images/read_apart.h"

int main(int argc, char** argv) {
  if (const auto served = quiltora::cli::serveReadApart(argc, argv)) return *served;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>
#include "offline/host.h"
TEST(Dummy, Compiles) { EXPECT_EQ(1, 1); }

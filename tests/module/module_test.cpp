// The built module with the real kernel library, on real files.
#include <gtest/gtest.h>

#include "filter_records.h"

TEST(Module, LoadHookRegistersAnAddressInTheModule) { EXPECT_EQ(VELT_Load(), 1); }

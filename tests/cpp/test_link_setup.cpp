#include <gtest/gtest.h>
#include "RS485TTYImpl.h"
TEST(Build, Links) { EXPECT_EQ(RS485TTYImpl::speedFor(115), B115200); }

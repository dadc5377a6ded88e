#include "core/registry/static_registration.hpp"

#include <gtest/gtest.h>

namespace {

int registrationRuns = 0;

}  // namespace

// Two in one file: each gets a name of its own and runs once.
ORVANE_REGISTER_BEFORE_MAIN(++registrationRuns);
ORVANE_REGISTER_BEFORE_MAIN(++registrationRuns);

TEST(StaticRegistration, EachRegistrationRunsOnceBeforeMain) { EXPECT_EQ(registrationRuns, 2); }

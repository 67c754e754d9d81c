/*
 * Checks that an error's text serves as its code in both exception classes, and that the code
 * selects the user's message.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"

using namespace kestrune;

TEST(Errors, ClientErrorAndPlainRuntimeErrorShareTheLookup) {
    ClientError client("rate_limited", 429);
    std::runtime_error plain("rate_limited");
    EXPECT_EQ(client.what(), std::string("rate_limited"));
    EXPECT_EQ(client.status(), 429);
    EXPECT_EQ(error_code(client), "rate_limited");
    EXPECT_EQ(error_code(plain), "rate_limited");
    // The fallbacks differ, so equality fails unless the lookup finds the code.
    EXPECT_EQ(message_for(*error_code(client), "x"), message_for(*error_code(plain), "y"));
    EXPECT_EQ(message_for("rate_limited", "x"), "操作太频繁，请稍后重试。");
}

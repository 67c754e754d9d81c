// Every code the client raises reaches the user as a text: its MESSAGES entry, the update panel's
// own text, or the fallback of the place that catches it; never the code itself.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "base/errors.hpp"
#include "ui/update_card.hpp"

using namespace kestrune;

TEST(CodeTexts, EveryCodeHasTheTextOfWhoeverShowsIt) {
    const std::string fallback = "the catching place's own text";
    for (const CodeEntry& entry : CODES) {
        SCOPED_TRACE(std::string(entry.key));
        EXPECT_EQ(code_named(entry.key), entry.code);
        const std::exception_ptr raised = std::make_exception_ptr(ClientError(entry.code));
        switch (entry.shown_by) {
            case ShownBy::messages:
                EXPECT_FALSE(entry.message.empty());
                EXPECT_EQ(message_for(entry.key, fallback), entry.message);
                break;
            case ShownBy::update_panel:
                EXPECT_EQ(message_for(entry.key, fallback), fallback);
                EXPECT_EQ(ui::update_failure_text(raised), entry.code == Code::update_invalid
                                                               ? "更新校验失败，请重新检查。"
                                                               : "检查或下载更新失败，请重试。");
                break;
            case ShownBy::fallback:
                EXPECT_EQ(message_for(entry.key, fallback), fallback);
                break;
        }
    }
    // MESSAGES holds the texts of the codes it shows, and nothing else.
    std::size_t shown = 0;
    for (const CodeEntry& entry : CODES) shown += entry.shown_by == ShownBy::messages;
    EXPECT_EQ(MESSAGES.size(), shown);
    EXPECT_EQ(shown, 32u);
}

TEST(CodeTexts, ACodeAnotherPartyNamesIsPassedOnWhetherOrNotItIsOurs) {
    const ClientError ours = ClientError::named("rate_limited", 429);
    EXPECT_TRUE(ours.is(Code::rate_limited));
    EXPECT_EQ(ours.status(), 429);
    const ClientError other = ClientError::named("quota_exceeded", 403);
    EXPECT_EQ(other.code(), "quota_exceeded");
    EXPECT_EQ(std::string(other.what()), "quota_exceeded");
    EXPECT_EQ(code_named(other.code()), std::nullopt);
    EXPECT_EQ(message_for(other.code(), "x"), "x");
}

// Which line of a domain list field the rules dialog points at when the list is refused, and
// the window's scale factor, apart from the toolkit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ui/rules_dialog.hpp"
#include "ui/scale.hpp"

namespace {

TEST(RefusedLine, TheFirstWrongLineOrTheOnePastTheLimit) {
    std::string many, many_with_blanks;
    for (int i = 0; i < 101; ++i) many += "a" + std::to_string(i) + ".com\n";
    for (int i = 0; i < 101; ++i) many_with_blanks += "\n  a.com  \n";
    struct Case {
        std::string text;
        std::optional<int> line;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"example.com\nads.example", std::nullopt},
        {"*.example.com", 1},
        {"ok.example\n\n   \nbad domain\nx..y", 4},  // blank lines count as lines of the field
        {"ok.example\r\nbad domain", 2},             // a CR LF ends one line in the field
        {many, 101},                                 // the limit comes before the names
        {many_with_blanks, 202},                     // the 101st entry, on the field's 202nd line
        {"a..b\n" + many, 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(kestrune::ui::refused_line(c.text), c.line);
    }
}

TEST(Scale, TheDisplaysFactorToTheHundredth) {
    struct Case {
        double scaling;  // as the toolkit reads it on such a display
        double factor;
        int at_820;
    };
    const Case cases[] = {
        {1.3343840294194902, 1.0, 820},  // 96 dpi: the designed sizes exactly
        {1.0, 1.0, 820},                 // below 96 dpi nothing shrinks
        {1.665027859718125, 1.25, 1025},
        {1.99803343166175, 1.5, 1230},
        {2.664044575549, 2.0, 1640},
    };
    for (const auto& c : cases) {
        const auto scale = kestrune::ui::Scale::from_scaling(c.scaling);
        EXPECT_DOUBLE_EQ(scale.factor(), c.factor) << c.scaling;
        EXPECT_EQ(scale(820), c.at_820) << c.scaling;
    }
}

}  // namespace

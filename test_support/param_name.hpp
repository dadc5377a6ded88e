#pragma once
// Readable names for the cases of a parameterised test: the case's own
// printout (its PrintTo) made into a test name, as in
// "Environments/FolderRules.ResolveInOrder/xdg_fallbacks". ctest shows the
// same names as the test program.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orvane::test {

// Letters and digits kept, every other run of characters one '_'; a sign
// before a number, a decimal point and '=' are spelled out, so that "-5" and
// "+5", "0.5" and "05", or "k=" and "k" stay apart.
inline std::string testNameFrom(const std::string& text) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    std::string name;
    bool gap = false;
    const auto add = [&](const std::string& word) {
        if (gap && !name.empty()) name += '_';
        name += word;
        gap = false;
    };
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        const char before = k > 0 ? text[k - 1] : ' ';
        const char after = k + 1 < text.size() ? text[k + 1] : ' ';
        if (alnum(c)) {
            add(std::string(1, c));
        } else if ((c == '-' || c == '+') && !alnum(before) && before != '-' && alnum(after)) {
            add(c == '-' ? "minus" : "plus");
        } else if (c == '=') {
            gap = true;
            add("eq");
            gap = true;
        } else if (c == '.' && std::isdigit(static_cast<unsigned char>(before)) != 0 &&
                   std::isdigit(static_cast<unsigned char>(after)) != 0) {
            name += "point";
        } else {
            gap = true;
        }
    }
    return name;
}

struct PrintedName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        const auto name = testNameFrom(::testing::PrintToString(info.param));
        return name.empty() ? "case" + std::to_string(info.index) : name;
    }
};

}  // namespace orvane::test

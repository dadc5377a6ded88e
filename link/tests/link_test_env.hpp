#pragma once
// The per-user folders of the link tests: one temporary root per test
// process, set before anything reads the data folder (which is fixed at its
// first use).

#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace orvane::test {

inline const std::filesystem::path& linkTestFolders() { return processUserFolders(); }

}  // namespace orvane::test

#include <cctype>
#include <string_view>

namespace orvane::test {

// Whole-text match against a shape: '#' is one digit, '%' one or more
// digits, '*' any run of characters, '\\' makes the next character plain;
// everything else stands for itself.
inline bool matchesShape(std::string_view text, std::string_view shape) {
    if (shape.empty()) return text.empty();
    const char c = shape.front();
    const auto rest = shape.substr(1);
    const auto digit = [&](std::size_t k) {
        return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]));
    };
    if (c == '*') {
        for (std::size_t k = 0; k <= text.size(); ++k) {
            if (matchesShape(text.substr(k), rest)) return true;
        }
        return false;
    }
    if (c == '%') {
        for (std::size_t k = 1; digit(k - 1); ++k) {
            if (matchesShape(text.substr(k), rest)) return true;
        }
        return false;
    }
    if (c == '#') return digit(0) && matchesShape(text.substr(1), rest);
    if (c == '\\' && !rest.empty()) {
        return !text.empty() && text.front() == rest.front() && matchesShape(text.substr(1), rest.substr(1));
    }
    return !text.empty() && text.front() == c && matchesShape(text.substr(1), rest);
}

}  // namespace orvane::test

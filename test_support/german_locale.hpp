#pragma once
// A German locale (decimal comma, "." between thousands) made the process's
// global one for the scope, C and C++ alike, as a plugin's
// std::locale::global(std::locale("")) would; the earlier one after. The
// locale comes from the tests' own folder (ORVANE_TEST_LOCPATH, built with
// localedef), found through LOCPATH.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support/locale_path_unreported.hpp"

namespace orvane::test {

class ScopedGermanLocale {
public:
    ScopedGermanLocale() {
        if (const char* old = std::getenv("LOCPATH")) savedPath_ = old;
        ::setenv("LOCPATH", ORVANE_TEST_LOCPATH, 1);
        try {
            const LocalePathUnreported lookup;
            std::locale::global(std::locale("de_DE.UTF-8"));
            active_ = true;
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << "no de_DE.UTF-8 in " ORVANE_TEST_LOCPATH ": " << e.what();
        }
    }
    ~ScopedGermanLocale() {
        std::locale::global(saved_);
        std::setlocale(LC_ALL, "C");
        if (savedPath_)
            ::setenv("LOCPATH", savedPath_->c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }
    ScopedGermanLocale(const ScopedGermanLocale&) = delete;
    ScopedGermanLocale& operator=(const ScopedGermanLocale&) = delete;
    bool active() const { return active_; }

private:
    std::locale saved_;
    std::optional<std::string> savedPath_;
    bool active_ = false;
};

}  // namespace orvane::test

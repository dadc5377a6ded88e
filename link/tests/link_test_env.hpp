#pragma once
// The per-user folders of the link tests: one temporary root per test
// process, set before anything reads the data folder (which is fixed at its
// first use).

#include <filesystem>

#include "test_support/temp_dir.hpp"

namespace orvane::test {

inline const std::filesystem::path& linkTestFolders() {
    struct Folders {
        TempDir root;
        ScopedUserFolders folders{root.path()};
    };
    static Folders f;
    return f.root.path();
}

}  // namespace orvane::test

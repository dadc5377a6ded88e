#pragma once
// A temporary folder removed at the end of a test, and environment overrides
// that point the per-user folders at it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// The whole of a file's bytes (empty when it cannot be read).
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    // A forked child that ends with exit runs the static ones' destructors
    // too: only the process that made the folder removes it.
    int owner_ = 0;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Points data, plugin and temp folders (Windows and XDG names) into `root`.
class ScopedUserFolders {
public:
    explicit ScopedUserFolders(const std::filesystem::path& root);

private:
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// One temporary root for the data, plugin and temp folders of the whole test
// process, set on first call. Call it before anything reads the data folder,
// which is fixed at its first use.
const std::filesystem::path& processUserFolders();

}  // namespace orvane::test

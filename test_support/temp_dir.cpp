/*
 * Ties folders and environment changes to object lifetimes, from a single variable up to a set
 * that lasts for the whole process. The environment is shared by all threads and setenv is not
 * synchronised with their reads, so make and drop these objects while no other thread uses it.
 */
#include "test_support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

namespace orvane::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the path is taken from templ afterwards.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    owner_ = static_cast<int>(::getpid());
}

TempDir::~TempDir() {
    if (static_cast<int>(::getpid()) != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change below can invalidate the pointer. An unset variable leaves
    // previous_ empty, which differs from one set to "".
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedUserFolders::ScopedUserFolders(const std::filesystem::path& root) {
    auto set = [this](const char* name, const std::filesystem::path& p) {
        std::filesystem::create_directories(p);
        vars_.push_back(std::make_unique<ScopedEnv>(name, p.string()));
    };
    set("APPDATA", root / "roaming");
    set("LOCALAPPDATA", root / "local");
    set("TEMP", root / "temp");
    set("TMP", root / "temp");
    set("TMPDIR", root / "temp");
}

const std::filesystem::path& processUserFolders() {
    // Member order matters: root must exist before folders uses its path, and on exit the
    // variables are restored before the folder is removed.
    struct Folders {
        TempDir root;
        ScopedUserFolders folders{root.path()};
    };
    static Folders f;
    return f.root.path();
}

}  // namespace orvane::test

// The GUI's remembered-choice files from arbitrary bytes: each of the four
// files in a scratch data folder holds a part of the input, or is missing, a
// folder, or a sparse file past the size limit. Beyond not crashing: every
// item read is trimmed and is neither empty, a comment nor more than one
// line; a missing family file gives the defaults.
//
// Input: one byte with two bits per file (contents, missing, folder, too
// large), then the four contents separated by NUL bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "apps/gui/gui_state_files.hpp"
#include "test_support/fuzz/fuzz_scratch.hpp"

namespace fs = std::filesystem;
using namespace orvane::gui;

namespace {

const fs::path& scratch() { return orvane::test::fuzzScratchFolder("gui-files-fuzz"); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void checkItem(const std::string& item, bool commentsAllowed) {
    if (item.empty() || blank(item.front()) || blank(item.back())) std::abort();
    if (item.find('\n') != std::string::npos) std::abort();
    if (!commentsAllowed && item.front() == '#') std::abort();
}

void place(const fs::path& path, int how, std::string_view contents) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (how == 1) return;
    if (how == 2) {
        fs::create_directory(path, ec);
        return;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    // An empty view may hold a null pointer, which fwrite must not get.
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    // Past the readers' 16 MB limit without writing it: a sparse file.
    if (how == 3 && truncate(path.c_str(), 16 * 1024 * 1024 + 1) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        // The data folder is fixed at its first use: point it at the scratch folder first.
        unsetenv("APPDATA");
        setenv("XDG_CONFIG_HOME", scratch().c_str(), 1);
        std::error_code ec;
        fs::create_directories(scratch() / "OrvaneLink", ec);
        return enabledControllersFilePath().parent_path() == scratch() / "OrvaneLink";
    }();
    if (!ready || size < 1) return 0;
    const fs::path paths[] = {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(),
                              routesFilePath()};
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    int how[4];
    for (int k = 0; k < 4; ++k) {
        how[k] = (data[0] >> (2 * k)) & 3;
        const auto nul = rest.find('\0');
        place(paths[k], how[k], rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    for (const auto& id : loadEnabledControllers()) checkItem(id, false);
    const IdSet defaults{"IDN"};
    const IdSet families = loadDisabledControllerTypes(defaults);
    if (how[1] == 1 && families != defaults) std::abort();
    for (const auto& family : families) checkItem(family, false);
    const std::string host = loadDefaultHost();
    if (!host.empty()) checkItem(host, true);
    for (const auto& [controller, route] : loadHostRoutes()) {
        checkItem(controller, false);
        checkItem(route, true);
        if (controller.find('\t') != std::string::npos) std::abort();
    }
    return 0;
}

#include "apps/gui/gui_state_files.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "link/runtime_logger.hpp"
#include "platform/file_replace.hpp"

namespace orvane::gui {

namespace fs = std::filesystem;

namespace {

fs::path inDataFolder(const char* name) { return fs::path(orvane_link::dataDirectory()) / name; }

// Lines of a file; none when it cannot be read.
std::vector<std::string> readLines(const fs::path& path) {
    std::vector<std::string> lines;
    const auto file = platform::readWholeFile(path, 16u * 1024u * 1024u);
    if (file.status != platform::FileReadStatus::Ok) return lines;
    std::string_view rest = file.contents;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

// Trimmed lines that are neither empty nor comments.
std::vector<std::string> contentLines(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& raw : readLines(path)) {
        std::string line = trimWhitespace(raw);
        if (line.empty() || line.front() == '#') continue;
        out.push_back(std::move(line));
    }
    return out;
}

void writeSet(const fs::path& path, const IdSet& items) {
    std::string text;
    for (const auto& item : items) text += item + "\n";
    platform::replaceFileContents(path, text);
}

}  // namespace

fs::path enabledControllersFilePath() { return inDataFolder("enabled-controllers.txt"); }
fs::path disabledTypesFilePath() { return inDataFolder("disabled-controller-types.txt"); }
fs::path defaultHostFilePath() { return inDataFolder("default-virtual-controller-host.txt"); }
fs::path routesFilePath() { return inDataFolder("controller-host-routes.txt"); }

std::string trimWhitespace(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

IdSet loadEnabledControllers() {
    const auto lines = contentLines(enabledControllersFilePath());
    return IdSet(lines.begin(), lines.end());
}

IdSet loadDisabledControllerTypes(const IdSet& defaults) {
    const fs::path path = disabledTypesFilePath();
    std::error_code ec;
    // A failed existence check counts as missing: the defaults are the safe side.
    if (!fs::exists(path, ec)) return defaults;
    const auto lines = contentLines(path);
    return IdSet(lines.begin(), lines.end());
}

std::string loadDefaultHost() {
    const auto lines = readLines(defaultHostFilePath());
    return lines.empty() ? std::string() : trimWhitespace(lines.front());
}

HostRoutes loadHostRoutes() {
    HostRoutes routes;
    for (const auto& line : contentLines(routesFilePath())) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string key = trimWhitespace(std::string_view(line).substr(0, tab));
        std::string value = trimWhitespace(std::string_view(line).substr(tab + 1));
        if (!key.empty() && !value.empty()) routes[std::move(key)] = std::move(value);
    }
    return routes;
}

void saveEnabledControllers(const IdSet& ids) { writeSet(enabledControllersFilePath(), ids); }

void saveDisabledControllerTypes(const IdSet& families) { writeSet(disabledTypesFilePath(), families); }

void saveDefaultHost(const std::string& id) {
    platform::replaceFileContents(defaultHostFilePath(), id.empty() ? std::string() : id + "\n");
}

void saveHostRoutes(const HostRoutes& routes) {
    std::vector<std::pair<std::string, std::string>> sorted(routes.begin(), routes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& [controller, host] : sorted) {
        if (!controller.empty() && !host.empty()) text.append(controller).append("\t").append(host).append("\n");
    }
    platform::replaceFileContents(routesFilePath(), text);
}

}  // namespace orvane::gui

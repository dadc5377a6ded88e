#include "core/damaged_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/log.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#endif

namespace orvane::data_file {

namespace fs = std::filesystem;

namespace {

// Lines named in a message; a file of a million bad lines says how many more.
constexpr std::size_t kLinesNamed = 4;
// Names tried beside a damaged file: NAME.damaged, NAME.damaged.2, ...
constexpr int kAsideNames = 100;
// Damaged files kept for the window; each is one file of the data folder.
constexpr std::size_t kMaxNotices = 32;
// What the costs may add to one notice; the log has every one.
constexpr std::size_t kMaxNoticeBytes = 2000;

struct Notices {
    std::mutex mutex;
    std::vector<Notice> list;
};

Notices& notices() {
    static Notices n;
    return n;
}

// Renames without taking a name that exists; false with `ec` when it did not.
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
#if defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
#endif
    // A file system without the flag: the name was free a moment ago.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    fs::rename(from, to, ec);
    return !ec;
}

void keep(const fs::path& path, std::string text) {
    auto& n = notices();
    std::lock_guard lock(n.mutex);
    for (auto& notice : n.list) {
        if (notice.path != path) continue;
        notice.text = std::move(text);
        return;
    }
    if (n.list.size() < kMaxNotices) n.list.push_back({path, std::move(text)});
}

}  // namespace

Lines splitLines(std::string_view text) {
    Lines lines;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.cut = number;
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.whole.push_back({number, line});
        text.remove_prefix(nl + 1);
    }
    return lines;
}

void Damage::add(std::size_t line, std::string_view what) {
    if (++count_ <= kLinesNamed) first_.push_back("line " + std::to_string(line) + " " + std::string(what));
}

std::string Damage::describe() const {
    std::string text;
    for (const auto& f : first_) text += (text.empty() ? "" : "; ") + f;
    if (count_ > first_.size()) text += "; and " + std::to_string(count_ - first_.size()) + " more damaged lines";
    return text;
}

std::optional<fs::path> setAside(const fs::path& path, std::string& error) {
    error.clear();
    for (int n = 1; n <= kAsideNames; ++n) {
        fs::path candidate = path;
        candidate += n == 1 ? std::string(".damaged") : ".damaged." + std::to_string(n);
        std::error_code ec;
        if (renameNoReplace(path, candidate, ec)) return candidate;
        if (ec != std::errc::file_exists) {
            error = ec.message();
            return std::nullopt;
        }
    }
    error = "no free name beside it";
    return std::nullopt;
}

void reportDamaged(std::string_view tag, const fs::path& path, const std::string& damage, const std::string& dealt) {
    std::string text = path.filename().string() + " was damaged (" + damage + "): " + dealt;
    orvane::log::logError(std::string(tag) + " " + path.string() + " was damaged (" + damage + "): " + dealt);
    keep(path, std::move(text));
}

void reportDamageCost(std::string_view tag, const fs::path& path, const std::string& cost) {
    orvane::log::logError(std::string(tag) + " " + path.filename().string() + ": " + cost);
    auto& n = notices();
    std::lock_guard lock(n.mutex);
    for (auto& notice : n.list) {
        if (notice.path == path && notice.text.size() < kMaxNoticeBytes) notice.text += " " + cost;
    }
}

std::vector<Notice> damagedFileNotices() {
    auto& n = notices();
    std::lock_guard lock(n.mutex);
    return n.list;
}

void clearDamagedFileNoticesForTesting() {
    auto& n = notices();
    std::lock_guard lock(n.mutex);
    n.list.clear();
}

}  // namespace orvane::data_file

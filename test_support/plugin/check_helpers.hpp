#pragma once
// The plugin check helpers a process started, found through /proc, so a test
// can act on one while it tries a library.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/containment/trial_load.hpp"

namespace orvane::test {

// A file of /proc, empty when its process is gone (a stream would throw).
inline std::string procText(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The parent of process `pid` (its /proc stat: ") S <ppid> ..."); 0 when it is gone.
inline pid_t parentOf(pid_t pid) {
    const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
}

// The check helpers `parent` started (each under the waiter the program
// starts a child with) whose command line holds `part`.
inline std::vector<pid_t> checkHelpersOf(pid_t parent, const std::string& part) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = procText(entry.path() / "cmdline");
        if (cmdline.rfind(std::string(plugin::kPluginCheckProgramName) + '\0', 0) != 0) continue;
        if (cmdline.find(part) == std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        const pid_t waiter = parentOf(pid);
        if (waiter != parent && (waiter == 0 || parentOf(waiter) != parent)) continue;
        found.push_back(pid);
    }
    return found;
}

}  // namespace orvane::test

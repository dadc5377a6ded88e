#include "link/data_folder_claim.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "link/runtime_logger.hpp"
#include "platform/file_lock.hpp"

namespace orvane_link {

namespace {

struct Claim {
    std::mutex mutex;
    orvane::platform::FileLock lock;
    std::optional<DataFolderUse> use;
};

Claim& claim() {
    static Claim c;
    return c;
}

}  // namespace

DataFolderUse claimDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    if (c.use) return *c.use;
    const auto file = std::filesystem::path(dataDirectory()) / ".program.lock";
    if (c.lock.lock(file, std::chrono::milliseconds(0)))
        c.use = DataFolderUse::Sole;
    else
        c.use = !c.lock.openFailed() && c.lock.errorNumber() == EWOULDBLOCK ? DataFolderUse::Shared
                                                                            : DataFolderUse::Unknown;
    return *c.use;
}

void releaseDataFolder() {
    auto& c = claim();
    std::lock_guard guard(c.mutex);
    c.lock.unlock();
    c.use.reset();
}

std::string sharedDataFolderText() {
    return "Another Orvane Link program uses this data folder (" + dataDirectory() +
           "); choices made here are not saved.";
}

}  // namespace orvane_link

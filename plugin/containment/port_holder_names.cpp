/*
 * Keeps one process-wide list of distinct plugin ids and turns it into the phrase that names a
 * socket's holder. Noting a new id also registers pluginSocketHolder with the platform layer, and
 * that function reads the list under the same mutex.
 */
#include "plugin/containment/port_holder_names.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/port_holder.hpp"

namespace orvane::plugin {

namespace {

struct LoadedIds {
    std::mutex mutex;
    std::vector<std::string> ids;
};

LoadedIds& loadedIds() {
    static auto* kept = new LoadedIds;  // never destroyed: a host may start while the program ends
    return *kept;
}

}  // namespace

void notePluginForPortHolders(const std::string& pluginId) {
    LoadedIds& loaded = loadedIds();
    {
        std::lock_guard lock(loaded.mutex);
        if (std::find(loaded.ids.begin(), loaded.ids.end(), pluginId) != loaded.ids.end()) return;
        loaded.ids.push_back(pluginId);
    }
    // Called after the lock is released, since the registered function takes the same mutex.
    platform::setPortHolderNamer(&pluginSocketHolder);
}

std::string pluginSocketHolder(int /*fd*/) {
    LoadedIds& loaded = loadedIds();
    std::lock_guard lock(loaded.mutex);
    if (loaded.ids.empty()) return {};
    if (loaded.ids.size() == 1) return "plugin " + loaded.ids.front() + "'s socket";
    std::string names;
    for (std::size_t k = 0; k < loaded.ids.size(); ++k) {
        // Ids a, b and c give "a, b or c".
        if (k > 0) names += k + 1 == loaded.ids.size() ? " or " : ", ";
        names += loaded.ids[k];
    }
    return "a socket of a plugin's (" + names + ")";
}

}  // namespace orvane::plugin

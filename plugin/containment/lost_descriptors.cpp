#include "plugin/containment/lost_descriptors.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "core/log.hpp"
#include "platform/forked_child.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/containment/program_descriptors.hpp"

namespace orvane::plugin {

struct ProgramDescriptorsWatch::Watched {
    std::string pluginId;
    std::string libraryPath;
    std::string storeDirectory;
    const char* call = nullptr;
    // Guarded by the book's mutex.
    const char* slot = nullptr;          // the slot its thread is inside now
    const char* slotInWindow = nullptr;  // one its thread was inside since the last look
};

namespace {

using Watched = ProgramDescriptorsWatch::Watched;

struct Suspect {
    std::string pluginId;
    std::string libraryPath;
    std::string storeDirectory;
    std::string slot;
};

struct Finding {
    std::vector<int> lost;
    std::vector<Suspect> suspects;  // each setup call inside a slot since the look before
};

struct Book {
    std::timed_mutex mutex;
    std::vector<Watched*> running;
    // Findings laid on plugins that are being held and said.
    std::mutex savingMutex;
    std::condition_variable saved;
    int saving = 0;
};

Book& book() {
    static auto* kept = new Book;  // never destroyed: a call left behind may end after main
    return *kept;
}

thread_local Watched* watchedHere = nullptr;

// Called with the book's mutex held; what it finds is acted on after.
Finding lookLocked(Book& b, int alsoLost = -1) {
    Finding found;
    found.lost = platform::letGoOfLostProgramDescriptors();
    if (alsoLost >= 0 && std::find(found.lost.begin(), found.lost.end(), alsoLost) == found.lost.end()) {
        try {
            found.lost.push_back(alsoLost);
        } catch (const std::bad_alloc&) {
            if (found.lost.empty()) return found;  // nothing to name; any others are named below
        }
    }
    try {
        for (const Watched* w : found.lost.empty() ? std::vector<Watched*>() : b.running) {
            if (w->slotInWindow != nullptr)
                found.suspects.push_back({w->pluginId, w->libraryPath, w->storeDirectory, w->slotInWindow});
        }
    } catch (const std::bad_alloc&) {
        found.suspects.clear();  // let go unnamed: a wrong name is worse
    }
    // The next window begins: each call inside a slot now is inside one in it.
    for (Watched* w : b.running) w->slotInWindow = w->slot;
    if (!found.suspects.empty()) {
        std::lock_guard lock(b.savingMutex);
        ++b.saving;
    }
    return found;
}

std::string descriptorList(const std::vector<int>& fds) {
    std::string text;
    for (const int fd : fds) text += (text.empty() ? "" : ", ") + std::to_string(fd);
    return text;
}

std::string joinedNames(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
        text += names[k];
    }
    return text;
}

// One plugin's setup calls alone ran plugin code while the descriptors went.
void blameOne(const Suspect& suspect, const std::vector<int>& lost) {
    const auto saved = holdPlugin(
        suspect.storeDirectory,
        {suspect.pluginId, suspect.libraryPath, suspect.slot, {}, "it closed descriptors of the program's"});
    log::logError("Plugin " + suspect.pluginId + ": its " + suspect.slot + " closed or replaced descriptor(s) " +
                  descriptorList(lost) + " of the program's, past the program's close; " +
                  (saved.ok ? "it is held" : "it could not be held: " + saved.error));
    platform::reportProgramDescriptorsLost(
        "Plugin " + suspect.pluginId +
        ": its code closed descriptors of the program's (its sockets, files or locks), which the link cannot run "
        "without; " +
        (saved.ok ? "the plugin is held: start the program again" : "start the program again"));
}

// Several plugins' setup calls ran at once: which one it was is not known.
void blameNone(const std::vector<Suspect>& suspects, const std::vector<std::string>& plugins,
               const std::vector<int>& lost) {
    std::vector<std::string> calls;
    calls.reserve(suspects.size());
    for (const auto& s : suspects) calls.push_back(s.pluginId + "'s " + s.slot);
    log::logError("Descriptor(s) " + descriptorList(lost) +
                  " of the program's were closed past the program's close while " + joinedNames(calls) +
                  " ran; which plugin closed them is not known, so none is held");
    platform::reportProgramDescriptorsLost(
        "Descriptors of the program's (its sockets, files or locks) were closed while plugins " + joinedNames(plugins) +
        " were being set up; the link cannot run without them: start the program again");
}

void act(const Finding& found) {
    if (found.suspects.empty()) return;  // nothing lost, or no setup call to lay it on: let go unnamed
    Book& b = book();
    try {
        std::vector<std::string> plugins;
        for (const auto& s : found.suspects) {
            if (std::find(plugins.begin(), plugins.end(), s.pluginId) == plugins.end()) plugins.push_back(s.pluginId);
        }
        if (plugins.size() == 1) {
            blameOne(found.suspects.front(), found.lost);
        } else {
            blameNone(found.suspects, plugins, found.lost);
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Nothing more can be said (it runs in destructors); the saving below still ends.
    }
    std::lock_guard lock(b.savingMutex);
    --b.saving;
    b.saved.notify_all();
}

}  // namespace

ProgramDescriptorsWatch::ProgramDescriptorsWatch(std::string pluginId, std::string libraryPath,
                                                 std::string storeDirectory, const char* call)
    : watched_(nullptr), previous_(watchedHere) {
    if (!programDescriptorsKept()) return;
    watched_ = new Watched{std::move(pluginId), std::move(libraryPath), std::move(storeDirectory), call};
    Book& b = book();
    Finding found;
    {
        std::lock_guard lock(b.mutex);
        // Whatever went before this call began is laid on the calls that ran then.
        found = lookLocked(b);
        b.running.push_back(watched_);
    }
    watchedHere = watched_;
    act(found);
}

ProgramDescriptorsWatch::~ProgramDescriptorsWatch() {
    if (watched_ == nullptr) return;
    Book& b = book();
    Finding found;
    {
        std::lock_guard lock(b.mutex);
        found = lookLocked(b);
        std::erase(b.running, watched_);
    }
    watchedHere = previous_;
    act(found);
    delete watched_;
}

SetupSlotLook::SetupSlotLook(const char* slot) noexcept {
    Watched* here = watchedHere;
    if (here == nullptr) return;
    std::lock_guard lock(book().mutex);
    // Slots nest (a host callback inside one): the outer one counts.
    if (here->slot != nullptr) return;
    here->slot = slot;
    here->slotInWindow = slot;
    entered_ = true;
}

SetupSlotLook::~SetupSlotLook() {
    if (!entered_) return;
    Watched* here = watchedHere;
    Book& b = book();
    Finding found;
    {
        std::lock_guard lock(b.mutex);
        found = lookLocked(b);
        here->slot = nullptr;
        here->slotInWindow = nullptr;
    }
    act(found);
}

void settleLostProgramDescriptors(std::int64_t waitMs, int closedUnderIt) {
    if (!programDescriptorsKept()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    Book& b = book();
    Finding found;
    if (b.mutex.try_lock_until(deadline)) {
        // The one it dies of counts when it is closed now: nothing of the program's closed it.
        const bool closed = closedUnderIt >= 0 && ::fcntl(closedUnderIt, F_GETFD) == -1 && errno == EBADF;
        found = lookLocked(b, closed ? closedUnderIt : -1);
        b.mutex.unlock();
        act(found);
    }
    std::unique_lock lock(b.savingMutex);
    b.saved.wait_until(lock, deadline, [&] { return b.saving == 0; });
}

}  // namespace orvane::plugin

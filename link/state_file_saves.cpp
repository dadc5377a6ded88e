#include "link/state_file_saves.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.hpp"
#include "link/background_task.hpp"
#include "link/data_folder_claim.hpp"

namespace orvane_link {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::platform::FileReplaceResult;

namespace {

constexpr auto kRetryInterval = std::chrono::seconds(1);

// A save that failed: what the file must hold and why it could not be
// written. A later save of the file, or a retry, that succeeds takes it off.
struct UnsavedFile {
    fs::path path;
    std::string text;
    std::string reason;
    StateFileWords words;
    std::uint64_t version = 0;  // one more for each text saved to it while it waits
    bool triedAtClose = false;  // the close has tried this version
};

struct SavedFile {
    fs::path path;
    StateFileWords words;
};

// One write of a retry, and how it went.
struct RetryWrite {
    fs::path path;
    std::string text;
    std::uint64_t version = 0;
    FileReplaceResult written;
};

using RetryTask = BackgroundTask<std::vector<RetryWrite>>;
using Writer = std::function<FileReplaceResult(const fs::path&, const std::string&)>;

// Lines to log once the mutex is let go.
struct Said {
    std::vector<std::string> infos, errors;
    ~Said() {
        for (const auto& line : infos) orvane::log::logInfo(line);
        for (const auto& line : errors) orvane::log::logError(line);
    }
};

struct Saves {
    std::mutex mutex;
    std::vector<UnsavedFile> unsaved;
    // Saved after their save had failed: said until the file's next save.
    std::vector<SavedFile> savedAfterAll;
    std::shared_ptr<RetryTask> task;  // the retry's writes under way, if any
    std::vector<fs::path> retrying;   // their files
    std::vector<fs::path> saving;     // files a caller writes now
    Clock::time_point next{};
    bool closing = false;
    Writer writer;

    UnsavedFile* findUnsaved(const fs::path& path) {
        for (auto& u : unsaved)
            if (u.path == path) return &u;
        return nullptr;
    }
    bool beingWritten(const fs::path& path) const {
        return std::find(retrying.begin(), retrying.end(), path) != retrying.end() ||
               std::find(saving.begin(), saving.end(), path) != saving.end();
    }
    Writer currentWriter() const {
        if (writer) return writer;
        return [](const fs::path& path, const std::string& text) {
            return orvane::platform::replaceFileContents(path, text);
        };
    }

    // A write of `path` with `version` of its text went as `written`.
    void noteWritten(const fs::path& path, std::uint64_t version, const FileReplaceResult& written, Said& said) {
        auto* u = findUnsaved(path);
        if (u == nullptr || u->version != version) return;  // a newer text waits
        if (written.ok) {
            said.infos.push_back(u->words.tag + " Saved " + path.string() + " after all: " + u->words.kept);
            savedAfterAll.push_back({path, u->words});
            std::erase_if(unsaved, [&](const auto& f) { return f.path == path; });
            return;
        }
        if (written.error == u->reason) return;  // said already
        u->reason = written.error;
        said.errors.push_back(u->words.tag + " Cannot save " + path.string() + ": " + written.error);
    }

    // Starts writing every unsaved file (at the close, only those the close
    // has not tried yet) on a thread of its own.
    void launchRetry(bool mayWrite) {
        std::vector<RetryWrite> writes;
        for (auto& u : unsaved) {
            if (closing && u.triedAtClose) continue;
            if (beingWritten(u.path)) continue;  // its caller's write comes first
            u.triedAtClose = closing;
            writes.push_back({u.path, u.text, u.version, {}});
        }
        if (writes.empty() || !mayWrite) return;
        retrying.clear();
        for (const auto& w : writes) retrying.push_back(w.path);
        task = RetryTask::start("save-retry", [writes = std::move(writes), write = currentWriter()]() mutable {
            for (auto& w : writes) w.written = write(w.path, w.text);
            return writes;
        });
    }

    // The outcome of the retry under way once it has ended; false while it runs.
    bool takeRetry(Said& said) {
        if (!task) return true;
        auto writes = task->take();
        if (!writes) return false;
        task.reset();
        retrying.clear();
        for (const auto& w : *writes) {
            // A newer text came meanwhile: it is written at once.
            if (const auto* u = findUnsaved(w.path); u != nullptr && u->version != w.version) next = {};
            noteWritten(w.path, w.version, w.written, said);
        }
        return true;
    }
};

Saves& saves() {
    static Saves s;
    return s;
}

}  // namespace

bool saveStateFile(const fs::path& path, std::string text, const StateFileWords& words) {
    if (!mayWriteDataFolder()) return false;
    auto& s = saves();
    Said said;
    std::unique_lock lock(s.mutex);
    std::erase_if(s.savedAfterAll, [&](const auto& f) { return f.path == path; });
    std::uint64_t version = 0;
    if (auto* waiting = s.findUnsaved(path)) {
        waiting->text = text;
        waiting->words = words;
        version = ++waiting->version;
        // Two writers of one file would race: the retry under way writes it next.
        if (s.beingWritten(path)) return false;
    }
    s.saving.push_back(path);
    const Writer write = s.currentWriter();
    lock.unlock();
    const FileReplaceResult written = write(path, text);
    lock.lock();
    s.saving.erase(std::find(s.saving.begin(), s.saving.end(), path));
    if (s.findUnsaved(path) != nullptr) {
        s.noteWritten(path, version, written, said);
        return written.ok;
    }
    if (written.ok) return true;
    s.unsaved.push_back({path, std::move(text), written.error, words, 0, false});
    s.next = Clock::now() + kRetryInterval;
    said.errors.push_back(words.tag + " Cannot save " + path.string() + ": " + written.error +
                          "; it is tried again about once a second");
    return false;
}

bool retryUnsavedStateFiles(Clock::time_point now) {
    auto& s = saves();
    {
        std::lock_guard lock(s.mutex);
        if (s.unsaved.empty() && !s.task) return false;
    }
    const bool mayWrite = mayWriteDataFolder();
    Said said;
    std::lock_guard lock(s.mutex);
    if (!s.takeRetry(said) || s.unsaved.empty() || now < s.next) return false;
    s.next = now + kRetryInterval;
    s.launchRetry(mayWrite);
    return s.task != nullptr;
}

void beginLastStateFileSaves() {
    const bool mayWrite = mayWriteDataFolder();
    auto& s = saves();
    std::lock_guard lock(s.mutex);
    s.closing = true;
    for (auto& u : s.unsaved) u.triedAtClose = false;
    if (!s.task) s.launchRetry(mayWrite);
}

bool finishLastStateFileSaves(Clock::time_point deadline) {
    const bool mayWrite = mayWriteDataFolder();
    auto& s = saves();
    bool ended = true;
    for (;;) {
        std::shared_ptr<RetryTask> task;
        {
            std::lock_guard lock(s.mutex);
            s.closing = true;
            task = s.task;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
        if (task && !task->waitFor(left)) {
            ended = false;
            break;
        }
        Said said;
        std::lock_guard lock(s.mutex);
        s.takeRetry(said);
        // A file whose retry was under way when the close began is tried once more.
        const bool untried = std::any_of(s.unsaved.begin(), s.unsaved.end(),
                                         [](const auto& u) { return !u.triedAtClose; });
        if (!untried) break;
        s.launchRetry(mayWrite);
        if (!s.task) break;  // this process may not write the data folder
    }
    std::lock_guard lock(s.mutex);
    s.closing = false;
    return ended;
}

void sayUnsavedStateFilesLost(bool toStandardError) {
    std::vector<std::string> lost;
    {
        auto& s = saves();
        std::lock_guard lock(s.mutex);
        for (const auto& u : s.unsaved)
            lost.push_back(u.words.tag + " " + u.path.string() + " could not be saved (" + u.reason +
                           "): " + u.words.lost);
        s.unsaved.clear();
    }
    for (const auto& line : lost) {
        orvane::log::logError(line);
        if (toStandardError) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (toStandardError) std::fflush(stderr);
}

bool endLastStateFileSaves(Clock::time_point deadline, bool toStandardError) {
    const bool ended = finishLastStateFileSaves(deadline);
    if (!ended) {
        auto& s = saves();
        std::lock_guard lock(s.mutex);
        for (auto& u : s.unsaved) {
            if (s.beingWritten(u.path)) u.reason = "still being written when the program ended";
        }
    }
    sayUnsavedStateFilesLost(toStandardError);
    return ended;
}

namespace {

// One notice per file of `files` (unsaved or savedAfterAll), its sentence from `sentence`.
template <typename Files, typename Sentence>
std::vector<StateFileNotice> noticesOf(Files Saves::*files, Sentence sentence) {
    auto& s = saves();
    std::lock_guard lock(s.mutex);
    std::vector<StateFileNotice> notices;
    notices.reserve((s.*files).size());
    for (const auto& f : s.*files) notices.push_back({f.path, f.path.filename().string() + sentence(f)});
    return notices;
}

}  // namespace

std::vector<StateFileNotice> unsavedStateFileNotices() {
    return noticesOf(&Saves::unsaved, [](const UnsavedFile& u) {
        return " could not be saved (" + u.reason + "): it is tried again about once a second; if no try succeeds, " +
               u.words.holds + " until the program ends, and no longer.";
    });
}

std::vector<StateFileNotice> savedStateFileNotices() {
    return noticesOf(&Saves::savedAfterAll, [](const SavedFile& f) {
        return " has now been saved: " + f.words.kept + " for the next start.";
    });
}

void setStateFileWriterForTesting(Writer writer) {
    auto& s = saves();
    std::lock_guard lock(s.mutex);
    s.writer = std::move(writer);
}

}  // namespace orvane_link

#pragma once
// Saves of the files the programs keep in the data folder (the GUI's choices,
// the IDN service ids), so that none is lost without a word. A save writes at
// once on the caller's thread; one that fails (a full disk) is logged, kept,
// and tried again about once a second on a thread of its own, so a slow disk
// never holds up the caller's loop, and once more at the close. A newer text
// of the same file replaces what waits. The window shows the files still
// unsaved and those saved after all; the close says, in the log (and on
// standard error), which are lost.
//
// Nothing is written while this process may not write the data folder
// (mayWriteDataFolder): a second program keeps what it would save for this
// run only, and a program that has started its successor writes no more.
//
// Threads: any. The saves of one file come from one thread at a time; the
// retries and the close from one loop thread. One mutex of its own, never
// held across a write or a wait.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_replace.hpp"

namespace orvane_link {

// How the programs speak of what one kind of file keeps; each text completes
// a sentence the saves begin.
struct StateFileWords {
    std::string tag;    // the log's tag: "[GuiState]"
    std::string holds;  // "...if no try succeeds, " + holds + " until the program ends, and no longer."
    std::string kept;   // "...has now been saved: " + kept + " for the next start."
    std::string lost;   // at the close: "...could not be saved (why): " + lost
};

// Writes `text` over `path` now through the platform's replacement routine.
// A failure is logged and the text kept for a retry; while a retry of the
// file is under way, the text waits for it instead. True when it was written
// now.
bool saveStateFile(const std::filesystem::path& path, std::string text, const StateFileWords& words);

// From the caller's loop: takes the outcome of a retry that has ended and,
// once `now` has reached the next try, tries every unsaved file again on a
// thread of its own. Never waits on the disk. True when it started a try.
bool retryUnsavedStateFiles(std::chrono::steady_clock::time_point now);

// The close, in steps around the link's stop: begin tries every unsaved file
// once more; finish waits for that until `deadline` and is false when a write
// still runs then; sayUnsavedStateFilesLost says of each file still unsaved
// that what it keeps is lost, and forgets them. A failed restart finishes
// without the last step: the files stay and are tried again.
void beginLastStateFileSaves();
bool finishLastStateFileSaves(std::chrono::steady_clock::time_point deadline);
void sayUnsavedStateFilesLost(bool toStandardError = true);
// All three; a file whose write still runs at the deadline is said to be lost
// as "still being written when the program ended". False then: the process
// must end without destructors.
bool endLastStateFileSaves(std::chrono::steady_clock::time_point deadline, bool toStandardError = true);

struct StateFileNotice {
    std::filesystem::path path;
    std::string text;
};
// "<file> could not be saved (<why>): it is tried again about once a second;
// if no try succeeds, <holds> until the program ends, and no longer.", one per
// file whose last save failed.
std::vector<StateFileNotice> unsavedStateFileNotices();
// "<file> has now been saved: <kept> for the next start.", one per file saved
// after its save had failed, until its next save.
std::vector<StateFileNotice> savedStateFileNotices();

// Tests: what writes the files (the platform's replacement routine when
// empty).
void setStateFileWriterForTesting(
    std::function<orvane::platform::FileReplaceResult(const std::filesystem::path&, const std::string&)> writer);

}  // namespace orvane_link

#pragma once
// One program at a time keeps its choices in a data folder. The first program
// (console or GUI) to start holds an advisory lock on the data folder itself
// for its whole run: no file that an operator tidying the folder might delete
// carries the claim. The kernel lets go of it when the process ends, however
// it ends, so a program that died never blocks the next start. A program
// that finds the lock held is the second one: it saves no choices there and
// says so, and may take the claim once the other program has ended. Both
// append to the log and the IO trace as before.
//
// A child forked by the raw system call (no fork handlers run) keeps the
// lock and outlives the program; from inside nobody sees that fork. So a
// second program looks up who holds the lock (/proc): it speaks of another
// Orvane Link program only when the process that took the lock runs one and
// holds it still, and otherwise names the processes that hold it.
//
// Threads: any (the programs ask on their main threads); one mutex of its
// own, taken alone.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/folder_lock_holders.hpp"

namespace orvane_link {

enum class DataFolderUse {
    Sole,     // this process holds the data folder
    Shared,   // another running program holds it
    Unknown,  // the folder cannot be opened or locked (no access, no folder)
};

// Claims dataDirectory() for this process on the first call; every later
// call gives the current answer until releaseDataFolder().
DataFolderUse claimDataFolder();

// The one rule for every file this process writes in the data folder:
// whether it may write there now. True unless another running program holds
// the folder (Shared); a folder whose lock cannot be taken (Unknown) is
// written as at a sole start. Claims the folder at the first call, as
// claimDataFolder(); false from releaseDataFolder() until the next claim, so
// a program that has started its successor writes nothing more.
bool mayWriteDataFolder();

// A second program tries once more, without waiting: true when this call
// took the claim (the other program has ended). The time is kept for
// dataFolderTakenText(). When it did not, who holds the folder is looked up
// again if the processes last seen no longer hold it.
bool takeDataFolderIfFree();

// Lets go of the claim: a program that starts its successor does so first.
void releaseDataFolder();

// A process that holds the folder's lock, as /proc shows it (text from
// there is the process's own: control bytes are replaced, lengths bounded).
using DataFolderHolder = orvane::platform::SeenProcess;

struct DataFolderHolders {
    // The process that took the lock still holds it and runs an Orvane Link
    // program: this build, or a program file named as one of ours.
    bool programRuns = false;
    // Else the processes that hold it (the first kMaxNamed of them); empty
    // when none can be seen (another user's, or gone meanwhile).
    std::vector<DataFolderHolder> processes;
    static constexpr std::size_t kMaxNamed = 8;
};

// Who holds the lock on `folder` now. Bounded work: /proc is read once,
// processes that cannot be read are skipped.
DataFolderHolders findDataFolderHolders(const std::string& folder);

// What the second program does meanwhile: the end of its sentence.
enum class SecondProgramKeeps {
    NoChoices,   // the window: choices made here are not saved
    OnlyItsLog,  // the console: this run only adds to the log
};

// The sentence a second program shows and logs, from who was last seen
// holding the folder.
std::string sharedDataFolderText(SecondProgramKeeps keeps = SecondProgramKeeps::NoChoices);

// After takeDataFolderIfFree() took the claim: the sentence that says when
// (local time); empty before.
std::string dataFolderTakenText();

}  // namespace orvane_link

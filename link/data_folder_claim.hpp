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
// Threads: any (the programs ask on their main threads); one mutex of its
// own, taken alone.

#include <string>

namespace orvane_link {

enum class DataFolderUse {
    Sole,     // this process holds the data folder
    Shared,   // another running program holds it
    Unknown,  // the folder cannot be opened or locked (no access, no folder)
};

// Claims dataDirectory() for this process on the first call; every later
// call gives the current answer until releaseDataFolder().
DataFolderUse claimDataFolder();

// A second program tries once more, without waiting: true when this call
// took the claim (the other program has ended). The time is kept for
// dataFolderTakenText().
bool takeDataFolderIfFree();

// Lets go of the claim: a program that starts its successor does so first.
void releaseDataFolder();

// The sentence a second program shows and logs.
std::string sharedDataFolderText();

// After takeDataFolderIfFree() took the claim: the sentence that says when
// (local time); empty before.
std::string dataFolderTakenText();

}  // namespace orvane_link

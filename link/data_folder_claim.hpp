#pragma once
// One program at a time keeps its choices in a data folder. The first program
// (console or GUI) to start holds an advisory lock on ".program.lock" in the
// data folder for its whole run; the kernel lets go of it when the process
// ends, however it ends, so a program that died never blocks the next start.
// A program that finds the lock held is the second one: it saves no choices
// there and says so. Both append to the log and the IO trace as before.
//
// Threads: any (the programs ask on their main threads); one mutex of its
// own, taken alone.

#include <string>

namespace orvane_link {

enum class DataFolderUse {
    Sole,     // this process holds the data folder
    Shared,   // another running program holds it
    Unknown,  // the lock file cannot be opened (no access, no folder)
};

// Claims dataDirectory() for this process on the first call; every later
// call gives the first call's answer until releaseDataFolder().
DataFolderUse claimDataFolder();

// Lets go of the claim: a program that starts its successor does so first.
void releaseDataFolder();

// The sentence a second program shows and logs.
std::string sharedDataFolderText();

}  // namespace orvane_link

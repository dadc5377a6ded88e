#pragma once
// Who lost the program one of its descriptors. A socket or lock of the
// program's can still be closed unseen (the system call made directly, past
// its close: program_descriptors.hpp). The program looks for that at the
// start and end of each call that sets a plugin up (ProgramDescriptorsWatch,
// around its thread's whole call) and after each plugin slot made inside one
// (SetupSlotLook, in callPluginSlot). The look is process-wide, and setup
// calls of several plugins run at once: a loss found at a look is laid on the
// setup calls whose thread was inside a slot of their plugin since the look
// before. When they are all one plugin's, that plugin is named with the slot
// and held; when they are several plugins', none is held (a bystander never
// is) and the line says which ran; when there are none (the program's own
// code, or a plugin's thread outside any setup call), the loss is let go
// unnamed. A loss laid on plugins tells the program
// (platform::programDescriptorsLostLine), so it never reports success over it.
// "Held" is said only once the hold is saved.
//
// A program may die of what it lost (the GUI of its display connection):
// settleLostProgramDescriptors, called on the path it dies on, makes the
// last look and waits for the holds being saved, so each is saved and said
// before the end.
//
// Threads: any. Lock order: the watches' mutex, then the gate of
// platform/forked_child.hpp or the count of holds being saved; nothing is
// logged or written under the mutex. A streaming call (no watch on its
// thread) takes none of them.

#include <cstdint>
#include <string>

namespace orvane::plugin {

// Around a call that sets a plugin up (its thread's whole call); `call` is
// what the call is named by when no slot of it ran (a literal).
class ProgramDescriptorsWatch {
public:
    ProgramDescriptorsWatch(std::string pluginId, std::string libraryPath, std::string storeDirectory,
                            const char* call);
    ~ProgramDescriptorsWatch();
    ProgramDescriptorsWatch(const ProgramDescriptorsWatch&) = delete;
    ProgramDescriptorsWatch& operator=(const ProgramDescriptorsWatch&) = delete;

    struct Watched;

private:
    Watched* watched_;
    Watched* previous_;
};

// Around one plugin slot (a literal name): inside a watch on this thread, the
// slot counts as running until its end, where a look is made. Elsewhere (a
// streaming call) it costs a thread-local read.
class SetupSlotLook {
public:
    explicit SetupSlotLook(const char* slot) noexcept;
    ~SetupSlotLook();
    SetupSlotLook(const SetupSlotLook&) = delete;
    SetupSlotLook& operator=(const SetupSlotLook&) = delete;

private:
    bool entered_ = false;
};

// The last look, and the holds being saved waited for, at most `waitMs` in
// all. For the path a program dies on; takes no lock a plugin's code holds.
// `closedUnderIt` (-1: none) is the descriptor the program dies of: closed
// now, it counts as lost with the rest (the display connection, which is no
// socket the program made itself).
void settleLostProgramDescriptors(std::int64_t waitMs, int closedUnderIt = -1);

}  // namespace orvane::plugin

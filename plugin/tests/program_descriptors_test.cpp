// The program's descriptors against a plugin's close: every call of the C
// library (and of libstdc++ through it) that makes a descriptor, made by the
// program, gives one a plugin's call may not close, even when its close is a
// tail call whose return address is the host's (the slot is close itself
// here); what the plugin's call makes stays its own; the host's callbacks are
// the host's; the standard streams cannot be closed or redirected from a
// plugin's call; and a descriptor lost past the program's close during a
// setup call names and holds that plugin.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
extern "C" {  // the C library's header says nothing of the language
#include <sys/pidfd.h>
}
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/forked_child.hpp"
#include "plugin/containment/lost_descriptors.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/containment/program_descriptors.hpp"
#include "test_support/temp_dir.hpp"

// The fortified opens, as a program built with fortification calls them.
extern "C" int __open_2(const char* path, int flags);
// These forms take no mode, so the makers below use them to read /dev/null and not to create a
// file.
extern "C" int __open64_2(const char* path, int flags);
extern "C" int __openat_2(int at, const char* path, int flags);
extern "C" int __openat64_2(int at, const char* path, int flags);

namespace {

namespace fs = std::filesystem;
using orvane::plugin::callPluginSlot;

// Less the listing's own.
std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* listing = ::opendir("/proc/self/fd");
    // A listing that cannot be opened gives an empty set, with no other sign of the failure.
    if (listing == nullptr) return open;
    while (const dirent* entry = ::readdir(listing)) {
        // Skips "." and ".."; the other names are descriptor numbers in decimal.
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    // The listing holds a descriptor itself and so finds its own number. It has to go before
    // closedir, because dirfd needs the open stream. Left in, that number, free again after
    // closedir, could be the one a maker gets next, and would then count as open before.
    open.erase(::dirfd(listing));
    ::closedir(listing);
    return open;
}

// F_GETFD only reads the descriptor's flags, so asking changes nothing; for a number that is not
// open it fails.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// What a maker leaves to let go of after the test (by the program's own calls).
struct Made {
    // Streams, folders and other owners must be let go of through their own calls, as the
    // descriptor is theirs. A bare descriptor needs no entry: the test closes whatever is still
    // open among the new ones.
    std::vector<FILE*> streams;
    std::vector<DIR*> folders;
    std::vector<std::function<void()>> others;
};

// One way of getting a descriptor. make returns no number: the test finds the new descriptors by
// listing the open ones before and after, so at least one must still be open when make returns.
struct Maker {
    const char* name;
    std::function<void(const fs::path& folder, Made& made)> make;
};

// No maker checks its result: one that fails leaves nothing new, and the test reports it under its
// name. All share one folder, so files left by earlier makers are there for later ones. The
// templates of the mkstemp family are rewritten in place, in a temporary string that lives until
// the call ends; the 2 passed with some is the length of ".s". dup2 and dup3 aim at 900 and 901,
// which must be free beforehand, or the listing would show nothing new.
const Maker kMakers[] = {
    {"open", [](const fs::path& f, Made&) { ::open((f / "a").c_str(), O_CREAT | O_WRONLY, 0600); }},
    {"open64", [](const fs::path& f, Made&) { ::open64((f / "a").c_str(), O_CREAT | O_WRONLY, 0600); }},
    {"openat", [](const fs::path& f, Made&) { ::openat(AT_FDCWD, (f / "a").c_str(), O_CREAT | O_WRONLY, 0600); }},
    {"openat64", [](const fs::path& f, Made&) { ::openat64(AT_FDCWD, (f / "a").c_str(), O_CREAT | O_WRONLY, 0600); }},
    {"__open_2", [](const fs::path&, Made&) { __open_2("/dev/null", O_RDONLY); }},
    {"__open64_2", [](const fs::path&, Made&) { __open64_2("/dev/null", O_RDONLY); }},
    {"__openat_2", [](const fs::path&, Made&) { __openat_2(AT_FDCWD, "/dev/null", O_RDONLY); }},
    {"__openat64_2", [](const fs::path&, Made&) { __openat64_2(AT_FDCWD, "/dev/null", O_RDONLY); }},
    {"creat", [](const fs::path& f, Made&) { ::creat((f / "b").c_str(), 0600); }},
    {"creat64", [](const fs::path& f, Made&) { ::creat64((f / "b").c_str(), 0600); }},
    {"mkstemp", [](const fs::path& f, Made&) { ::mkstemp(std::string(f / "t-XXXXXX").data()); }},
    {"mkstemp64", [](const fs::path& f, Made&) { ::mkstemp64(std::string(f / "t-XXXXXX").data()); }},
    {"mkostemp", [](const fs::path& f, Made&) { ::mkostemp(std::string(f / "t-XXXXXX").data(), O_CLOEXEC); }},
    {"mkostemp64", [](const fs::path& f, Made&) { ::mkostemp64(std::string(f / "t-XXXXXX").data(), O_CLOEXEC); }},
    {"mkstemps", [](const fs::path& f, Made&) { ::mkstemps(std::string(f / "t-XXXXXX.s").data(), 2); }},
    {"mkstemps64", [](const fs::path& f, Made&) { ::mkstemps64(std::string(f / "t-XXXXXX.s").data(), 2); }},
    {"mkostemps", [](const fs::path& f, Made&) { ::mkostemps(std::string(f / "t-XXXXXX.s").data(), 2, 0); }},
    {"mkostemps64", [](const fs::path& f, Made&) { ::mkostemps64(std::string(f / "t-XXXXXX.s").data(), 2, 0); }},
    {"fopen", [](const fs::path& f, Made& m) { m.streams.push_back(std::fopen((f / "c").c_str(), "w")); }},
    {"fopen64", [](const fs::path& f, Made& m) { m.streams.push_back(::fopen64((f / "c").c_str(), "w")); }},
    {"freopen",
     [](const fs::path& f, Made& m) {
         // freopen gets a stream whose descriptor is already closed, so what is open afterwards
         // comes from freopen and not from tmpfile.
         FILE* s = std::tmpfile();
         ::close(::fileno(s));  // the program's own close: the number is free again
         m.streams.push_back(std::freopen((f / "d").c_str(), "w", s));
     }},
    {"tmpfile", [](const fs::path&, Made& m) { m.streams.push_back(std::tmpfile()); }},
    {"tmpfile64", [](const fs::path&, Made& m) { m.streams.push_back(::tmpfile64()); }},
    {"ofstream",
     [](const fs::path& f, Made& m) {
         // On the heap, so the file stays open after the maker returns; the stored callback
         // deletes it once the plugin call has tried to close it.
         auto* out = new std::ofstream(f / "e");
         m.others.emplace_back([out] { delete out; });
     }},
    {"ifstream",
     [](const fs::path&, Made& m) {
         auto* in = new std::ifstream("/proc/self/status");
         m.others.emplace_back([in] { delete in; });
     }},
    {"opendir", [](const fs::path& f, Made& m) { m.folders.push_back(::opendir(f.c_str())); }},
    {"directory_iterator",
     [](const fs::path& f, Made& m) {
         // An iterator that reaches its end lets go of the folder, so in an empty folder this
         // would leave no descriptor. The files of the makers before it keep it at a first entry.
         auto* it = new fs::directory_iterator(f);
         m.others.emplace_back([it] { delete it; });
     }},
    {"socket", [](const fs::path&, Made&) { ::socket(AF_UNIX, SOCK_DGRAM, 0); }},
    {"socketpair",
     [](const fs::path&, Made&) {
         // Both ends stay open, so this maker gives two new descriptors, and the test tries each.
         int fds[2];
         ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
     }},
    {"accept4",
     [](const fs::path& f, Made&) {
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // sun_path is a short fixed array: snprintf cuts a longer path and still ends it with a
         // null.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (f / "s").c_str());
         // One thread is enough for both sides: connect on a local stream socket finishes once the
         // connection is queued at the listener, and accept4 then takes it from there. Listener
         // and peer are closed again, so the accepted descriptor is the only new one.
         const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::listen(listener, 1);
         const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         ::close(listener);
         ::close(peer);
     }},
    {"pipe",
     [](const fs::path&, Made&) {
         int fds[2];
         (void)::pipe(fds);
     }},
    {"pipe2",
     [](const fs::path&, Made&) {
         int fds[2];
         (void)::pipe2(fds, O_CLOEXEC);
     }},
    {"eventfd", [](const fs::path&, Made&) { ::eventfd(0, 0); }},
    {"epoll_create", [](const fs::path&, Made&) { ::epoll_create(1); }},
    {"epoll_create1", [](const fs::path&, Made&) { ::epoll_create1(0); }},
    {"timerfd_create", [](const fs::path&, Made&) { ::timerfd_create(CLOCK_MONOTONIC, 0); }},
    {"inotify_init", [](const fs::path&, Made&) { ::inotify_init(); }},
    {"inotify_init1", [](const fs::path&, Made&) { ::inotify_init1(IN_CLOEXEC); }},
    {"signalfd",
     [](const fs::path&, Made&) {
         // With -1 signalfd makes a new descriptor instead of changing one, and with an empty set
         // it takes no signal away from the process.
         sigset_t none;
         sigemptyset(&none);
         ::signalfd(-1, &none, 0);
     }},
    {"memfd_create", [](const fs::path&, Made&) { ::memfd_create("program", 0); }},
    {"pidfd_open", [](const fs::path&, Made&) { ::pidfd_open(::getpid(), 0); }},
    {"shm_open",
     [](const fs::path&, Made& m) {
         // The process id keeps test processes that run at the same time from sharing one object.
         // The callback removes the name only; the descriptor is closed by the test with the other
         // bare ones.
         const std::string name = "/orvane-test-" + std::to_string(::getpid());
         ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
         m.others.emplace_back([name] { ::shm_unlink(name.c_str()); });
     }},
    {"posix_openpt", [](const fs::path&, Made&) { ::posix_openpt(O_RDWR | O_NOCTTY); }},
    {"getpt", [](const fs::path&, Made&) { ::getpt(); }},
    {"dup", [](const fs::path&, Made&) { ::dup(STDIN_FILENO); }},
    {"dup2", [](const fs::path&, Made&) { ::dup2(STDIN_FILENO, 900); }},
    {"dup3", [](const fs::path&, Made&) { ::dup3(STDIN_FILENO, 901, O_CLOEXEC); }},
    {"fcntl F_DUPFD", [](const fs::path&, Made&) { ::fcntl(STDIN_FILENO, F_DUPFD, 10); }},
    {"fcntl F_DUPFD_CLOEXEC", [](const fs::path&, Made&) { ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10); }},
};

class ProgramDescriptors : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so in a process that runs several of them the call is
    // repeated.
    void SetUp() override { orvane::plugin::keepProgramDescriptorsFromPlugins(); }
    orvane::test::TempDir folder_;
};

TEST_F(ProgramDescriptors, EveryMakerGivesTheProgramADescriptorThatAPluginsCallCannotClose) {
    for (const Maker& maker : kMakers) {
        SCOPED_TRACE(maker.name);
        Made made;
        // Whatever opens between the two listings is taken for the maker's, so no other thread may
        // open files meanwhile.
        const std::set<int> before = openDescriptors();
        maker.make(folder_.path(), made);
        std::vector<int> fresh;
        for (const int fd : openDescriptors())
            if (before.count(fd) == 0) fresh.push_back(fd);
        // Without this a maker that failed would pass, since the loop below would have nothing to
        // try.
        ASSERT_FALSE(fresh.empty());
        for (const int fd : fresh) {
            SCOPED_TRACE(fd);
            // The slot is close itself: its return address is the host's, as for a tail call.
            errno = 0;
            // The plugin gets the answer close gives for a number that is not open, -1 with EBADF,
            // while isOpen shows that the descriptor is still there.
            EXPECT_EQ(callPluginSlot("destroy_controller", &::close, fd), -1);
            EXPECT_EQ(errno, EBADF);
            EXPECT_TRUE(isOpen(fd));
        }
        // The program's own end of each.
        for (FILE* stream : made.streams) std::fclose(stream);
        for (DIR* folder : made.folders) ::closedir(folder);
        for (const auto& other : made.others) other();
        // Letting go of the streams, folders and others has closed their descriptors already, so
        // only bare ones are left. These closes run outside a plugin call and must succeed: the
        // same number that was refused above is the program's to close.
        for (const int fd : fresh) {
            if (isOpen(fd)) {
                EXPECT_EQ(::close(fd), 0);
            }
        }
    }
}

TEST_F(ProgramDescriptors, WhatAPluginsCallMakesIsItsOwnAndTheHostsCallbacksAreTheHosts) {
    int own = -1;
    // The test's own lambda stands in for plugin code: what counts is that it runs inside
    // callPluginSlot, for the stream as for the plain open.
    callPluginSlot("create_backend", [&] {
        std::ofstream out(folder_.path() / "own");
        own = ::open((folder_.path() / "own").c_str(), O_RDONLY);
        // The stream's close (an fclose by libstdc++) is the plugin's own.
    });
    ASSERT_GE(own, 0);
    // Made in one call and closed in another: the descriptor stays the plugin's after the call
    // that made it has returned.
    EXPECT_EQ(callPluginSlot("destroy_backend", &::close, own), 0);
    EXPECT_FALSE(isOpen(own));

    const int programs = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(programs, 0);
    // HostCodeOnThread makes the rest of its scope host code although a plugin call is under way.
    // Without it this close would answer -1, as in the test above.
    const int closed = callPluginSlot("discover", [&] {
        const orvane::plugin::HostCodeOnThread host;
        return ::close(programs);
    });
    EXPECT_EQ(closed, 0);
    EXPECT_FALSE(isOpen(programs));
}

TEST_F(ProgramDescriptors, APluginsCallCannotCloseOrRedirectTheStandardStreams) {
    // Device and inode tell which file descriptor 2 leads to. A redirect would leave the number
    // open, so only comparing them at the end shows one.
    struct stat errBefore {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &errBefore), 0);
    const int programs = ::open("/dev/null", O_RDONLY);
    // From here the stream owns the descriptor, so the fclose at the end closes both and programs
    // is not closed by itself.
    FILE* programStream = ::fdopen(programs, "r");
    ASSERT_NE(programStream, nullptr);
    struct Case {
        const char* name;
        std::function<bool()> refused;
    };
    // Each case judges itself inside the plugin call, where errno is read straight after the
    // refused call. It must both fail and give EBADF; another error, such as a file that cannot be
    // opened, does not count as a refusal.
    const Case cases[] = {
        {"fclose(stderr)", [] { return std::fclose(stderr) == EOF && errno == EBADF; }},
        {"fclose(stdout)", [] { return std::fclose(stdout) == EOF && errno == EBADF; }},
        {"fclose of a stream of the program's", [&] { return std::fclose(programStream) == EOF && errno == EBADF; }},
        {"freopen(stderr)", [] { return std::freopen("/dev/null", "w", stderr) == nullptr && errno == EBADF; }},
        {"freopen64(stdout)", [] { return ::freopen64("/dev/null", "w", stdout) == nullptr && errno == EBADF; }},
        {"fcloseall", [] { return ::fcloseall() == EOF && errno == EBADF; }},
        {"dup2 onto 2",
         [] {
             const int quiet = ::open("/dev/null", O_WRONLY);
             // Decided before the close, which could change errno. quiet was opened in the
             // plugin's call, so the plugin may close it.
             const bool refused = ::dup2(quiet, STDERR_FILENO) == -1 && errno == EBADF;
             ::close(quiet);
             return refused;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_TRUE(callPluginSlot("connect_controller", c.refused));
    }
    struct stat errAfter {};
    EXPECT_EQ(::fstat(STDERR_FILENO, &errAfter), 0);
    EXPECT_TRUE(errAfter.st_dev == errBefore.st_dev && errAfter.st_ino == errBefore.st_ino);
    // An open descriptor 2 says nothing about the stream above it: a refused fclose or freopen
    // must also leave stderr fit for writing.
    EXPECT_NE(std::fprintf(stderr, "standard error still written\n"), -1);
    // The program's fclose still works, so the one refused in the plugin's call had not torn the
    // stream down.
    EXPECT_EQ(std::fclose(programStream), 0);
}

TEST_F(ProgramDescriptors, ADescriptorLostPastTheProgramsCloseInASetupCallNamesAndHoldsThatPlugin) {
    const std::string store = (folder_.path() / "store").string();
    fs::create_directories(store);
    // Locks of the program's, as its data folder's.
    const int before = orvane::platform::openHeldFromForkedChildren("/dev/null", O_RDONLY);
    // The two opened through openHeldFromForkedChildren are the ones whose loss counts; other
    // comes from a plain open and serves as the opposite case.
    const int during = orvane::platform::openHeldFromForkedChildren("/dev/null", O_RDONLY);
    const int other = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(during, 0);
    // Lost before the call: no one's.
    ::syscall(SYS_close, before);
    {
        // The loss came before this watch began, so the bystander must not be held for it. The
        // braces end the watch before the held plugins are read.
        const orvane::plugin::ProgramDescriptorsWatch watch("com.example.bystander", "/lib/bystander.so", store,
                                                            "create_backend");
    }
    EXPECT_TRUE(orvane::plugin::readHeldPlugins(store).empty());
    {
        // Plugin, library and call are the same as in the next block; only the lost descriptor
        // differs, so the empty list afterwards is due to other being a plain one.
        const orvane::plugin::ProgramDescriptorsWatch watch("com.example.closer", "/lib/closer.so", store,
                                                            "create_backend");
        // May go by the C library's inner calls: no evidence.
        callPluginSlot("create_backend", [&] { ::syscall(SYS_close, other); });
    }
    EXPECT_TRUE(orvane::plugin::readHeldPlugins(store).empty());
    {
        const orvane::plugin::ProgramDescriptorsWatch watch("com.example.closer", "/lib/closer.so", store,
                                                            "create_backend");
        // The raw system call goes past the program's close, which would have refused, so the
        // descriptor is really gone and only the watch can notice it.
        callPluginSlot("create_backend", [&] { ::syscall(SYS_close, during); });
    }
    const auto held = orvane::plugin::readHeldPlugins(store);
    // Exactly one entry: neither the bystander nor the earlier loss of other has left one behind.
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].pluginId, "com.example.closer");
    EXPECT_EQ(held[0].call, "create_backend");
    EXPECT_NE(orvane::platform::programDescriptorsLostLine().find("Plugin com.example.closer: "), std::string::npos)
        << orvane::platform::programDescriptorsLostLine();
}

// A thread a plugin's call starts, and the threads it starts, run the
// plugin's code: what they make (through the C library or libstdc++, whose
// return addresses are no plugin's) is the plugin's, and its later calls
// close it. A thread of the program's makes the program's.
TEST_F(ProgramDescriptors, WhatThreadsAPluginStartedMakeIsThePluginsOwn) {
    const fs::path file = folder_.path() / "device";
    // Filled in by the worker and the thread it starts, and read by the test only after the join,
    // so it needs no lock.
    struct Device {
        int opened = -1;
        int socket = -1;
        int nested = -1;
        std::unique_ptr<std::ofstream> stream;
        int streamFd = -1;
    } device;
    std::thread worker;
    callPluginSlot("connect_controller", [&] {
        // The call may return while the worker still runs. What the worker makes is the plugin's
        // because of who started the thread, not because a call is under way at that moment.
        worker = std::thread([&] {
            // An ofstream does not tell its descriptor, so the worker finds it by listing before
            // and after.
            const std::set<int> before = openDescriptors();
            device.stream = std::make_unique<std::ofstream>(file);
            for (const int fd : openDescriptors())
                if (before.count(fd) == 0) device.streamFd = fd;
            device.opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            device.socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Two steps from the plugin call: a thread started by the plugin's thread. Joining it
            // at once means nested is set before the worker ends.
            std::thread([&] { device.nested = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }).join();
        });
    });
    worker.join();
    int programs = -1;
    // The opposite case: a thread started outside any plugin call. Its descriptor is the
    // program's, and the plugin's close of it is refused at the end.
    std::thread([&] { programs = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }).join();
    ASSERT_GE(device.streamFd, 0);
    for (const int fd : {device.opened, device.socket, device.nested}) {
        SCOPED_TRACE(fd);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(callPluginSlot("destroy_controller", &::close, fd), 0);
        EXPECT_FALSE(isOpen(fd));
    }
    // The stream closes through libstdc++, and a refused close would set its fail bit, so fail()
    // is checked as well as the descriptor.
    callPluginSlot("destroy_controller", [&] { device.stream->close(); });
    EXPECT_FALSE(device.stream->fail());
    EXPECT_FALSE(isOpen(device.streamFd));

    ASSERT_GE(programs, 0);
    errno = 0;
    EXPECT_EQ(callPluginSlot("destroy_controller", &::close, programs), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::close(programs), 0);
}

// A host callback on a plugin's thread is the host's code.
TEST_F(ProgramDescriptors, AHostCallbackOnAPluginsThreadMakesTheProgramsDescriptor) {
    int made = -1;
    std::thread worker;
    callPluginSlot("create_backend", [&] {
        worker = std::thread([&] {
            // The marker counts for the thread it stands on. Without it the descriptor would be
            // the plugin's, as for the worker in the test above, and the close below would
            // succeed.
            const orvane::plugin::HostCodeOnThread host;
            made = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        });
    });
    worker.join();
    ASSERT_GE(made, 0);
    errno = 0;
    EXPECT_EQ(callPluginSlot("destroy_backend", &::close, made), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(::close(made), 0);
}

// What a call answers: its result and errno.
struct Answer {
    // Wide enough for every integer result compared here; for a call that returns a pointer it is
    // 1 or 0.
    long result = 0;
    int error = 0;
    bool operator==(const Answer& other) const { return result == other.result && error == other.error; }
};

// Clears errno first, because a call that succeeds need not set it and an older value would then
// be compared. Pointers shrink to null or not null, since two calls that succeed may well return
// different addresses.
template <class Fn, class... Args>
Answer answerOf(Fn* fn, Args... args) {
    errno = 0;
    const auto result = fn(args...);
    const int error = errno;
    if constexpr (std::is_pointer_v<decltype(result)>) {
        return {result != nullptr ? 1L : 0L, error};
    } else {
        return {static_cast<long>(result), error};
    }
}

// The C library's own call of that name, past the program's.
template <class Fn>
Fn* cLibrarys(const char* name) {
    // RTLD_NEXT looks only in the libraries after the one this code is in, which skips the
    // program's own definition of the name. The name must exist there, as answerOf calls the
    // result without a check.
    void* found = ::dlsym(RTLD_NEXT, name);
    Fn* fn = nullptr;
    // Copies the address as bytes, because standard C++ does not promise a cast from an object
    // pointer to a function pointer.
    std::memcpy(&fn, &found, sizeof fn);
    return fn;
}

// The same call bound twice: ours goes to the function the program is linked with, theirs to the
// one cLibrarys finds.
struct Asked {
    const char* call;
    std::function<Answer()> ours;
    std::function<Answer()> theirs;
};

// ORVANE_ASKED(close, -1) becomes an Asked named "close(-1)" with one lambda for each side. The
// arguments are written into both lambdas and evaluated anew on each run, so mkstemp gets a fresh
// string every time. The lambdas capture nothing, so the arguments cannot name local variables.
#define ORVANE_ASKED(fn, ...)                                                          \
    Asked {                                                                            \
#fn "(" #__VA_ARGS__ ")", [] { return answerOf(&::fn, __VA_ARGS__); },               \
            [] { return answerOf(cLibrarys<decltype(::fn)>(#fn), __VA_ARGS__); } \
    }

// Gives sigaction a valid handler for the SIGKILL check at the end, so that the signal number is
// the reason for the refusal. It never runs.
void ignoreSignal(int) {}

// Each call the program puts in place of the C library's, given null, -1 or
// a number out of range, from plugin code and from the program's: the C
// library's answer, and the process runs on.
TEST_F(ProgramDescriptors, EveryHookAnswersNullAndOutOfRangeArgumentsAsTheCLibraryDoes) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    // Each entry runs three times in this very process, so it must do no harm if it gets through.
    // close_range from 3 to ~0U would close nearly everything the test has open; the flags of -1
    // have it rejected before it closes anything.
    const Asked asked[] = {
        ORVANE_ASKED(closedir, static_cast<DIR*>(nullptr)),
        ORVANE_ASKED(close, -1),
        ORVANE_ASKED(close, INT_MAX),
        ORVANE_ASKED(dup2, -1, 900),
        ORVANE_ASKED(dup2, 0, -1),
        ORVANE_ASKED(dup2, 0, INT_MAX),
        ORVANE_ASKED(dup3, 0, 0, 0),
        ORVANE_ASKED(dup3, -1, 900, 0),
        ORVANE_ASKED(dup3, 0, 900, -1),
        ORVANE_ASKED(close_range, 10U, 5U, 0),
        ORVANE_ASKED(close_range, 3U, ~0U, -1),
        ORVANE_ASKED(dup, -1),
        ORVANE_ASKED(fcntl, -1, F_DUPFD, 0),
        ORVANE_ASKED(fcntl, 0, F_DUPFD, -1),
        ORVANE_ASKED(open, static_cast<const char*>(nullptr), O_RDONLY),
        ORVANE_ASKED(openat, -1, "relative", O_RDONLY),
        ORVANE_ASKED(pipe, static_cast<int*>(nullptr)),
        ORVANE_ASKED(pipe2, static_cast<int*>(nullptr), 0),
        ORVANE_ASKED(socketpair, AF_UNIX, SOCK_STREAM, 0, static_cast<int*>(nullptr)),
        ORVANE_ASKED(socket, -1, SOCK_STREAM, 0),
        ORVANE_ASKED(accept, -1, static_cast<sockaddr*>(nullptr), static_cast<socklen_t*>(nullptr)),
        ORVANE_ASKED(eventfd, 0U, -1),
        ORVANE_ASKED(epoll_create, 0),
        ORVANE_ASKED(timerfd_create, -1, 0),
        ORVANE_ASKED(memfd_create, static_cast<const char*>(nullptr), 0U),
        ORVANE_ASKED(mkstemp, std::string("no-pattern").data()),
        ORVANE_ASKED(fopen, "/", "no-mode"),
        ORVANE_ASKED(opendir, ""),
        ORVANE_ASKED(popen, "true", "rw"),
        ORVANE_ASKED(popen, "true", "x"),
        ORVANE_ASKED(popen, "true", ""),
        ORVANE_ASKED(system, static_cast<const char*>(nullptr)),
        ORVANE_ASKED(dlopen, "/nonexistent/library.so", RTLD_NOW),
        ORVANE_ASKED(sigaction, 0, static_cast<const struct sigaction*>(nullptr),
                     static_cast<struct sigaction*>(nullptr)),
        ORVANE_ASKED(sigaction, NSIG, static_cast<const struct sigaction*>(nullptr),
                     static_cast<struct sigaction*>(nullptr)),
        ORVANE_ASKED(signal, -1, SIG_IGN),
        ORVANE_ASKED(signal, NSIG, SIG_IGN),
    };
    for (const Asked& a : asked) {
        SCOPED_TRACE(a.call);
        // The expected answer is asked of the C library at run time, not written down, so it fits
        // the one the test runs with. Both callers are held against it, as a hook may take another
        // way for plugin code than for the program.
        const Answer theirs = a.theirs();
        EXPECT_EQ(callPluginSlot("create_backend", [&] { return a.ours(); }), theirs) << "plugin code: " << a.call;
        EXPECT_EQ(a.ours(), theirs) << "the program: " << a.call;
    }
    // Flags the system knows no meaning of, over a descriptor of the program's alone.
    const int programs = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(programs, 0);
    errno = 0;
    // The range is this one descriptor. The bad flags must decide the answer, EINVAL, and not who
    // owns the descriptor; the close after it shows that it stayed open.
    EXPECT_EQ(callPluginSlot("create_backend", &::close_range, unsigned(programs), unsigned(programs), -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::close(programs), 0);
    // SIGKILL's action cannot be set, through either.
    errno = 0;
    EXPECT_EQ(callPluginSlot("create_backend", [&] { return ::sigaction(SIGKILL, &action, nullptr); }), -1);
    EXPECT_EQ(errno, EINVAL);

    // A stream or folder the plugin's code opened, closed by it.
    const int closed = callPluginSlot("destroy_backend", [&] {
        FILE* stream = std::fopen((folder_.path() / "own").c_str(), "w");
        DIR* folder = ::opendir(folder_.path().c_str());
        // fclose and closedir give 0 or -1, and a failed open counts as -2, so no part is above
        // zero and the sum is 0 only if both opened and both closed. A stream that did not open
        // beside a folder that closed gives -2 + 0 = -2.
        return (stream != nullptr ? std::fclose(stream) : -2) + (folder != nullptr ? ::closedir(folder) : -2);
    });
    EXPECT_EQ(closed, 0);
}

}  // namespace

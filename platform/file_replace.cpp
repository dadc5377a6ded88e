/*
 * Rewrites, appends to and reads whole files, with one implementation for Windows and one for
 * POSIX systems. A rewrite clears old temporary siblings, fills a new one beside the target and
 * renames it into place. The names that temporarySibling() makes are the ones
 * isTemporarySiblingName() recognises, and the cleaner finds its candidates through that test, so
 * the two must change together. On POSIX an exclusive flock tells a sibling in use from an
 * abandoned one, which is why the writer keeps it until the rename is done. Failures come back as
 * text in the result structs.
 */
#include "platform/file_replace.hpp"

#include "platform/file_modes.hpp"
#include "platform/forked_child.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#if defined(_WIN32)
#include <cstdio>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& step, const fs::path& path, int err) {
    return step + " " + path.string() + ": " + std::strerror(err);
}

constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::size_t kTmpDigits = 6;

// The random number is at most 0xFFFFFF and is padded with zeros, so it fills exactly kTmpDigits
// places: 255 gives "NAME.0000ff.tmp". The suffix needs 11 characters and a terminator, which fit
// the 16. Staying in the target's folder keeps the later rename within one directory.
fs::path temporarySibling(const fs::path& target) {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 0xFFFFFF);
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%06x.tmp", dist(rd));
    return target.parent_path() / (target.filename().string() + suffix);
}

FileReadResult unreadable(std::string error, std::string reason, bool midRead = false) {
    FileReadResult r;
    r.status = FileReadStatus::Unreadable;
    r.error = std::move(error);
    r.reason = std::move(reason);
    r.midRead = midRead;
    return r;
}

std::string tooLarge(std::size_t maxBytes) { return "larger than " + std::to_string(maxBytes) + " bytes"; }

}  // namespace

// The size is compared before anything is indexed, so the later accesses stay in range. For the
// target "a.json" a match has 6 + 1 + 6 + 4 = 17 characters, as in "a.json.00c0de.tmp". Capital
// hex digits do not match, because the names are made with the lowercase %x.
bool isTemporarySiblingName(std::string_view name, std::string_view targetName) {
    if (targetName.empty()) return false;
    if (name.size() != targetName.size() + 1 + kTmpDigits + kTmpSuffix.size()) return false;
    if (name.substr(0, targetName.size()) != targetName || name[targetName.size()] != '.') return false;
    const std::string_view digits = name.substr(targetName.size() + 1, kTmpDigits);
    for (const char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.substr(name.size() - kTmpSuffix.size()) == kTmpSuffix;
}

namespace {

// Calls `visit` with each entry beside `target` whose name has the pattern of
// its temporary siblings.
template <typename Visit>
void forEachTemporarySibling(const fs::path& target, Visit&& visit) {
    std::error_code ec;
    // A bare file name has an empty parent, so the current folder is searched instead. A folder
    // that cannot be opened, or an error on the way through it, ends the loop without a report.
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (isTemporarySiblingName(it->path().filename().string(), name)) visit(*it);
    }
}

}  // namespace

#if defined(_WIN32)

namespace {

// A running write keeps its sibling open without delete sharing, so only
// abandoned ones can be removed.
std::vector<RemovedSibling> removeStaleSiblings(const fs::path& target) {
    std::vector<RemovedSibling> removed;
    forEachTemporarySibling(target, [&](const fs::directory_entry& entry) {
        std::error_code rm;
        if (!entry.is_regular_file(rm)) return;
        const std::uintmax_t bytes = entry.file_size(rm);
        if (fs::remove(entry.path(), rm)) removed.push_back({entry.path(), rm ? 0 : bytes});
    });
    return removed;
}

}  // namespace

FileReplaceResult replaceFileContents(const fs::path& target, std::string_view contents) {
    removeStaleSiblings(target);
    const fs::path tmp = temporarySibling(target);
    {
        // The stream has a scope of its own so that it is closed before the rename below; Windows
        // refuses to rename a file that is open without delete sharing.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return {false, "cannot create " + tmp.string()};
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return {false, "cannot write " + tmp.string()};
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return {false, "cannot replace " + target.string() + ": " + ec.message()};
    }
    return {true, {}};
}

FileReplaceResult appendFileContents(const fs::path& target, std::string_view text, bool truncate) {
    std::FILE* file = std::fopen(target.string().c_str(), truncate ? "wb" : "ab");
    if (file == nullptr) return {false, describe("cannot open", target, errno)};
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), file);
    // Saved before fclose, which may set errno anew. Buffered text may reach the file only in
    // fclose, so a failed close counts as a failed append as well.
    const int err = errno;
    const bool closed = std::fclose(file) == 0;
    if (written != text.size()) return {false, describe("cannot write", target, err)};
    if (!closed) return {false, describe("cannot close", target, errno)};
    return {true, {}};
}

FileReadResult readWholeFile(const fs::path& path, std::size_t maxBytes) {
    FileReadResult result;
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Missing is the default status of the result, so an absent file returns it as it stands. An
    // error other than "no such file" means that the file may exist, and is reported as
    // Unreadable.
    if (!fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return unreadable("cannot inspect " + path.string() + ": " + ec.message(), ec.message());
        }
        return result;
    }
    if (!fs::is_regular_file(status)) {
        const std::string reason = fs::is_directory(status) ? "a folder, not a regular file" : "not a regular file";
        return unreadable("cannot open " + path.string() + ": " + reason, reason);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return unreadable("cannot open " + path.string(), "cannot be opened");
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return unreadable("cannot read " + path.string(), "read error", true);
    if (data.size() > maxBytes) return unreadable("too large: " + path.string(), tooLarge(maxBytes));
    result.status = FileReadStatus::Ok;
    result.contents = std::move(data);
    return result;
}

#else

namespace {

// A write holds an exclusive lock on its temporary sibling from creation to
// rename; one that nobody holds was left by a writer that died.
std::vector<RemovedSibling> removeStaleSiblings(const fs::path& target) {
    std::vector<RemovedSibling> removed;
    forEachTemporarySibling(target, [&](const fs::directory_entry& entry) {
        const fs::path& sibling = entry.path();
        // O_NONBLOCK keeps a FIFO of this name from holding up the open, and O_NOFOLLOW makes a
        // symbolic link fail here, so the file it points to is not touched.
        const int fd = ::open(sibling.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0) return;
        // The lock is taken before the name is looked up again. If a writer renamed its sibling
        // between the open and the lock, the name is now gone or leads to another inode, and the
        // unlink is skipped; without that comparison a different file could be removed.
        struct stat held {};
        struct stat now {};
        // Still the same regular file under that name, and no write holds it.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(sibling.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev &&
            ::unlink(sibling.c_str()) == 0) {
            removed.push_back({sibling, static_cast<std::uintmax_t>(held.st_size)});
        }
        ::close(fd);
    });
    return removed;
}

// Creates and locks a fresh temporary sibling. A cleaner of another writer
// may take a new file before it is locked and remove it; that one is dropped
// and another name tried.
int createLockedSibling(const fs::path& target, fs::path& tmp, std::string& error, int& errorNumber) {
    // A name already in use, or a new file lost to a cleaner, costs one attempt; any other error
    // on creation ends the search at once. When all 16 attempts are used up, the caller gets
    // EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = temporarySibling(target);
        // A child forked while the sibling is written does not keep its lock.
        const int fd = openHeldFromForkedChildren(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            errorNumber = errno;
            error = describe("cannot create", tmp, errno);
            return -1;
        }
        struct stat st {};
        // The flock fails while a cleaner holds the new file, and a link count of 0 means that one
        // has already removed it. Contents written to such a file could not be renamed into place.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            // The file starts as 0600 and gets its final mode here, before any contents. With a
            // start mask of 027, 0644 becomes 0640. The rename brings this mode along, so the
            // target does not keep its former one.
            if (setOwnMode(fd, kOwnFileMode)) return fd;
            errorNumber = errno;
            error = describe("cannot set the mode of", tmp, errno);
            ::unlink(tmp.c_str());
            forgetHeldDescriptor(fd);
            ::close(fd);
            return -1;
        }
        forgetHeldDescriptor(fd);
        ::close(fd);
    }
    errorNumber = EEXIST;
    error = describe("cannot create", tmp, EEXIST);
    return -1;
}

}  // namespace

FileReplaceResult replaceFileContents(const fs::path& target, std::string_view contents) {
    removeStaleSiblings(target);
    fs::path tmp;
    std::string createError;
    int createErrno = 0;
    const int fd = createLockedSibling(target, tmp, createError, createErrno);
    if (fd < 0) return {false, createError, createErrno};

    // Undoes a write that failed before or at the rename; after a successful rename there is no
    // sibling left to remove. errno is saved first, since the calls that clean up may change it.
    auto fail = [&](const std::string& step, const fs::path& p) {
        const int err = errno;
        ::unlink(tmp.c_str());
        forgetHeldDescriptor(fd);
        ::close(fd);
        return FileReplaceResult{false, describe(step, p, err), err};
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    // A write may accept only part of the data: if 60 of 100 bytes are taken, the next round
    // starts at byte 60 with 40 left. Empty contents skip the loop and give an empty file.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write", tmp);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data has to be on disk before the target's name leads to it; with the rename first, a
    // crash could leave the new name on incomplete contents.
    if (::fsync(fd) != 0) return fail("cannot flush", tmp);
    // Renamed while still locked, so no cleaner takes it for an abandoned one.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("cannot replace", target);
    // Everything is on disk after fsync; closing cannot lose it.
    forgetHeldDescriptor(fd);
    ::close(fd);
    // The rename is durable only once the folder's entry is on disk.
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The target already has its new contents at this point, so the outcome of the folder flush
    // does not change the result.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {true, {}};
}

FileReplaceResult appendFileContents(const fs::path& target, std::string_view text, bool truncate) {
    // O_APPEND puts each write at the current end of the file. O_TRUNC takes effect at open, so a
    // write that fails later does not bring the earlier contents back.
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (truncate ? O_TRUNC : 0);
    const int fd = ::open(target.c_str(), flags, 0644);
    if (fd < 0) return {false, describe("cannot open", target, errno)};
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing yet reports no error is treated as a full disk, since
        // repeating it might never end.
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            // Cut a partial piece back off, so the file never ends in half a line.
            const std::size_t done = text.size() - left;
            struct stat st {};
            if (done > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                // After an appending write the offset stands just past the bytes written. If the
                // file had 100 bytes and 20 of 50 were added, end is 120 and the file is cut to
                // 120 - 20 = 100. Only a regular file gets here, because a pipe or a device cannot
                // be shortened.
                const off_t end = ::lseek(fd, 0, SEEK_CUR);
                if (end >= static_cast<off_t>(done)) {
                    if (::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
                        // Nothing more can be done; the error below says why.
                    }
                }
            }
            ::close(fd);
            return {false, describe("cannot write", target, err), err};
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts too.
    if (::close(fd) != 0) return {false, describe("cannot close", target, errno)};
    return {true, {}};
}

FileReadResult readWholeFile(const fs::path& path, std::size_t maxBytes) {
    FileReadResult result;
    // Without blocking: a FIFO or a device must not hold the reader at open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return result;
        return unreadable(describe("cannot open", path, err), std::strerror(err));
    }
    // Kind and size come from the open descriptor rather than the path, so they describe the very
    // file that is read below, even if another one is renamed over the path meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return unreadable(describe("cannot inspect", path, err), std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        const std::string reason = S_ISDIR(st.st_mode)                            ? "a folder, not a regular file"
                                   : S_ISFIFO(st.st_mode)                         ? "a FIFO, not a regular file"
                                   : (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? "a device, not a regular file"
                                                                                  : "not a regular file";
        return unreadable("cannot open " + path.string() + ": " + reason, reason);
    }
    // Refuses a large file before any of it is read. A file of exactly maxBytes passes.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return unreadable("too large: " + path.string() + ": " + tooLarge(maxBytes), tooLarge(maxBytes));
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return unreadable(describe("cannot read", path, err), std::strerror(err), true);
        }
        data.append(buf, static_cast<std::size_t>(n));
        // The size seen earlier may be out of date for a growing file, and many files in /proc
        // report 0, so the bytes are counted again as they arrive. At most one buffer of 64 KiB is
        // held beyond the limit.
        if (data.size() > maxBytes) {
            ::close(fd);
            return unreadable("too large: " + path.string() + ": " + tooLarge(maxBytes), tooLarge(maxBytes));
        }
    }
    ::close(fd);
    result.status = FileReadStatus::Ok;
    result.contents = std::move(data);
    return result;
}

#endif

// Each platform branch defines its own removeStaleSiblings, so this one body serves both. The list
// names only the siblings that were really removed; those in use or impossible to open are left
// out.
std::vector<RemovedSibling> removeAbandonedSiblings(const fs::path& target) { return removeStaleSiblings(target); }

}  // namespace orvane::platform

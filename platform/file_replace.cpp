#include "platform/file_replace.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#if defined(_WIN32)
#include <cstdio>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::string& step, const fs::path& path, int err) {
    return step + " " + path.string() + ": " + std::strerror(err);
}

fs::path temporarySibling(const fs::path& target) {
    std::random_device rd;
    std::uniform_int_distribution<unsigned> dist(0, 0xFFFFFF);
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), ".%06x.tmp", dist(rd));
    return target.parent_path() / (target.filename().string() + suffix);
}

}  // namespace

#if defined(_WIN32)

FileReplaceResult replaceFileContents(const fs::path& target, std::string_view contents) {
    const fs::path tmp = temporarySibling(target);
    {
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
        return {false, "cannot replace " + target.string()};
    }
    return {true, {}};
}

#else

FileReplaceResult replaceFileContents(const fs::path& target, std::string_view contents) {
    const fs::path tmp = temporarySibling(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return {false, describe("cannot create", tmp, errno)};

    auto fail = [&](const std::string& step, const fs::path& p) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return FileReplaceResult{false, describe(step, p, err)};
    };

    const char* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write", tmp);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("cannot flush", tmp);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {false, describe("cannot close", tmp, err)};
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return {false, describe("cannot replace", target, err)};
    }
    // The rename is durable only once the folder's entry is on disk.
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {true, {}};
}

#endif

FileReadResult readWholeFile(const fs::path& path, std::size_t maxBytes) {
    FileReadResult result;
#if defined(_WIN32)
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec) return {FileReadStatus::Unreadable, {}, "cannot inspect " + path.string()};
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return {FileReadStatus::Unreadable, {}, "cannot open " + path.string()};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {FileReadStatus::Unreadable, {}, "cannot read " + path.string()};
    if (data.size() > maxBytes) return {FileReadStatus::Unreadable, {}, "too large: " + path.string()};
    result.status = FileReadStatus::Ok;
    result.contents = std::move(data);
    return result;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return result;
        return {FileReadStatus::Unreadable, {}, describe("cannot open", path, errno)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = (errno != 0) ? errno : EINVAL;
        ::close(fd);
        return {
            FileReadStatus::Unreadable, {}, describe("not a readable file:", path, S_ISDIR(st.st_mode) ? EISDIR : err)};
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return {FileReadStatus::Unreadable, {}, "too large: " + path.string()};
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
            return {FileReadStatus::Unreadable, {}, describe("cannot read", path, err)};
        }
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > maxBytes) {
            ::close(fd);
            return {FileReadStatus::Unreadable, {}, "too large: " + path.string()};
        }
    }
    ::close(fd);
    result.status = FileReadStatus::Ok;
    result.contents = std::move(data);
    return result;
#endif
}

}  // namespace orvane::platform

// POSIX implementation of the file-system services.
#include "FileSystem.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Korzan::Platform {

// Answers questions about free space and directories with single system calls, and writes files
// through a descriptor kept in m_handle. A writer goes through Create, Write and Close in that
// order; Write fails unless a file is open, and Create first closes an earlier one. Failure comes
// back as a bare false, with no error code passed on.
bool FreeBytesAvailable(const char* directory, uint64_t* bytes) noexcept
{
    struct statvfs info { };
    if (directory == nullptr || bytes == nullptr || statvfs(directory, &info) != 0) {
        return false;
    }
    // Blocks free to unprivileged users, in units of the fragment size.
    *bytes = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return true;
}

bool MakeDirectory(const char* path) noexcept
{
    return path != nullptr && *path != '\0' && mkdir(path, 0777) == 0;
}

bool IsDirectory(const char* path) noexcept
{
    struct stat info { };
    return path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

FileWriter::~FileWriter()
{
    Close();
}

bool FileWriter::Create(const char* path) noexcept
{
    Close();
    if (path == nullptr) {
        return false;
    }
    int descriptor;
    do {
        // A signal can interrupt open before it finishes, so EINTR means try again. O_CLOEXEC
        // keeps the descriptor from passing to a program started by exec.
        descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return false;
    }
    m_handle = descriptor;
    return true;
}

bool FileWriter::Write(const void* data, size_t size) noexcept
{
    if (!IsOpen() || (data == nullptr && size != 0)) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // write may take fewer bytes than offered, so the loop moves on by what was taken: after
        // 60 of 100 bytes, the next call offers the last 40.
        const ssize_t written = write(static_cast<int>(m_handle), bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool FileWriter::Close() noexcept
{
    if (!IsOpen()) {
        return false;
    }
    // The descriptor is released even when close reports an error, so it is
    // not closed again.
    const bool closed = close(static_cast<int>(m_handle)) == 0;
    m_handle = kNoFile;
    return closed;
}

} // namespace Korzan::Platform

#endif

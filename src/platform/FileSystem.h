// The file-system services of the snapshot writers: how much room a file
// system has left, directory creation, and a file written from scratch.
// Path rules differ by system: Windows paths may begin with a drive ("D:")
// and separate their parts with a backslash; POSIX paths have no drive and
// use '/' where Windows uses the backslash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korzan::Platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
constexpr bool kPathsHaveDrives = true;
#else
constexpr char kPathSeparator = '/';
constexpr bool kPathsHaveDrives = false;
#endif

// The bytes available to the calling user on the file system that holds
// the directory (on Windows also a bare drive such as "D:").  False when the
// system cannot tell.
bool FreeBytesAvailable(const char* directory, uint64_t* bytes) noexcept;

// Creates one directory; its parent must exist.  False when it cannot be
// created, also when it already exists.
bool MakeDirectory(const char* path) noexcept;

// Whether the path names an existing directory.
bool IsDirectory(const char* path) noexcept;

// A file created (or truncated) for binary writing; closed when the object
// goes.
class FileWriter {
public:
    FileWriter() noexcept = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Closes any file open before; false when the file cannot be created.
    bool Create(const char* path) noexcept;
    bool IsOpen() const noexcept { return m_handle != kNoFile; }
    // Writes all the bytes; false when the system wrote fewer.
    bool Write(const void* data, size_t size) noexcept;
    // False when the file was not open or the system reported an error on
    // closing it (data it could not write after all).
    bool Close() noexcept;

private:
    static constexpr intptr_t kNoFile = -1;
    intptr_t m_handle = kNoFile; // a file descriptor, or a Windows file handle
};

} // namespace Korzan::Platform

// Win32 implementation of the file-system services.
#include "FileSystem.h"

#if defined(_WIN32)

#include <windows.h>

namespace Korzan::Platform {

// Provides the file-system services through Win32 calls, with paths handed to the ANSI forms of
// the functions. FileWriter keeps its HANDLE as an integer in m_handle, so each use casts it back.
// Create opens the file, Write needs it open, and Close or the destructor gives the handle up.
bool FreeBytesAvailable(const char* directory, uint64_t* bytes) noexcept
{
    ULARGE_INTEGER available {};
    if (directory == nullptr || bytes == nullptr || !GetDiskFreeSpaceExA(directory, &available, nullptr, nullptr)) {
        return false;
    }
    *bytes = available.QuadPart;
    return true;
}

bool MakeDirectory(const char* path) noexcept
{
    return path != nullptr && *path != '\0' && CreateDirectoryA(path, nullptr) != 0;
}

bool IsDirectory(const char* path) noexcept
{
    if (path == nullptr) {
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first or a missing path would pass for a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
    HANDLE file =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    m_handle = reinterpret_cast<intptr_t>(file);
    return true;
}

bool FileWriter::Write(const void* data, size_t size) noexcept
{
    if (!IsOpen() || (data == nullptr && size != 0)) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count; larger writes go in pieces.
        const DWORD piece = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        // A call that succeeds but writes nothing also ends in false; size would otherwise stay
        // the same and the loop could run for ever.
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), bytes, piece, &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

bool FileWriter::Close() noexcept
{
    if (!IsOpen()) {
        return false;
    }
    const bool closed = CloseHandle(reinterpret_cast<HANDLE>(m_handle)) != 0;
    m_handle = kNoFile;
    return closed;
}

} // namespace Korzan::Platform

#endif

// Snapshot: a port's copy of the picture it showed last, and the files and
// memory images made from it or from a YUV picture of the host's own.
//
// The copy is planar 4:2:0 in one block with rows without padding: Y
// (width x height bytes), then U at offset width x height and V at offset
// (width x height x 5) / 4, each width / 2 by height / 2 samples with rows
// of width / 2 bytes.  The BMP writer reads that layout as it is; the JPEG
// encoder is given the three planes with their real strides, so widths that
// are not a multiple of 4 encode without reading past the copy.
//
// Before a BMP or JPEG file is written, the file system it goes to must
// have more than 5 bytes free per picture sample, and every directory the
// path names is created.  On Windows the free space is that of the path's
// drive ("D:" of "D:\shots\a.bmp"; a path without a drive is not checked)
// and the directories are those before each backslash.  On POSIX the free
// space is that of the nearest existing parent directory of the file and
// the directories are those before each '/'.  A system that cannot tell the
// free space does not stop the write.
//
// Results are those of the exports: 1 for success, 0 for failure.  Nothing
// is logged; the JPEG encoder prints its own two messages.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <memory>

namespace Korzan::Picture {

// Picture types of SnapPicture and GetPic.
constexpr int32_t kPictureTypeBmp = 0;
constexpr int32_t kPictureTypeJpeg = 1;
// Snapshots are encoded as JPEG at this quality.
constexpr int32_t kSnapshotJpegQuality = 100;
// A file is written only when more than this many bytes per picture sample
// are free where it goes.
constexpr uint64_t kFreeBytesPerSample = 5;

// Asks how many bytes are free to the caller on the file system of a
// directory (on Windows also a bare drive "D:"); false when unknown.
using FreeSpaceQuery = bool (*)(const char* directory, uint64_t* bytes) noexcept;

// Replaces the system's free-space query for every writer of the process,
// so that tests can play a full disk; null restores the system's.
void SetFreeSpaceQuery(FreeSpaceQuery query) noexcept;

class CSnapshot {
public:
    CSnapshot() noexcept = default;
    virtual ~CSnapshot() = default;
    CSnapshot(const CSnapshot&) = delete;
    CSnapshot& operator=(const CSnapshot&) = delete;

    // Keeps a decoded width x height picture as the copy: Y of width x
    // height bytes, U and V of width / 2 by height / 2 samples, each plane
    // tightly packed (all three may lie in one block as the copy does).  A
    // new size replaces the copy's buffer; when that buffer cannot be had
    // the size is kept without a picture and the next picture tries again.
    // Null planes and sizes of 0 or less, or too large for a 32-bit BMP
    // image, are ignored.
    void Keep(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height) noexcept;

    // PA_SnapPicture: writes the copy to path as a BMP file (type 0) or as
    // a JPEG file of quality 100 (type 1).  0 without a copy or for any
    // other type.
    int32_t SnapPicture(const char* path, int32_t type) noexcept;

    // PA_GetPic: the copy as a BMP image (type 0; bufferSize at least
    // 54 + 4 x width x height) or a JPEG image of quality 100 (type 1;
    // bufferSize at least (width x height x 3) / 2, and the image must fit
    // in it) in the caller's buffer, which is zeroed first; the image length
    // goes to *returnedLength.  Before any picture the size is 0 x 0: a
    // 54-byte BMP, a header-only JPEG.  0 for a null buffer or length, a
    // bufferSize of 0, a buffer too small, any other type, or a JPEG whose
    // encoder could not get its memory.
    int32_t GetPic(uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength, int32_t type) noexcept;

    // PA_GetPictureSize: the size of the last picture; 0, with nothing
    // written, before the first one.
    int32_t GetPictureSize(int32_t* width, int32_t* height) noexcept;

private:
    Platform::Mutex m_lock; // the port's snapshotLock
    std::unique_ptr<uint8_t[]> m_buffer;
    int32_t m_width = 0;
    int32_t m_height = 0;
};

// PA_ConvertToBmpFile: writes a planar 4:2:0 picture (the copy's layout) of
// size bytes to path as a BMP file.  type is not used.  0 when yuv or path
// is null, a size is 0 or less, size is below (width x height x 3) / 2,
// free space is short, the file cannot be created or written, or memory is
// short (the file then stays empty).
int32_t ConvertToBmpFile(
    const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, int32_t type, const char* path) noexcept;

// PA_ConvertToJpegFile: writes a picture of one of the encoder's nine YUV
// types to path as a JPEG file of the given quality.  size is not used:
// the buffer must hold what the type needs.  When the encoder refuses the
// input (an illegal type is reported on standard output) the file is left
// empty and the result is still 1.  0 when yuv or path is null, a size is 0
// or less, free space is short, the file cannot be created or written, or
// memory is short.
int32_t ConvertToJpegFile(const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, int32_t yuvType,
    int32_t quality, const char* path) noexcept;

} // namespace Korzan::Picture

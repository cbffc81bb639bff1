#include "Snapshot.h"

#include "BmpWriter.h"
#include "JpegEncoder.h"
#include "platform/FileSystem.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace Korzan::Picture {

namespace {

std::atomic<FreeSpaceQuery> g_freeSpaceQuery { nullptr };

bool QueryFreeSpace(const char* directory, uint64_t* bytes) noexcept
{
    const FreeSpaceQuery query = g_freeSpaceQuery.load();
    return query != nullptr ? query(directory, bytes) : Platform::FreeBytesAvailable(directory, bytes);
}

// The three planes of a width x height picture in the copy's layout.
struct PlanesOf420 {
    const uint8_t* y;
    const uint8_t* u;
    const uint8_t* v;
};

PlanesOf420 PlanesOf(const uint8_t* yuv, int32_t width, int32_t height) noexcept
{
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    return { yuv, yuv + lumaBytes, yuv + lumaBytes * 5 / 4 };
}

uint64_t SnapshotBytes(int32_t width, int32_t height) noexcept
{
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2;
}

// Whether a picture of this size can be kept and written at all: its BMP
// image must fit the 32-bit size field, so every size derived from it fits
// 32 bits too.
bool IsUsableSize(int32_t width, int32_t height) noexcept
{
    return width > 0 && height > 0 && BmpImageSize(width, height) != 0;
}

// The free-space check and directory creation before a file is written.
// searchAfterDrive: the BMP writer looks for separators only after the
// drive, the JPEG writer from the start of the path (where a drive, when it
// is "created", fails quietly).
bool PrepareForWrite(const char* path, int32_t width, int32_t height, bool searchAfterDrive) noexcept
{
    const size_t pathLength = std::strlen(path);
    // One working copy of the path, cut short in place for each prefix.
    std::unique_ptr<char[]> work(new (std::nothrow) char[pathLength + 2]);
    if (work == nullptr) {
        return false;
    }
    const uint64_t needed = kFreeBytesPerSample * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    uint64_t available = 0;
    size_t searchFrom = 0;

    if constexpr (Platform::kPathsHaveDrives) {
        const char* colon = std::strchr(path, ':');
        if (colon != nullptr) {
            const size_t driveLength = static_cast<size_t>(colon - path) + 1;
            std::memcpy(work.get(), path, driveLength);
            work[driveLength] = '\0';
            if (QueryFreeSpace(work.get(), &available) && available <= needed) {
                return false;
            }
            if (searchAfterDrive) {
                searchFrom = driveLength;
            }
        }
    } else {
        // The nearest existing parent directory of the file; "." for a bare
        // file name, "/" at the top.
        std::memcpy(work.get(), path, pathLength + 1);
        const char* directory = ".";
        for (size_t end = pathLength; end > 0; --end) {
            if (work[end - 1] != Platform::kPathSeparator) {
                continue;
            }
            if (end == 1) {
                directory = "/";
                break;
            }
            work[end - 1] = '\0';
            if (Platform::IsDirectory(work.get())) {
                directory = work.get();
                break;
            }
        }
        if (QueryFreeSpace(directory, &available) && available <= needed) {
            return false;
        }
    }

    std::memcpy(work.get(), path, pathLength + 1);
    for (size_t at = searchFrom; at < pathLength; ++at) {
        if (path[at] != Platform::kPathSeparator) {
            continue;
        }
        // The directory up to this separator; failures (it exists, it is a
        // drive, it is the root) do not matter.
        work[at] = '\0';
        Platform::MakeDirectory(work.get());
        work[at] = Platform::kPathSeparator;
    }
    return true;
}

int32_t WriteBmpFile(const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, const char* path) noexcept
{
    if (yuv == nullptr || path == nullptr || size == 0 || !IsUsableSize(width, height) ||
        size < SnapshotBytes(width, height)) {
        return 0;
    }
    if (!PrepareForWrite(path, width, height, true)) {
        return 0;
    }
    Platform::FileWriter file;
    if (!file.Create(path)) {
        return 0;
    }
    const uint32_t imageSize = BmpImageSize(width, height);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[imageSize]());
    if (image == nullptr) {
        return 0; // the file stays empty
    }
    uint32_t length = 0;
    if (!BuildBmpImage(image.get(), imageSize, &length, yuv, width, height)) {
        return 0;
    }
    const bool written = file.Write(image.get(), length);
    return file.Close() && written ? 1 : 0;
}

// The JPEG file writer: prepare fills the encoder's working planes (under
// the encoder lock) and answers 0 on success; when it fails the file stays
// empty and the result is still 1.
template <typename Prepare>
int32_t WriteJpegFile(
    const char* path, int32_t width, int32_t height, int32_t yuvType, int32_t quality, const Prepare& prepare) noexcept
{
    if (!PrepareForWrite(path, width, height, false)) {
        return 0;
    }
    Platform::FileWriter file;
    if (!file.Create(path)) {
        return 0;
    }
    // Room for the worst case of every block, so the encoder never runs out.
    // An input the encoder refuses anyway (an illegal type, a size beyond
    // its limits) has no bound and needs no room.  The room is not cleared:
    // only the stream's bytes are written out, and the bound is many times
    // the usual stream (clearing it would cost more than the encoding).
    const size_t bound = JpegOutputBound(yuvType, width, height);
    std::unique_ptr<uint8_t[]> output;
    if (bound != 0) {
        output.reset(new (std::nothrow) uint8_t[bound]);
        if (output == nullptr) {
            return 0;
        }
    }
    uint32_t length = 0;
    bool encoded = false;
    {
        std::lock_guard<std::mutex> lock(JpegEncoderMutex());
        encoded = prepare() == 0 && JpegEncode(output.get(), bound, &length, width, height, quality) == 1;
    }
    // An input the encoder refused leaves the empty file behind and fails:
    // the caller must not take an empty file for a picture.
    const bool written = encoded && file.Write(output.get(), length);
    return file.Close() && written ? 1 : 0;
}

JpegPlanes420 SnapshotPlanes(const uint8_t* yuv, int32_t width, int32_t height) noexcept
{
    const PlanesOf420 planes = PlanesOf(yuv, width, height);
    JpegPlanes420 jpeg;
    jpeg.y = planes.y;
    jpeg.u = planes.u;
    jpeg.v = planes.v;
    jpeg.yStride = width;
    jpeg.chromaStride = width / 2;
    jpeg.chromaWidth = width / 2;
    jpeg.chromaHeight = height / 2;
    return jpeg;
}

} // namespace

void SetFreeSpaceQuery(FreeSpaceQuery query) noexcept
{
    g_freeSpaceQuery.store(query);
}

void CSnapshot::Keep(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t width, int32_t height) noexcept
{
    if (y == nullptr || u == nullptr || v == nullptr || !IsUsableSize(width, height)) {
        return;
    }
    const size_t lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t bytes = static_cast<size_t>(SnapshotBytes(width, height));

    Platform::MutexLock lock(m_lock);
    if (width != m_width || height != m_height || m_buffer == nullptr) {
        m_width = width;
        m_height = height;
        m_buffer.reset();
        // Zeroed, so that the few bytes of an odd size that no plane fills
        // are defined.
        m_buffer.reset(new (std::nothrow) uint8_t[bytes]());
        if (m_buffer == nullptr) {
            return;
        }
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(y);
    if (reinterpret_cast<uintptr_t>(u) == base + lumaBytes &&
        reinterpret_cast<uintptr_t>(v) == base + lumaBytes * 5 / 4) {
        std::memcpy(m_buffer.get(), y, bytes);
        return;
    }
    // Separate planes hold width / 2 by height / 2 samples each, which for
    // odd sizes is less than the (width x height) / 4 bytes of the copy's
    // plane areas; only what is there is read.
    const size_t chromaBytes = static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    std::memcpy(m_buffer.get(), y, lumaBytes);
    std::memcpy(m_buffer.get() + lumaBytes, u, chromaBytes);
    std::memcpy(m_buffer.get() + lumaBytes * 5 / 4, v, chromaBytes);
}

int32_t CSnapshot::SnapPicture(const char* path, int32_t type) noexcept
{
    Platform::MutexLock lock(m_lock);
    if (m_buffer == nullptr) {
        return 0;
    }
    const int32_t width = m_width;
    const int32_t height = m_height;
    const uint8_t* yuv = m_buffer.get();
    if (type == kPictureTypeBmp) {
        return WriteBmpFile(yuv, static_cast<uint32_t>(SnapshotBytes(width, height)), width, height, path);
    }
    if (type == kPictureTypeJpeg) {
        if (path == nullptr) {
            return 0;
        }
        const JpegPlanes420 planes = SnapshotPlanes(yuv, width, height);
        return WriteJpegFile(path, width, height, kYuvPlanar420, kSnapshotJpegQuality,
            [&]() noexcept { return JpegPreparePlanes(planes, width, height); });
    }
    return 0;
}

int32_t CSnapshot::GetPic(uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength, int32_t type) noexcept
{
    if (buffer == nullptr || bufferSize == 0 || returnedLength == nullptr) {
        return 0;
    }
    Platform::MutexLock lock(m_lock);
    const int32_t width = m_width;
    const int32_t height = m_height;
    // A size without a picture: the copy's buffer could not be had.
    if (width != 0 && height != 0 && m_buffer == nullptr) {
        return 0;
    }
    const uint8_t* yuv = m_buffer.get();

    if (type == kPictureTypeBmp) {
        if (bufferSize < BmpImageSize(width, height)) {
            return 0;
        }
        std::memset(buffer, 0, bufferSize);
        uint32_t length = 0;
        if (!BuildBmpImage(buffer, bufferSize, &length, yuv, width, height)) {
            return 0;
        }
        *returnedLength = length;
        return 1;
    }
    if (type == kPictureTypeJpeg) {
        if (bufferSize < SnapshotBytes(width, height)) {
            return 0;
        }
        std::memset(buffer, 0, bufferSize);
        const JpegPlanes420 planes = yuv != nullptr ? SnapshotPlanes(yuv, width, height) : JpegPlanes420 {};
        uint32_t length = 0;
        std::lock_guard<std::mutex> jpegLock(JpegEncoderMutex());
        // The host's buffer bounds the image: one that does not fit fails
        // instead of running past it.
        if (JpegPreparePlanes(planes, width, height) != 0 ||
            JpegEncode(buffer, bufferSize, &length, width, height, kSnapshotJpegQuality) != 1) {
            return 0;
        }
        *returnedLength = length;
        return 1;
    }
    return 0;
}

int32_t CSnapshot::GetPictureSize(int32_t* width, int32_t* height) noexcept
{
    Platform::MutexLock lock(m_lock);
    if (m_width == 0 || m_height == 0) {
        return 0;
    }
    if (width != nullptr) {
        *width = m_width;
    }
    if (height != nullptr) {
        *height = m_height;
    }
    return 1;
}

int32_t ConvertToBmpFile(
    const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, int32_t /*type*/, const char* path) noexcept
{
    return WriteBmpFile(yuv, size, width, height, path);
}

int32_t ConvertToJpegFile(const uint8_t* yuv, uint32_t /*size*/, int32_t width, int32_t height, int32_t yuvType,
    int32_t quality, const char* path) noexcept
{
    if (yuv == nullptr || path == nullptr || width <= 0 || height <= 0) {
        return 0;
    }
    // The caller's buffer is taken to hold what the type needs.
    const size_t inputSize = JpegInputSize(yuvType, width, height);
    return WriteJpegFile(path, width, height, yuvType, quality,
        [&]() noexcept { return JpegPrepare(yuv, inputSize, yuvType, width, height); });
}

} // namespace Korzan::Picture

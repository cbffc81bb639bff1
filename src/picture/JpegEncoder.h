// JpegEncoder: a small baseline JPEG encoder (sequential DCT, Huffman
// coded, 8-bit samples, three components) for snapshots.
//
// It reads nine YUV memory layouts, expands video-range luma (16 to 235) to
// full range, pads the picture to whole MCUs, and writes a complete stream
// into the caller's buffer: SOI, two quantisation tables, SOF0, a restart
// interval of one MCU row, the four typical Huffman tables, SOS (595 bytes
// up to here), the entropy-coded data with a restart marker after every MCU
// row but the last, and EOI.  There is no application segment.
//
// Encoding takes two steps on process-wide state: JpegPrepare (or
// JpegPreparePlanes) fills the working planes, JpegEncode writes the stream
// and releases them.  Callers hold JpegEncoderMutex() across both steps;
// EncodeJpegImage does all of it in one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Korzan::Picture {

// The input layouts (W x H picture; W4 is W rounded up to a multiple of 4,
// cw = (W + 1) / 2, ch = (H + 1) / 2).  Rows of the planar layouts have W4
// bytes of which the first W (luma) or cw (chroma) are read.
enum JpegYuvType : int32_t {
    kYuvPackedUyvy = 1, // 4:2:2, bytes U Y V Y; rows of 2 x W bytes (+2 when W is odd)
    kYuvPackedYuyv = 2, // 4:2:2, bytes Y U Y V; rows as type 1
    kYuvPlanar420 = 3, // Y (H rows of W4), U (ch rows of W4 / 2), V likewise
    kYuvPlanarVuWide = 4, // Y, then V and U with ch rows of W4 bytes each
    kYuvPlanarUvWide = 5, // as 4 with U before V
    kYuvHalfRowsVu = 6, // Y, then ch rows of W4: V half-row, U half-row at W4 / 2
    kYuvHalfRowsUv = 7, // as 6 with U first and V at W4 / 2
    kYuvPackedVuyx = 8, // 4:4:4, 4 bytes a pixel: V U Y and one ignored
    kYuvInterleavedUv = 9, // Y, then ch rows of W4 with U at even and V at odd offsets
};

constexpr int32_t kJpegMinYuvType = kYuvPackedUyvy;
constexpr int32_t kJpegMaxYuvType = kYuvInterleavedUv;
constexpr uint32_t kJpegHeaderSize = 595; // SOI to SOS inclusive
constexpr int32_t kJpegMaxDimension = 65535; // the 16-bit size fields of SOF0

// The texts the encoder prints on standard output (each with a newline).
constexpr const char* kJpegIllegalTypeText = "Illegal YUVtype.";
constexpr const char* kJpegMemoryErrorText = "memory error!";

// The lock under which JpegPrepare/JpegPreparePlanes and JpegEncode run.
std::mutex& JpegEncoderMutex() noexcept;

// The expansion of luma, the transform and the quantiser have vector forms
// (SSE2; AVX2 for the transform and the quantiser, on x86-64 outside
// Windows), chosen at run time from what the processor has, and a plain
// form that is their reference: every form gives the same stream byte for
// byte.  JpegUseCode makes the following prepare and encode steps use one
// form (for tests and benchmarks that compare them; false, and no change,
// when it cannot run here), kFastest returns to the fastest.
enum class JpegCode : int32_t {
    kFastest = 0,
    kPlain = 1,
    kSse2 = 2, // the SSE2 transform, quantiser and input copies
    kAvx2 = 3, // the AVX2 transform and quantiser, the SSE2 input copies, the coder with BMI2
};
bool JpegCodeAvailable(JpegCode code) noexcept;
bool JpegUseCode(JpegCode code) noexcept;

// JpegHasVectorCode tells whether a vector form runs on this processor;
// JpegUsePlainCode(true) is JpegUseCode(kPlain), false JpegUseCode(kFastest).
bool JpegHasVectorCode() noexcept;
void JpegUsePlainCode(bool plain) noexcept;

// The number of input bytes a picture of the given type and size occupies;
// 0 for an illegal type or a size outside 1..65535.
size_t JpegInputSize(int32_t yuvType, int32_t width, int32_t height) noexcept;

// A room for the output that every picture of this type and size fits in
// (header, the worst case of every block, markers); 0 as JpegInputSize.
size_t JpegOutputBound(int32_t yuvType, int32_t width, int32_t height) noexcept;

// Sets the geometry for the type's sampling and fills the working planes
// from input (inputSize bytes, which must hold JpegInputSize bytes).  A width
// or height of 0 prepares an empty picture (a header-only stream; input may
// then be null).  Returns 0 on success and 1 on failure: an illegal type
// (prints "Illegal YUVtype."), no memory for the planes (prints "memory
// error!"), a null or too short input, or a size outside 0..65535.
int32_t JpegPrepare(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height) noexcept;

// A 4:2:0 picture in three planes of any row stride, for pictures kept
// without the row padding of type 3.  chromaWidth x chromaHeight samples are
// there to read (at most (W + 1) / 2 x (H + 1) / 2 of them are read); when
// there are fewer, the last column and row are repeated, and when there are
// none the chroma is grey (128).
struct JpegPlanes420 {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t yStride = 0;
    int32_t chromaStride = 0;
    int32_t chromaWidth = 0;
    int32_t chromaHeight = 0;
};

// As JpegPrepare with type 3 sampling, from separate planes.
int32_t JpegPreparePlanes(const JpegPlanes420& planes, int32_t width, int32_t height) noexcept;

// Writes the stream of the prepared picture with the given quality into
// output and its length to *length, and releases the working planes.
// width and height must be those prepared.  Returns 1 on success; 0, with
// *length 0, when nothing was prepared, the size differs, or the stream does
// not fit in outputSize bytes (output may then hold a partial stream).
int32_t JpegEncode(
    uint8_t* output, size_t outputSize, uint32_t* length, int32_t width, int32_t height, int32_t quality) noexcept;

enum JpegImageResult : int32_t {
    kJpegImageOk = 0,
    kJpegImagePrepareFailed = 1, // as JpegPrepare (messages printed there)
    kJpegImageNoRoom = 2, // does not fit in outputSize
    kJpegImageBadArgument = 3, // null output or length
};

// Prepare and encode under JpegEncoderMutex().
JpegImageResult EncodeJpegImage(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height,
    int32_t quality, uint8_t* output, size_t outputSize, uint32_t* length) noexcept;

} // namespace Korzan::Picture

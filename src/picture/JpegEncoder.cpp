// The baseline JPEG encoder: its process-wide state and its interface.
//
// The work is in units after the manner of libjpeg-turbo's:
//   JpegEncoderTables.h      the constants of the format and the tables of T.81
//   JpegEncoderInput         the input layouts, the geometry, the working planes
//   JpegEncoderDct           the forward DCT and the quantiser (plain form)
//   JpegEncoderSse2.cpp      their SSE2 form, and that of the input copies
//   JpegEncoderAvx2.cpp      their AVX2 form
//   JpegEncoderHuffman       the entropy coder and the scan
//   JpegEncoderMarkers       the header
// Each unit's header explains its algorithm and its limits.
//
// The vector forms are chosen here, once, from what the processor has:
// they give the same stream byte for byte as the plain form, which
// JpegUseCode lets the tests hold them to.
//
// The working planes and the work area of one MCU row (its coefficients
// and its coded bytes) are the only allocation, one per picture.
#include "JpegEncoder.h"

#include "JpegEncoderHuffman.h"
#include "JpegEncoderMarkers.h"
#include "JpegEncoderSimd.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

namespace Korzan::Picture {

using namespace Jpeg;

namespace {

// ---------------------------------------------------------------------------
// The forms of the code

struct CodeForms {
    TransformBandFunction transform = TransformBandPlain;
    RowCopyForms rowCopies;
    bool bmi2Coder = false;
};

bool ProcessorHas(JpegCode code) noexcept
{
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
    static const bool sse2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse2") != 0;
    }();
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
            __builtin_cpu_supports("bmi2") != 0;
    }();
    return code == JpegCode::kSse2 ? sse2 : (code == JpegCode::kAvx2 ? sse2 && avx2 : false);
#else
    (void)code;
    return false;
#endif
}

bool FormRuns(JpegCode code) noexcept
{
    switch (code) {
    case JpegCode::kFastest:
    case JpegCode::kPlain:
        return true;
    case JpegCode::kSse2:
        return Sse2FormBuilt() && ProcessorHas(JpegCode::kSse2);
    case JpegCode::kAvx2:
        return Sse2FormBuilt() && Avx2FormBuilt() && Bmi2CoderBuilt() && ProcessorHas(JpegCode::kAvx2);
    }
    return false;
}

CodeForms MakeForms(JpegCode code) noexcept
{
    CodeForms forms;
    if (code == JpegCode::kSse2 || code == JpegCode::kAvx2) {
        forms.transform = code == JpegCode::kAvx2 ? TransformBandAvx2 : TransformBandSse2;
        forms.rowCopies.expandLuma = ExpandLumaSse2;
        forms.rowCopies.gather = GatherSse2;
        forms.bmi2Coder = code == JpegCode::kAvx2;
    }
    return forms;
}

// The fastest form this processor runs, found once.
JpegCode FastestCode() noexcept
{
    static const JpegCode code =
        FormRuns(JpegCode::kAvx2) ? JpegCode::kAvx2 : (FormRuns(JpegCode::kSse2) ? JpegCode::kSse2 : JpegCode::kPlain);
    return code;
}

// ---------------------------------------------------------------------------
// Process-wide state

struct EncoderState {
    Geometry geometry;
    bool prepared = false;
    std::unique_ptr<uint8_t[]> memory; // the planes, then the work area
    uint8_t* planes[kComponentCount] = { nullptr, nullptr, nullptr }; // Y, Cb, Cr
    uint8_t* workArea = nullptr;
    QuantTable quant[2]; // luminance, chrominance
};

EncoderState g_state;
std::mutex g_encoderMutex;
// The form in use: kFastest unless a test chose another.
std::atomic<int32_t> g_code { static_cast<int32_t>(JpegCode::kFastest) };

CodeForms FormsToUse() noexcept
{
    const auto chosen = static_cast<JpegCode>(g_code.load(std::memory_order_relaxed));
    return MakeForms(chosen == JpegCode::kFastest ? FastestCode() : chosen);
}

void ReleasePlanes() noexcept
{
    g_state.memory.reset();
    g_state.planes[0] = g_state.planes[1] = g_state.planes[2] = nullptr;
    g_state.workArea = nullptr;
    g_state.prepared = false;
}

void PrintMessage(const char* text) noexcept
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool AllocatePlanes(const Geometry& geometry) noexcept
{
    ReleasePlanes();
    const size_t lumaBytes = static_cast<size_t>(geometry.paddedWidth) * static_cast<size_t>(geometry.paddedHeight);
    const size_t chromaBytes = static_cast<size_t>(geometry.chromaWidth) * static_cast<size_t>(geometry.chromaHeight);
    // Fits: both sides are at most 65536 + 15, the chroma planes together at
    // most twice the luma plane, and sizes beyond half the address space are
    // refused before this point on 32-bit systems.  The work area takes at
    // most 3 x (136 + 210) bytes for each 8 columns.
    const uint64_t planeBytes = uint64_t { lumaBytes } + 2 * uint64_t { chromaBytes };
    if (planeBytes == 0) {
        return true;
    }
    const uint64_t total = planeBytes + WorkAreaBytes(geometry);
    if (total > SIZE_MAX / 2) {
        PrintMessage(kJpegMemoryErrorText);
        return false;
    }
    g_state.memory.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
    if (g_state.memory == nullptr) {
        PrintMessage(kJpegMemoryErrorText);
        return false;
    }
    g_state.planes[0] = g_state.memory.get();
    g_state.planes[1] = g_state.planes[0] + lumaBytes;
    g_state.planes[2] = g_state.planes[1] + chromaBytes;
    g_state.workArea = g_state.planes[2] + chromaBytes;
    return true;
}

int32_t PrepareFrom(Sampling sampling, const PlaneSource& luma, const PlaneSource& cb, const PlaneSource& cr,
    int32_t width, int32_t height) noexcept
{
    const Geometry geometry = MakeGeometry(sampling, width, height);
    if (!AllocatePlanes(geometry)) {
        return 1;
    }
    g_state.geometry = geometry;
    if (width > 0 && height > 0) {
        const RowCopyForms forms = FormsToUse().rowCopies;
        FillLuma(luma, geometry, g_state.planes[0], forms);
        FillChroma(cb, geometry, g_state.planes[1], forms);
        FillChroma(cr, geometry, g_state.planes[2], forms);
    }
    g_state.prepared = true;
    return 0;
}

} // namespace

std::mutex& JpegEncoderMutex() noexcept
{
    return g_encoderMutex;
}

bool JpegCodeAvailable(JpegCode code) noexcept
{
    return FormRuns(code);
}

bool JpegUseCode(JpegCode code) noexcept
{
    if (!FormRuns(code)) {
        return false;
    }
    g_code.store(static_cast<int32_t>(code), std::memory_order_relaxed);
    return true;
}

bool JpegHasVectorCode() noexcept
{
    return FastestCode() != JpegCode::kPlain;
}

void JpegUsePlainCode(bool plain) noexcept
{
    JpegUseCode(plain ? JpegCode::kPlain : JpegCode::kFastest);
}

size_t JpegInputSize(int32_t yuvType, int32_t width, int32_t height) noexcept
{
    InputLayout layout;
    if (width <= 0 || height <= 0 || !DescribeLayout(yuvType, width, height, &layout)) {
        return 0;
    }
    return layout.size;
}

size_t JpegOutputBound(int32_t yuvType, int32_t width, int32_t height) noexcept
{
    InputLayout layout;
    if (width <= 0 || height <= 0 || !DescribeLayout(yuvType, width, height, &layout)) {
        return 0;
    }
    const Geometry geometry = MakeGeometry(layout.sampling, width, height);
    const uint64_t mcus =
        uint64_t { static_cast<uint32_t>(geometry.mcusPerRow) } * static_cast<uint32_t>(geometry.mcuRows);
    const uint64_t bound = kJpegHeaderSize + mcus * (geometry.lumaBlocksPerMcu + 2) * kMaxBlockBytes +
        uint64_t { static_cast<uint32_t>(geometry.mcuRows) } * kMaxMarkerBytes;
    return bound > SIZE_MAX ? 0 : static_cast<size_t>(bound);
}

int32_t JpegPrepare(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height) noexcept
{
    if (yuvType < kJpegMinYuvType || yuvType > kJpegMaxYuvType) {
        PrintMessage(kJpegIllegalTypeText);
        return 1;
    }
    InputLayout layout;
    if (!DescribeLayout(yuvType, width, height, &layout)) {
        return 1;
    }
    const bool empty = width == 0 || height == 0;
    if (empty) {
        return PrepareFrom(layout.sampling, PlaneSource {}, PlaneSource {}, PlaneSource {}, width, height);
    }
    if (input == nullptr || inputSize < layout.size) {
        return 1;
    }
    return PrepareFrom(layout.sampling, layout.luma.At(input), layout.cb.At(input), layout.cr.At(input), width, height);
}

int32_t JpegPreparePlanes(const JpegPlanes420& planes, int32_t width, int32_t height) noexcept
{
    if (width < 0 || height < 0 || width > kJpegMaxDimension || height > kJpegMaxDimension) {
        return 1;
    }
    const bool empty = width == 0 || height == 0;
    const int32_t cw = (width + 1) / 2;
    const int32_t ch = (height + 1) / 2;
    const bool hasChroma =
        planes.u != nullptr && planes.v != nullptr && planes.chromaWidth > 0 && planes.chromaHeight > 0;
    if (!empty &&
        (planes.y == nullptr || planes.yStride < width ||
            (hasChroma && planes.chromaStride < std::min(planes.chromaWidth, cw)))) {
        return 1;
    }
    const PlaneSource luma = { planes.y, static_cast<size_t>(planes.yStride), 1, width, height };
    PlaneSource cb;
    PlaneSource cr;
    if (hasChroma) {
        const int32_t columns = std::min(planes.chromaWidth, cw);
        const int32_t rows = std::min(planes.chromaHeight, ch);
        cb = { planes.u, static_cast<size_t>(planes.chromaStride), 1, columns, rows };
        cr = { planes.v, static_cast<size_t>(planes.chromaStride), 1, columns, rows };
    }
    return PrepareFrom(Sampling::k420, luma, cb, cr, width, height);
}

int32_t JpegEncode(
    uint8_t* output, size_t outputSize, uint32_t* length, int32_t width, int32_t height, int32_t quality) noexcept
{
    if (length != nullptr) {
        *length = 0;
    }
    const Geometry geometry = g_state.geometry;
    if (!g_state.prepared || output == nullptr || length == nullptr || width != geometry.width ||
        height != geometry.height || outputSize < kJpegHeaderSize || outputSize > SIZE_MAX / 2) {
        ReleasePlanes();
        return 0;
    }

    const int32_t scale = QualityScale(quality);
    BuildQuantTable(kLuminanceQuantisation, scale, &g_state.quant[0]);
    BuildQuantTable(kChrominanceQuantisation, scale, &g_state.quant[1]);

    ScanJob job;
    job.geometry = geometry;
    job.planes[0] = g_state.planes[0];
    job.planes[1] = g_state.planes[1];
    job.planes[2] = g_state.planes[2];
    job.quant[0] = &g_state.quant[0];
    job.quant[1] = &g_state.quant[1];
    const CodeForms forms = FormsToUse();
    job.transform = forms.transform;
    job.bmi2Coder = forms.bmi2Coder;
    job.workArea = g_state.workArea;
    job.outputEnd = output + outputSize;
    uint8_t* end = nullptr;
    const bool fits = CodeScan(job, WriteHeader(output, geometry, g_state.quant), &end);
    const size_t written = static_cast<size_t>(end - output);
    ReleasePlanes();
    if (!fits || written > UINT32_MAX) {
        return 0;
    }
    *length = static_cast<uint32_t>(written);
    return 1;
}

JpegImageResult EncodeJpegImage(const uint8_t* input, size_t inputSize, int32_t yuvType, int32_t width, int32_t height,
    int32_t quality, uint8_t* output, size_t outputSize, uint32_t* length) noexcept
{
    if (output == nullptr || length == nullptr) {
        return kJpegImageBadArgument;
    }
    *length = 0;
    std::lock_guard<std::mutex> lock(g_encoderMutex);
    if (JpegPrepare(input, inputSize, yuvType, width, height) != 0) {
        return kJpegImagePrepareFailed;
    }
    return JpegEncode(output, outputSize, length, width, height, quality) == 1 ? kJpegImageOk : kJpegImageNoRoom;
}

} // namespace Korzan::Picture

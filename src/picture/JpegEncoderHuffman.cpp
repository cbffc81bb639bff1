// The entropy coder of the baseline JPEG encoder (see JpegEncoderHuffman.h).
#include "JpegEncoderHuffman.h"

#include "common/ByteOrder.h"

#include <algorithm>
#include <bit>

namespace Korzan::Picture::Jpeg {

namespace {

// ---------------------------------------------------------------------------
// Huffman codes

struct HuffmanCodes {
    std::array<uint16_t, 256> code {};
    std::array<uint8_t, 256> length {}; // 0: the symbol has no code
};

constexpr HuffmanCodes BuildCodes(const HuffmanSpec& spec)
{
    HuffmanCodes codes;
    uint32_t code = 0;
    int next = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < spec.counts[length - 1]; ++i) {
            codes.code[spec.symbols[next]] = static_cast<uint16_t>(code);
            codes.length[spec.symbols[next]] = static_cast<uint8_t>(length);
            ++code;
            ++next;
        }
        code <<= 1;
    }
    return codes;
}

constexpr std::array<HuffmanCodes, 4> kHuffmanCodes = { BuildCodes(kHuffmanSpecs[0]), BuildCodes(kHuffmanSpecs[1]),
    BuildCodes(kHuffmanSpecs[2]), BuildCodes(kHuffmanSpecs[3]) };

// Every symbol the coder can emit must have a code, and the counts must
// match the symbol lists.
constexpr bool TablesAreComplete()
{
    for (const HuffmanSpec& spec : kHuffmanSpecs) {
        int total = 0;
        for (uint8_t count : spec.counts) {
            total += count;
        }
        if (total != spec.symbolCount) {
            return false;
        }
    }
    for (int table : { kLuminanceDc, kChrominanceDc }) {
        for (int category = 0; category <= kMaxDcCategory; ++category) {
            if (kHuffmanCodes[table].length[category] == 0) {
                return false;
            }
        }
    }
    for (int table : { kLuminanceAc, kChrominanceAc }) {
        if (kHuffmanCodes[table].length[kSymbolEob] == 0 || kHuffmanCodes[table].length[kSymbolZrl] == 0) {
            return false;
        }
        for (int run = 0; run < 16; ++run) {
            for (int category = 1; category <= kMaxAcCategory; ++category) {
                if (kHuffmanCodes[table].length[(run << 4) | category] == 0) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(TablesAreComplete(), "the Huffman tables must code every run/size symbol");

// Most AC values are small: for the values -16 to 15 after a run of 0 to
// 15 zeros, the run/size code and the value bits are looked up together
// (the same bits as the symbol code followed by the category bits).
constexpr int32_t kSmallValueBias = 16;
constexpr uint32_t kSmallValueSpan = 32; // values -16 to 15
constexpr int kSmallRunShift = 5;

struct SmallAcCode {
    uint32_t bits = 0; // code, then value bits
    uint32_t length = 0;
};
using SmallAcCodes = std::array<SmallAcCode, 16 * kSmallValueSpan>;

constexpr SmallAcCodes BuildSmallAcCodes(const HuffmanCodes& codes)
{
    SmallAcCodes table {};
    for (int run = 0; run < 16; ++run) {
        for (int32_t value = -kSmallValueBias; value < static_cast<int32_t>(kSmallValueSpan) - kSmallValueBias;
             ++value) {
            if (value == 0) {
                continue; // never coded: zeros are runs
            }
            const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value);
            const int category = static_cast<int>(std::bit_width(magnitude));
            const uint32_t bits = static_cast<uint32_t>(value < 0 ? value - 1 : value) & ((1u << category) - 1);
            const int symbol = (run << 4) | category;
            SmallAcCode& entry = table[static_cast<size_t>((run << kSmallRunShift) | (value + kSmallValueBias))];
            entry.bits = (uint32_t { codes.code[symbol] } << category) | bits;
            entry.length = static_cast<uint32_t>(codes.length[symbol] + category);
        }
    }
    return table;
}

// Luminance and chrominance AC.
constexpr std::array<SmallAcCodes, 2> kSmallAcCodes = { BuildSmallAcCodes(kHuffmanCodes[kLuminanceAc]),
    BuildSmallAcCodes(kHuffmanCodes[kChrominanceAc]) };

// ---------------------------------------------------------------------------
// Bit output

class BitWriter {
public:
    void Start(uint8_t* out) noexcept
    {
        m_out = out;
        m_accumulator = 0;
        m_bits = 0;
    }
    // Put stores whole words: up to this many bytes after the position it
    // leaves may have been overwritten.
    static constexpr size_t kStoreOverrun = 4;

    uint8_t* Position() const noexcept { return m_out; }
    void MoveTo(uint8_t* out) noexcept { m_out = out; }

    // Appends the low `count` bits of value (count at most 27), most
    // significant first.  The accumulator holds fewer than 32 pending bits
    // between calls, so 64 bits take any code with its value bits.  The
    // top 32 pending bits are stored after every code whether or not there
    // are 32 of them, and the output moves on only when there are: no
    // branch depends on the lengths of the codes.  A word stored beyond the
    // position is overwritten by what follows; the room the coder keeps
    // (kMaxBlockBytes) covers it, and the scan clears what is left of it
    // after the end of the stream.
    KZ_JPEG_INLINE void Put(uint32_t value, int count) noexcept
    {
        m_accumulator = (m_accumulator << count) | value;
        m_bits += count;
        const uint32_t full = static_cast<uint32_t>(m_bits) >> 5; // 0 or 1
        m_bits &= 31;
        const uint32_t word = static_cast<uint32_t>(m_accumulator >> m_bits);
        StoreBE32(m_out, word);
        const uint32_t inverted = ~word;
        const uint32_t hasFf = (inverted - 0x01010101u) & ~inverted & 0x80808080u;
        if ((hasFf != 0) & (full != 0)) [[unlikely]] {
            m_out = EmitStuffed(m_out, word);
            return;
        }
        m_out += 4 * full;
    }

    // Fills the current byte with 1 bits and writes out every pending byte.
    void PadAndFlush() noexcept
    {
        const int pad = (8 - (m_bits & 7)) & 7;
        m_accumulator = (m_accumulator << pad) | ((uint32_t { 1 } << pad) - 1);
        m_bits += pad;
        while (m_bits >= 8) {
            m_bits -= 8;
            EmitByte(static_cast<uint8_t>(m_accumulator >> m_bits));
        }
        m_accumulator = 0;
        m_bits = 0;
    }

    // A marker goes out as it is, without stuffing.
    void Marker(uint8_t code) noexcept
    {
        *m_out++ = kMarkerPrefix;
        *m_out++ = code;
    }

private:
    inline void EmitByte(uint8_t byte) noexcept
    {
        *m_out++ = byte;
        if (byte == 0xFF) {
            *m_out++ = 0x00;
        }
    }

    // A word with an FF byte: each FF gets its 00.  A function of its own
    // that never sees the writer, so that the writer's state can stay in
    // registers.
    [[gnu::noinline]] static uint8_t* EmitStuffed(uint8_t* out, uint32_t word) noexcept
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            const uint8_t byte = static_cast<uint8_t>(word >> shift);
            *out++ = byte;
            if (byte == 0xFF) {
                *out++ = 0x00;
            }
        }
        return out;
    }

    uint8_t* m_out = nullptr;
    uint64_t m_accumulator = 0;
    int m_bits = 0;
};

// ---------------------------------------------------------------------------
// Blocks

// The number of bits of a value's magnitude: its JPEG category.
inline int Category(uint32_t magnitude) noexcept
{
    return static_cast<int>(std::bit_width(magnitude));
}

// The category of a magnitude known not to be 0.
KZ_JPEG_INLINE int CategoryOfNonZero(uint32_t magnitude) noexcept
{
#if defined(__GNUC__)
    return (__builtin_clz(magnitude) ^ 31) + 1; // the index of the top bit, plus 1
#else
    return Category(magnitude);
#endif
}

// The code of a symbol followed by the category bits of a value: the low
// bits of the value, or of value - 1 when it is negative.  Those bits are
// value - 1 + 2^category for a negative value, whose magnitude is below
// 2^category, so code and bits together are
//   (code << category) + value              for value >= 0,
//   ((code + 1) << category) + value - 1    for value < 0,
// which needs no mask.
KZ_JPEG_INLINE void PutSymbolAndValue(
    BitWriter& writer, const HuffmanCodes& codes, uint32_t symbol, int category, int32_t value) noexcept
{
    const int32_t sign = value >> 31; // all ones when negative
    const uint32_t codeAndBits = ((uint32_t { codes.code[symbol] } - static_cast<uint32_t>(sign)) << category) +
        static_cast<uint32_t>(value + sign);
    writer.Put(codeAndBits, codes.length[symbol] + category);
}

// Codes one quantised block (row-major coefficients and the zigzag mask of
// the non-zero ones) with the component's tables and DC predictor.
KZ_JPEG_INLINE void CodeBlock(BitWriter& writer, int32_t& predictor, const int16_t* coefficients, uint64_t nonZero,
    const HuffmanCodes& dcCodes, const HuffmanCodes& acCodes, const SmallAcCodes& smallCodes) noexcept
{
    // The DC term as a difference to the previous block of the component.
    const int32_t difference = coefficients[0] - predictor;
    predictor = coefficients[0];
    {
        const int32_t sign = difference >> 31;
        const int category = Category(static_cast<uint32_t>((difference ^ sign) - sign));
        PutSymbolAndValue(writer, dcCodes, static_cast<uint32_t>(category), category, difference);
    }

    // The AC terms as run/size symbols, walking the set bits of the mask.
    nonZero &= ~uint64_t { 1 };
    int previous = 0;
    while (nonZero != 0) {
        const int k = std::countr_zero(nonZero);
        nonZero &= nonZero - 1;
        int run = k - previous - 1;
        while (run >= 16) {
            writer.Put(acCodes.code[kSymbolZrl], acCodes.length[kSymbolZrl]);
            run -= 16;
        }
        const int32_t value = coefficients[kZigzagToNatural[k]];
        const uint32_t offset = static_cast<uint32_t>(value + kSmallValueBias);
        if (offset < kSmallValueSpan) {
            const SmallAcCode& code = smallCodes[(static_cast<uint32_t>(run) << kSmallRunShift) | offset];
            writer.Put(code.bits, static_cast<int>(code.length));
        } else {
            const int32_t sign = value >> 31;
            const int category = CategoryOfNonZero(static_cast<uint32_t>((value ^ sign) - sign));
            PutSymbolAndValue(writer, acCodes, static_cast<uint32_t>((run << 4) | category), category, value);
        }
        previous = k;
    }
    if (previous != kBlockSize - 1) {
        writer.Put(acCodes.code[kSymbolEob], acCodes.length[kSymbolEob]);
    }
}

// ---------------------------------------------------------------------------
// The scan

// Where the blocks of one MCU row lie in the coefficient area: 64
// coefficients a block for each band, then one mask a block for each.
struct RowBands {
    int16_t* coefficients[kBandCount] = {};
    uint64_t* masks[kBandCount] = {};
    int32_t blocks[kBandCount] = {}; // blocks per band
};

constexpr size_t kAreaAlignment = 32;

int32_t BandBlocks(const Geometry& geometry, int band) noexcept
{
    if (band >= 2) {
        return geometry.mcusPerRow; // chroma: one block an MCU
    }
    const int32_t lumaColumns = geometry.lumaBlocksPerMcu == 1 ? 1 : 2;
    const bool used = band == 0 || geometry.lumaBlocksPerMcu == 4;
    return used ? geometry.mcusPerRow * lumaColumns : 0;
}

RowBands LayOutBands(const ScanJob& job) noexcept
{
    RowBands bands;
    uintptr_t at = reinterpret_cast<uintptr_t>(job.coefficientArea);
    at = (at + kAreaAlignment - 1) / kAreaAlignment * kAreaAlignment;
    // The coefficients of every band first, so that each band starts
    // aligned, then the masks.
    for (int band = 0; band < kBandCount; ++band) {
        bands.blocks[band] = BandBlocks(job.geometry, band);
        bands.coefficients[band] = reinterpret_cast<int16_t*>(at);
        at += static_cast<size_t>(bands.blocks[band]) * kBlockSize * sizeof(int16_t);
    }
    for (int band = 0; band < kBandCount; ++band) {
        bands.masks[band] = reinterpret_cast<uint64_t*>(at);
        at += static_cast<size_t>(bands.blocks[band]) * sizeof(uint64_t);
    }
    return bands;
}

// Transforms and quantises every block of MCU row mcuY into the bands.
void TransformRow(const ScanJob& job, const RowBands& bands, int32_t mcuY) noexcept
{
    const Geometry& g = job.geometry;
    const size_t lumaStride = static_cast<size_t>(g.paddedWidth);
    const size_t chromaStride = static_cast<size_t>(g.chromaWidth);
    const uint8_t* luma = job.planes[0] + lumaStride * static_cast<size_t>(mcuY * g.mcuHeight);
    job.transform(luma, lumaStride, bands.blocks[0], *job.quant[0], bands.coefficients[0], bands.masks[0]);
    if (bands.blocks[1] > 0) {
        job.transform(
            luma + 8 * lumaStride, lumaStride, bands.blocks[1], *job.quant[0], bands.coefficients[1], bands.masks[1]);
    }
    const size_t chromaRow = chromaStride * static_cast<size_t>(mcuY * 8);
    job.transform(
        job.planes[1] + chromaRow, chromaStride, bands.blocks[2], *job.quant[1], bands.coefficients[2], bands.masks[2]);
    job.transform(
        job.planes[2] + chromaRow, chromaStride, bands.blocks[3], *job.quant[1], bands.coefficients[3], bands.masks[3]);
}

// What one scan keeps while it codes: its own copies of the writer and the
// DC predictors, so that the byte stores of the coder cannot be taken to
// change them and they stay in registers.
struct ScanCoder {
    BitWriter writer;
    int32_t dcPredictor[kComponentCount] = { 0, 0, 0 };
};

KZ_JPEG_INLINE void CodeBandBlock(
    ScanCoder& coder, int component, const RowBands& bands, int band, int32_t block) noexcept
{
    const bool luminance = component == 0;
    CodeBlock(coder.writer, coder.dcPredictor[component], bands.coefficients[band] + kBlockSize * block,
        bands.masks[band][block], kHuffmanCodes[luminance ? kLuminanceDc : kChrominanceDc],
        kHuffmanCodes[luminance ? kLuminanceAc : kChrominanceAc], kSmallAcCodes[luminance ? 0 : 1]);
}

// Codes the MCUs of one row from first to end, in the order of the MCU:
// the luma blocks left to right and top to bottom, then Cb, then Cr.  The
// coder is copied in and out so that, within the row, nothing that the
// byte stores might reach holds its state.
KZ_JPEG_INLINE void CodeMcusBody(
    ScanCoder& scan, const Geometry& geometry, const RowBands& bands, int32_t first, int32_t end) noexcept
{
    ScanCoder coder = scan;
    for (int32_t mcuX = first; mcuX < end; ++mcuX) {
        if (geometry.lumaBlocksPerMcu == 1) {
            CodeBandBlock(coder, 0, bands, 0, mcuX);
        } else {
            CodeBandBlock(coder, 0, bands, 0, 2 * mcuX);
            CodeBandBlock(coder, 0, bands, 0, 2 * mcuX + 1);
            if (geometry.lumaBlocksPerMcu == 4) {
                CodeBandBlock(coder, 0, bands, 1, 2 * mcuX);
                CodeBandBlock(coder, 0, bands, 1, 2 * mcuX + 1);
            }
        }
        CodeBandBlock(coder, 1, bands, 2, mcuX);
        CodeBandBlock(coder, 2, bands, 3, mcuX);
    }
    scan = coder;
}

void CodeMcusPlain(
    ScanCoder& scan, const Geometry& geometry, const RowBands& bands, int32_t first, int32_t end) noexcept
{
    CodeMcusBody(scan, geometry, bands, first, end);
}

#if defined(KZ_JPEG_BMI2_CODER)
// The same compiled for BMI2, whose shifts by a register count take one
// step and leave the flags alone: the accumulator's chain of shifts is the
// coder's critical path.
__attribute__((target("bmi,bmi2,lzcnt"))) void CodeMcusBmi2(
    ScanCoder& scan, const Geometry& geometry, const RowBands& bands, int32_t first, int32_t end) noexcept
{
    CodeMcusBody(scan, geometry, bands, first, end);
}
#endif

void CodeMcus(const ScanJob& job, ScanCoder& scan, const RowBands& bands, int32_t first, int32_t end) noexcept
{
#if defined(KZ_JPEG_BMI2_CODER)
    if (job.bmi2Coder) {
        CodeMcusBmi2(scan, job.geometry, bands, first, end);
        return;
    }
#endif
    CodeMcusPlain(scan, job.geometry, bands, first, end);
}

// Runs a piece of coding that writes at most worstCase bytes; when the
// output has less room than that, the piece goes to the scratch area first
// and is copied only if it fits.  False when it does not.  A piece coded
// straight into the output moves *storedUpTo (when given) to the end of
// what its word stores may have reached.
template <typename Body>
bool WithRoom(BitWriter& writer, const ScanJob& job, size_t worstCase, uint8_t** storedUpTo, Body&& body) noexcept
{
    uint8_t* target = writer.Position();
    const size_t room = static_cast<size_t>(job.outputEnd - target);
    if (room >= worstCase) {
        body();
        if (storedUpTo != nullptr) {
            *storedUpTo = writer.Position() + BitWriter::kStoreOverrun;
        }
        return true;
    }
    writer.MoveTo(job.scratch);
    body();
    const size_t written = static_cast<size_t>(writer.Position() - job.scratch);
    if (written > room) {
        writer.MoveTo(target);
        return false;
    }
    std::memcpy(target, job.scratch, written);
    writer.MoveTo(target + written);
    return true;
}

} // namespace

bool Bmi2CoderBuilt() noexcept
{
#if defined(KZ_JPEG_BMI2_CODER)
    return true;
#else
    return false;
#endif
}

size_t CoefficientAreaBytes(const Geometry& geometry) noexcept
{
    size_t bytes = kAreaAlignment;
    for (int band = 0; band < kBandCount; ++band) {
        bytes += static_cast<size_t>(BandBlocks(geometry, band)) * (kBlockSize * sizeof(int16_t) + sizeof(uint64_t));
    }
    return bytes;
}

// The room is checked once per row: a row that fits its worst case is coded
// straight into the output, and only the rows near the end of a short
// buffer go MCU by MCU through the scratch area.
bool CodeScan(const ScanJob& job, uint8_t* out, uint8_t** end) noexcept
{
    const Geometry& geometry = job.geometry;
    const RowBands bands = LayOutBands(job);
    ScanCoder coder;
    coder.writer.Start(out);
    BitWriter& writer = coder.writer;
    const size_t rowWorstCase = static_cast<size_t>(geometry.mcusPerRow) * kMaxMcuBytes;
    int restartCounter = 0;
    bool fits = true;
    // The end of what the coding may have stored straight into the output.
    uint8_t* storedUpTo = out;
    for (int32_t mcuY = 0; mcuY < geometry.mcuRows && fits; ++mcuY) {
        TransformRow(job, bands, mcuY);
        const size_t room = static_cast<size_t>(job.outputEnd - writer.Position());
        if (room >= rowWorstCase) {
            CodeMcus(job, coder, bands, 0, geometry.mcusPerRow);
            storedUpTo = writer.Position() + BitWriter::kStoreOverrun;
        } else {
            for (int32_t mcuX = 0; mcuX < geometry.mcusPerRow && fits; ++mcuX) {
                fits = WithRoom(
                    writer, job, kMaxMcuBytes, &storedUpTo, [&] { CodeMcus(job, coder, bands, mcuX, mcuX + 1); });
            }
        }
        if (fits && mcuY + 1 < geometry.mcuRows) {
            fits = WithRoom(writer, job, kMaxMarkerBytes, nullptr, [&] {
                writer.PadAndFlush();
                writer.Marker(static_cast<uint8_t>(kMarkerRst0 + restartCounter));
            });
            restartCounter = (restartCounter + 1) % kRestartMarkerCount;
            coder.dcPredictor[0] = coder.dcPredictor[1] = coder.dcPredictor[2] = 0;
        }
    }
    if (fits) {
        fits = WithRoom(writer, job, kMaxMarkerBytes, nullptr, [&] {
            writer.PadAndFlush();
            writer.Marker(kMarkerEoi);
        });
    }
    // Whole words stored past the last code: nothing after the stream is
    // left changed but to 0.
    *end = writer.Position();
    uint8_t* const clearEnd = std::min(storedUpTo, job.outputEnd);
    if (clearEnd > *end) {
        std::memset(*end, 0, static_cast<size_t>(clearEnd - *end));
    }
    return fits;
}

} // namespace Korzan::Picture::Jpeg

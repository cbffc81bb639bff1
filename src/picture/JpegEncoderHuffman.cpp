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

constexpr HuffmanCodes BuildCodes(const HuffmanTable& huffman)
{
    HuffmanCodes codes;
    uint32_t code = 0;
    int next = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < huffman.counts[length - 1]; ++i) {
            codes.code[huffman.symbols[next]] = static_cast<uint16_t>(code);
            codes.length[huffman.symbols[next]] = static_cast<uint8_t>(length);
            ++code;
            ++next;
        }
        code <<= 1;
    }
    return codes;
}

constexpr std::array<HuffmanCodes, 4> kHuffmanCodes = { BuildCodes(kHuffmanTables[0]), BuildCodes(kHuffmanTables[1]),
    BuildCodes(kHuffmanTables[2]), BuildCodes(kHuffmanTables[3]) };

// Every symbol the coder can emit must have a code, and the counts must
// match the symbol lists.
constexpr bool TablesAreComplete()
{
    for (const HuffmanTable& huffman : kHuffmanTables) {
        int total = 0;
        for (uint8_t count : huffman.counts) {
            total += count;
        }
        if (total != huffman.symbolCount) {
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
    // Put stores whole words: up to this many bytes after the position it
    // leaves may have been overwritten.
    static constexpr size_t kStoreOverrun = 4;

    void Start(uint8_t* out) noexcept
    {
        m_out = out;
        m_accumulator = 0;
        m_bits = 0;
    }
    uint8_t* Position() const noexcept { return m_out; }

    // Appends the low `count` bits of value (count at most 27), most
    // significant first.  The accumulator holds fewer than 32 pending bits
    // between calls, so 64 bits take any code with its value bits.  The
    // top 32 pending bits are stored after every code whether or not there
    // are 32 of them, and the output moves on only when there are: no
    // branch depends on the lengths of the codes.  A word stored beyond the
    // position is overwritten by what follows (the row area has room for
    // it).  The bytes are not stuffed here.
    KZ_JPEG_INLINE void Put(uint32_t value, int count) noexcept
    {
        m_accumulator = (m_accumulator << count) | value;
        m_bits += count;
        const uint32_t full = static_cast<uint32_t>(m_bits) >> 5; // 0 or 1
        m_bits &= 31;
        StoreWord(m_out, static_cast<uint32_t>(m_accumulator >> m_bits));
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
            *m_out++ = static_cast<uint8_t>(m_accumulator >> m_bits);
        }
        m_accumulator = 0;
        m_bits = 0;
    }

private:
    // A big-endian store of four bytes in one step (ByteOrder's stores go
    // byte by byte, which the compiler does not always merge here).
    KZ_JPEG_INLINE static void StoreWord(uint8_t* out, uint32_t word) noexcept
    {
#if defined(__GNUC__)
        const uint32_t bigEndian = std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
        std::memcpy(out, &bigEndian, sizeof(bigEndian));
#else
        StoreBE32(out, word);
#endif
    }

    uint8_t* m_out = nullptr;
    uint64_t m_accumulator = 0;
    int m_bits = 0;
};

// Copies `size` entropy-coded bytes from in to out with a 00 after every
// FF, eight bytes at a time where none of them is FF.  Returns the end of
// what it wrote, or nullptr when that does not fit before end (then what
// fitted was written).
uint8_t* CopyStuffed(uint8_t* out, uint8_t* end, const uint8_t* in, size_t size) noexcept
{
    constexpr size_t kStep = 8;
    const uint8_t* const inEnd = in + size;
    while (static_cast<size_t>(inEnd - in) >= kStep && static_cast<size_t>(end - out) >= kStep) {
        uint64_t bytes;
        std::memcpy(&bytes, in, kStep);
        const uint64_t inverted = ~bytes;
        if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
            std::memcpy(out, in, kStep);
            out += kStep;
            in += kStep;
            continue;
        }
        // An FF among them: byte by byte up to and including the first.
        for (;;) {
            const uint8_t byte = *in++;
            *out++ = byte;
            if (byte == 0xFF) {
                if (out == end) {
                    return nullptr;
                }
                *out++ = 0x00;
                break;
            }
        }
    }
    while (in < inEnd) {
        if (out == end) {
            return nullptr;
        }
        const uint8_t byte = *in++;
        *out++ = byte;
        if (byte == 0xFF) {
            if (out == end) {
                return nullptr;
            }
            *out++ = 0x00;
        }
    }
    return out;
}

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

// Where the blocks of one MCU row lie in the work area: 64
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

// The coefficients and masks of one MCU row, with room to align them.
size_t CoefficientBytes(const Geometry& geometry) noexcept
{
    size_t bytes = kAreaAlignment;
    for (int band = 0; band < kBandCount; ++band) {
        bytes += static_cast<size_t>(BandBlocks(geometry, band)) * (kBlockSize * sizeof(int16_t) + sizeof(uint64_t));
    }
    return bytes;
}

// The most one MCU row takes before stuffing, with the pending bits of its
// end and the overrun of the last word stored.
size_t RowAreaBytes(const Geometry& geometry) noexcept
{
    return static_cast<size_t>(geometry.mcusPerRow) * kMaxBlocksPerMcu * kMaxUnstuffedBlockBytes + 8 +
        BitWriter::kStoreOverrun;
}

uint8_t* RowArea(const ScanJob& job) noexcept
{
    return job.workArea + CoefficientBytes(job.geometry);
}

RowBands LayOutBands(const ScanJob& job) noexcept
{
    RowBands bands;
    uintptr_t at = reinterpret_cast<uintptr_t>(job.workArea);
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
__attribute__((target("bmi,bmi2"))) void CodeMcusBmi2(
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

} // namespace

bool Bmi2CoderBuilt() noexcept
{
#if defined(KZ_JPEG_BMI2_CODER)
    return true;
#else
    return false;
#endif
}

size_t WorkAreaBytes(const Geometry& geometry) noexcept
{
    return CoefficientBytes(geometry) + RowAreaBytes(geometry);
}

// Each MCU row is coded into the row area, unstuffed, and copied into the
// output with its stuffing, then its marker follows.
bool CodeScan(const ScanJob& job, uint8_t* out, uint8_t** end) noexcept
{
    const Geometry& geometry = job.geometry;
    const RowBands bands = LayOutBands(job);
    // An empty picture has no work area.
    uint8_t* const rowArea = geometry.mcuRows > 0 ? RowArea(job) : nullptr;
    ScanCoder coder;
    int restartCounter = 0;
    bool fits = true;
    for (int32_t mcuY = 0; mcuY < geometry.mcuRows && fits; ++mcuY) {
        TransformRow(job, bands, mcuY);
        coder.writer.Start(rowArea);
        CodeMcus(job, coder, bands, 0, geometry.mcusPerRow);
        coder.writer.PadAndFlush();
        uint8_t* const copied =
            CopyStuffed(out, job.outputEnd, rowArea, static_cast<size_t>(coder.writer.Position() - rowArea));
        fits = copied != nullptr && job.outputEnd - copied >= 2;
        if (!fits) {
            break; // *end stays at the row's start
        }
        out = copied;
        const bool last = mcuY + 1 == geometry.mcuRows;
        *out++ = kMarkerPrefix;
        *out++ = last ? kMarkerEoi : static_cast<uint8_t>(kMarkerRst0 + restartCounter);
        restartCounter = (restartCounter + 1) % kRestartMarkerCount;
        coder.dcPredictor[0] = coder.dcPredictor[1] = coder.dcPredictor[2] = 0;
    }
    if (fits && geometry.mcuRows == 0) {
        fits = job.outputEnd - out >= 2;
        if (fits) {
            *out++ = kMarkerPrefix;
            *out++ = kMarkerEoi;
        }
    }
    *end = out;
    return fits;
}

} // namespace Korzan::Picture::Jpeg

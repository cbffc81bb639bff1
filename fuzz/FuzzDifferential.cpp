// The same input fed whole and in pieces must give the same records
// (kinds, types, lengths, fields and payload bytes) whenever both runs
// detected the same stream type.
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>

namespace {

using Korzan::Fuzzing::CopiedRecord;

// Pointers differ between runs; everything else must not.
bool SameRecord(const CopiedRecord& a, const CopiedRecord& b)
{
    FrameRecord left = a.record;
    FrameRecord right = b.record;
    left.payload = right.payload = nullptr;
    left.frameData = right.frameData = nullptr;
    left.tag9CData = right.tag9CData = nullptr;
    left.tagB0Data = right.tagB0Data = nullptr;
    left.tagB1Data = right.tagB1Data = nullptr;
    left.codecData = right.codecData = nullptr;
    return std::memcmp(&left, &right, sizeof(FrameRecord)) == 0 && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Korzan::Fuzzing;
    if (size < 2) {
        return 0;
    }
    std::vector<size_t> pieces = PieceSizes(data, 1 + data[0] % 4);
    size_t skip = 1 + data[0] % 4;
    if (size <= skip) {
        return 0;
    }
    const uint8_t* stream = data + skip;
    size_t streamSize = size - skip;

    volatile uint32_t sink = 0;
    std::vector<CopiedRecord> whole;
    std::vector<CopiedRecord> split;
    int32_t first = StreamParser_Create(1048576);
    int32_t second = StreamParser_Create(1048576);
    if (first == 0 || second == 0) {
        StreamParser_Destroy(first);
        StreamParser_Destroy(second);
        return 0;
    }
    int32_t typeWhole = FeedInPieces(first, stream, streamSize, {streamSize}, &whole, &sink);
    int32_t typeSplit = FeedInPieces(second, stream, streamSize, pieces, &split, &sink);
    StreamParser_Destroy(first);
    StreamParser_Destroy(second);
    if (typeWhole != typeSplit || typeWhole == 0) {
        return 0;
    }
    if (whole.size() != split.size()) {
        std::fprintf(stderr, "stream type %d: %zu records whole, %zu in pieces\n", typeWhole, whole.size(),
                     split.size());
        std::abort();
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        if (!SameRecord(whole[i], split[i])) {
            std::fprintf(stderr, "stream type %d: record %zu differs\n", typeWhole, i);
            std::abort();
        }
    }
    return 0;
}

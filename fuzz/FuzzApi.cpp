// The C interface as a host uses it: create, feed the input in pieces whose
// sizes come from the input itself, drain after every piece, flush, destroy.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Korzan::Fuzzing;
    if (size < 1) {
        return 0;
    }
    size_t controlBytes = data[0] % 8;
    if (size < 1 + controlBytes) {
        return 0;
    }
    std::vector<size_t> pieces = PieceSizes(data + 1, controlBytes);
    const uint8_t* stream = data + 1 + controlBytes;
    size_t streamSize = size - 1 - controlBytes;

    StreamParser_Init(nullptr);
    int32_t handle = StreamParser_Create(1048576);
    if (handle == 0) {
        return 0;
    }
    volatile uint32_t sink = 0;
    FeedInPieces(handle, stream, streamSize, pieces, nullptr, &sink);
    StreamParser_Destroy(handle);
    return 0;
}

// Every parser reached directly, not only through detection: the first
// byte picks a stream-type code among those the factory knows, the second
// the piece sizes.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace Korzan::Fuzzing;
    const std::vector<int32_t>& codes = KnownStreamTypes();
    if (size < 2 || codes.empty()) {
        return 0;
    }
    int32_t code = codes[data[0] % codes.size()];
    std::vector<size_t> pieces = PieceSizes(data + 1, 1);

    int32_t handle = StreamParser_CreateWithType(1048576, code);
    if (handle == 0) {
        return 0;
    }
    // A fixed key, so that the decrypting paths run as well.
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if ((data[1] & 1) != 0) {
        StreamParser_SetDecryptKey(handle, 1, kKey, sizeof(kKey));
    }
    volatile uint32_t sink = 0;
    FeedInPieces(handle, data + 2, size - 2, pieces, nullptr, &sink);
    StreamParser_Destroy(handle);
    return 0;
}

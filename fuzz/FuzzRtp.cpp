// RTP packets one by one, with the keys the input chooses.
#include "FuzzRtpTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Korzan::Fuzzing::RunRtpInput(data, size);
}

// The C interface as a host uses it.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Korzan::Fuzzing::RunApiInput(data, size);
}

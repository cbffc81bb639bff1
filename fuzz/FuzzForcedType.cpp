// Every parser reached directly, through a forced stream type.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Korzan::Fuzzing::RunForcedTypeInput(data, size);
}

// Each elementary-stream parser's header readers on raw bytes.
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Korzan::Fuzzing::RunEsParsersInput(data, size);
}

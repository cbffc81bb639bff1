#include "ZLAVStream.h"

namespace Korzan::StreamParser {

// Every difference from KZAV is a decision inside CKZAVStream on its variant.
CZLAVStream::CZLAVStream() noexcept
    : CKZAVStream(Variant::Zlav)
{
}

} // namespace Korzan::StreamParser

// Until the format detector exists, every stream stays undetected.
#include "IFormatDetector.h"

#include <new>

namespace Korzan::StreamParser {

namespace {
class CNullFormatDetector final : public IFormatDetector {
public:
    int Detect(CLogicData* /*data*/) override { return 0; }
};
}  // namespace

std::unique_ptr<IFormatDetector> CreateFormatDetector()
{
    return std::unique_ptr<IFormatDetector>(new (std::nothrow) CNullFormatDetector);
}

}  // namespace Korzan::StreamParser

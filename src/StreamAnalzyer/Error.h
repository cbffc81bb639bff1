// CError: holds the last non-zero result code of an analyzer.
#pragma once

#include <cstdint>

namespace Korzan::StreamParser {

class CError {
public:
    virtual ~CError() = default;
    int32_t code = 0;
};

} // namespace Korzan::StreamParser

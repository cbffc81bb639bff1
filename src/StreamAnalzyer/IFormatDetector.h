// The one operation the analyzer needs of a format detector.
#pragma once

#include <memory>

namespace Korzan::StreamParser {

class CLogicData;

class IFormatDetector {
public:
    virtual ~IFormatDetector() = default;
    // Looks at the detection buffer and returns a stream-type code, or 0
    // while the format is not known yet.  May consume what it has examined.
    virtual int Detect(CLogicData* data) = 0;
    // At the end of a stream that never reached the amount detection waits
    // for: decide on what there is.  0 when that is not enough either.
    virtual int DetectAtEnd(CLogicData* /*data*/) { return 0; }
    // The analyzer is about to let go, undecided, of the heldBytes bytes it
    // holds, which end where data ends: decide on them as at the end of a
    // stream, with every piece of evidence they hold counting, so that a
    // stream whose first frames outgrow what is held is not cut.  0 when
    // that is not enough either.
    virtual int DetectBeforeRelease(CLogicData* /*data*/, int /*heldBytes*/) { return 0; }
    // The code last returned was not confirmed by its parser: forget the
    // evidence for it and go on after the place that decided.  data is the
    // detection buffer, holding the bytes from there on; like Detect, this
    // consumes what it is done with.
    virtual void Dismiss(CLogicData* /*data*/) { }
    // Whether the codes are guesses from signatures, which the format's
    // parser must confirm before the analyzer commits to them.
    virtual bool CodesNeedConfirmation() const { return false; }
};

// The detector every analyzer gets unless a test gives it another.
std::unique_ptr<IFormatDetector> CreateFormatDetector();

} // namespace Korzan::StreamParser

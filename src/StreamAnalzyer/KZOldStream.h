// CKZOldStream: the maker's formats from before KZAV.  It reads the oldest
// form itself (audio frames with start code 00 00 01 F0, 8- or 16-byte
// headers) and, once it recognises a newer form, creates that form's parser
// and hands it every later call:
//
//   "KZPT" frames, two in a row                CKZPTStream
//   00 00 01 FA to FD in the three layouts     CNewStream (4, 192, 193)
//   more than five 00 00 01 F2 codes           CHBStream
//
// The old audio frames of one call wait in a list and are delivered at its
// end; when a newer form is recognised in the same call they are dropped,
// since its parser reads the same bytes again.  Recognition counts each
// 00 00 01 F2 once, however often its position is scanned; a test that needs
// bytes not yet there makes the call wait at that trigger, so that it is
// tried again with more data.
#pragma once

#include "IStreamAnalzyer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

class CKZOldStream : public IStreamAnalzyer {
public:
    // The longest frame a header may declare (that of the own KZAV
    // container): a longer one is damage, not a frame to wait for.
    static constexpr int64_t kMaxFrameLength = 0x13FFFFF;

    CKZOldStream() = default;
    ~CKZOldStream() override;
    CKZOldStream(const CKZOldStream&) = delete;
    CKZOldStream& operator=(const CKZOldStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // The inner parser's type, 0 while there is none.
    int GetStreamType() override;
    // Passed on to the inner parser; without one, the last old audio frame
    // is taken without the start code after it.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    // The inner parser, for tests (null while the old form is read).
    IStreamAnalzyer* Inner() const noexcept { return m_inner.get(); }

private:
    enum class Recognition : uint8_t { None, Found, NeedMore };

    int ParseOld(CLogicData* data, IFrameCallBack* sink);
    // Reads the old audio frame at s: false when it has not all arrived.
    bool ReadOldAudio(CLogicData* data, int s, FrameRecord* frame);
    // Scans the data for a newer form; on Found, *created holds its parser.
    Recognition Recognise(CLogicData* data, std::unique_ptr<IStreamAnalzyer>* created);
    // The test of the code at p; on NeedMore, *needed is the size of data
    // it needs.
    Recognition RecogniseAt(
        CLogicData* data, uint32_t code, int p, std::unique_ptr<IStreamAnalzyer>* created, int64_t* needed);
    // Where the damaged stretch from the old audio start code at s ends:
    // before the next audio frame or trigger; -1 to wait for more data.
    int DamageEnd(CLogicData* data, int s);
    // The four bytes at p follow a frame: 00 00 01 F0, or the end of the
    // stream.
    bool AudioFollows(CLogicData* data, int p) const;

    std::unique_ptr<IStreamAnalzyer> m_inner;
    // -1 undecided, else 0 (8-byte headers) or 1 (16-byte headers).
    int m_oldForm = -1;
    uint32_t m_frameSeq = 1;
    int32_t m_f2Count = 0;
    // The absolute position after the last 00 00 01 F2 counted.
    uint64_t m_f2CountedTo = 0;
    std::vector<FrameRecord> m_waiting;
    // A recognition test waits for the stream to reach this absolute
    // position: until then a call only keeps its data.
    uint64_t m_retryAt = 0;
    // The damaged stretch whose end is searched for (absolute start) and how
    // far the search has got.
    uint64_t m_damageStart = ~uint64_t { 0 };
    uint64_t m_damageSearchedTo = 0;
    bool m_atEnd = false;
};

} // namespace Korzan::StreamParser

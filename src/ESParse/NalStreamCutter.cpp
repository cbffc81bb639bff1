#include "NalStreamCutter.h"

#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kTerminator[4] = { 0x00, 0x00, 0x00, 0x01 };
// Before the first start code, the last bytes that may begin one are kept.
constexpr int kStartCodeBytes = 4;

} // namespace

void CNalStreamCutter::DeliverUpTo(CLogicData* data, int end, int status)
{
    const int start = m_frameStart;
    m_frameStart = end;
    if (end <= start) {
        return;
    }
    FrameRecord frame {};
    frame.frameLength = static_cast<uint32_t>(end - start);
    if (!BuildFrame(data, start, &frame)) {
        return;
    }
    frame.status = status;
    data->SetPositions(start, start);
    DeliverFrame(&frame);
}

void CNalStreamCutter::EndStream() noexcept
{
    m_frameBegun = false;
    m_frameStart = 0;
    m_unitStart = 0;
    m_windowStart = 0;
    m_searchFrom = 0;
    OnStreamEnd();
}

int CNalStreamCutter::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    OnParseBegin();
    const int size = data->Size();

    int windowStart = m_windowStart;
    int searchFrom = m_searchFrom > windowStart ? m_searchFrom : windowStart;
    for (;;) {
        const int prefix = FindStartCodePrefix(*data, searchFrom, size - 3);
        if (prefix < 0) {
            // Every position whose three bytes are in has been looked at.
            searchFrom = size - 2 > searchFrom ? size - 2 : searchFrom;
            break;
        }
        const bool fourByte = prefix - 1 >= windowStart && data->ByteAt(prefix - 1) == 0;
        const StartCode code { fourByte ? prefix - 1 : prefix, prefix, prefix + 3, fourByte };
        const CodeAnswer answer = OnStartCode(data, code);
        if (answer == CodeAnswer::kWait) {
            searchFrom = prefix;
            break;
        }
        if (answer == CodeAnswer::kEnd) {
            break;
        }
        m_unitStart = code.start;
        windowStart = ScanResumesAt(code);
        searchFrom = windowStart;
    }
    OnParseEnd();

    if (AtEnd()) {
        EndStream();
        return data->ConsumeAll();
    }
    if (!m_frameBegun) {
        // No start code yet: keep the bytes that may begin one.
        m_windowStart = 0;
        m_searchFrom = 0;
        if (size > kStartCodeBytes) {
            return data->Consume(size - kStartCodeBytes);
        }
        return size > 0 ? data->Consume(0) : data->ConsumeAll();
    }
    // Keep the frame being assembled and carry the scan state over, shifted
    // to the kept bytes.
    const int keepFrom = m_frameStart;
    m_windowStart = (windowStart > keepFrom ? windowStart : keepFrom) - keepFrom;
    m_searchFrom = (searchFrom > keepFrom ? searchFrom : keepFrom) - keepFrom;
    m_unitStart -= keepFrom;
    m_frameStart = 0;
    return data->Consume(keepFrom);
}

int CNalStreamCutter::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, kTerminator, sizeof(kTerminator), false);
}

} // namespace Korzan::StreamParser

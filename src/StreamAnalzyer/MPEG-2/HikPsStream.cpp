#include "HikPsStream.h"

#include "StreamAnalzyer/LogicData.h"

#include <cstring>

namespace Korzan::StreamParser {

bool CHikPsStream::ReadMediaHeader(CLogicData* data, int* result) noexcept
{
    if (m_headerDone) {
        return true;
    }
    const int size = data->Size();
    uint32_t window = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i) {
        window = (window << 8) | data->ByteAt(i);
        if (window == kPackHeaderCode) {
            m_headerDone = true;
            return true;
        }
        if (window == 0x494D4B48u) { // "IMKH" in file order
            const int start = i - 3;
            const uint8_t* header = data->PointerAt(start, kMediaHeaderSize);
            if (header == nullptr) {
                // Wait for the whole header: its audio parameters must not
                // depend on where the input was split.
                *result = data->Consume(start);
                return false;
            }
            std::memcpy(m_mediaHeader.data(), header, kMediaHeaderSize);
            m_haveMediaHeader = true;
            m_psParser.SetHIKMediaInfo(header, kMediaHeaderSize);
            m_headerDone = true;
            return true;
        }
    }
    // Neither yet: the last three bytes may begin one.
    *result = size > 3 ? data->Consume(size - 3) : data->Consume(0);
    return false;
}

int CHikPsStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    int result = SP_OK;
    if (!ReadMediaHeader(data, &result)) {
        return result == SP_ERR_ARGUMENT ? SP_OK : result;
    }
    return m_psParser.ParseData(data, sink);
}

int CHikPsStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (!m_headerDone) {
        return SP_OK; // no pack and no header: nothing to deliver
    }
    return m_psParser.Flush(data, sink);
}

} // namespace Korzan::StreamParser

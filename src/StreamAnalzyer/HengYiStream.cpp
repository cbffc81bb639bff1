/*
 * Takes two rates from a file header at the start of the stream, then leaves the cutting of frames
 * to the base class. ParseData searches until it meets a file or frame start code and afterwards
 * goes straight to CVendorHeaderStream. The field overrides let the base class fill the record
 * first and then put the file's rates over its values.
 */
#include "HengYiStream.h"

#include "LogicData.h"

namespace Korzan::StreamParser {

namespace {

constexpr uint8_t kFrameRateOffset = 10;
constexpr uint8_t kSampleRateOffset = 12;

} // namespace

int CHengYiStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    if (!m_fileHeaderDone) {
        const int size = data->Size();
        uint32_t window = 0xFFFFFFFFu;
        int found = -1;
        for (int i = 0; i < size && found < 0; ++i) {
            window = (window << 8) | data->ByteAt(i);
            if (window == kHengYiFileStart || window == kHengYiFrameStart) {
                // The window is complete at its last byte: a code ending at i = 7 began at 4.
                found = i - 3;
            }
        }
        if (found < 0) {
            // Keep the bytes that may begin a code.
            return size > 3 ? data->Consume(size - 3) : data->Consume(0);
        }
        if (static_cast<uint32_t>(data->ByteAt(found + 3)) == (kHengYiFileStart & 0xFF)) {
            const uint8_t* header = data->PointerAt(found, kFileHeaderSize);
            if (header == nullptr) {
                return data->Consume(found); // wait for the whole file header
            }
            m_fileFrameRate = static_cast<int32_t>(LoadLE16(header + kFrameRateOffset));
            m_fileSampleRate = static_cast<int32_t>(LoadLE16(header + kSampleRateOffset));
        }
        // Also set when a frame code came first, which leaves both rates at 0. The file header's
        // bytes are not consumed here and are still in data when the base class takes over.
        m_fileHeaderDone = true;
    }
    return CVendorHeaderStream::ParseData(data, sink);
}

void CHengYiStream::ApplyVideoFields(const uint8_t* frameBytes, int length, uint32_t code, FrameRecord* frame)
{
    CVendorHeaderStream::ApplyVideoFields(frameBytes, length, code, frame);
    // Zero means that no rate was read, so the base class's value stands.
    if (m_fileFrameRate != 0) {
        frame->frameRate = m_fileFrameRate;
    }
}

void CHengYiStream::ApplyAudioFields(const uint8_t* frameBytes, int length, FrameRecord* frame)
{
    CVendorHeaderStream::ApplyAudioFields(frameBytes, length, frame);
    frame->sampleRate = m_fileSampleRate;
}

} // namespace Korzan::StreamParser

// CWavStream: WAV files, their sample data cut into audio frames.
//
//   "RIFF" size "WAVE"        the file head
//   "fmt " size wave format   the format (see WaveFormat.h)
//   "data" size samples       the sample data
// and any other chunks ("JUNK", "LIST", "fact", ...) before or after, all
// walked by their ids and sizes, little-endian, padded to even lengths.  A
// data size of 0 or 0xFFFFFFFF (a file written to a pipe) means: to the end.
//
// Frames are 4096 bytes of samples (a block for IMA ADPCM), the last one
// shorter.  Every byte of the file belongs to exactly one record: the chunks
// around the samples go out as records of kind 0 without payload.
#pragma once

#include "IStreamAnalzyer.h"
#include "LogicData.h"
#include "WaveFormat.h"

#include <cstdint>

namespace Korzan::StreamParser {

class CWavStream : public IStreamAnalzyer {
public:
    static constexpr uint32_t kFrameSize = 4096;
    // Chunks before the samples are buffered whole up to this size; larger
    // ones are passed over block by block.
    static constexpr uint32_t kMaxBufferedChunk = 1u << 20;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    // Delivers the last, short frame of samples that run to the end.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_WAV; }

private:
    enum class Phase { Head, Chunks, Samples };

    int Parse(CLogicData* data, IFrameCallBack* sink, bool atEnd);
    bool WalkChunk(CLogicData* data, int* pos, bool atEnd);
    bool ContinueSkip(CLogicData* data, int* pos, bool atEnd);
    void DeliverContainer(CLogicData* data, int end, int32_t status);
    void DeliverSamples(CLogicData* data, int start, uint32_t length);

    Phase m_phase = Phase::Head;
    WaveFormat m_format;
    bool m_hasFormat = false;
    uint32_t m_frameSize = kFrameSize;
    bool m_toEnd = false; // the samples run to the end of the stream
    uint64_t m_samplesLeft = 0; // of a data chunk of known size
    bool m_padAfterSamples = false;
    uint64_t m_samplesDone = 0;
    uint64_t m_skipRemaining = 0; // of a chunk passed over, from the walk's position
    int32_t m_skipStatus = SP_STATUS_OK; // status 2: bytes that form no chunk
    uint32_t m_frameSeq = 0;
    int m_recordFrom = 0;
    uint64_t m_walkAt = 0;
    IFrameCallBack* m_sink = nullptr;
};

} // namespace Korzan::StreamParser

#include "WaveFormat.h"

#include "common/ByteReader.h"

#include <StreamParser.h>

namespace Korzan::StreamParser {

namespace {

constexpr size_t kWaveFormatHeadSize = 16;

struct WaveFormatRow {
    uint16_t formatTag;
    int32_t encodeType;
};

// Codes 25, 11, 8 and 9 are the library's audio codes for G.723, G.721,
// G.726 and IMA ADPCM, which the public header names no constant for.
constexpr WaveFormatRow kWaveFormats[] = {
    { kWaveFormatPcm, SP_ENC_AUDIO_PCM },
    { kWaveFormatAdpcm, SP_ENC_AUDIO_ADPCM },
    { kWaveFormatALaw, SP_ENC_AUDIO_G711A },
    { kWaveFormatMuLaw, SP_ENC_AUDIO_G711U },
    { kWaveFormatImaAdpcm, 9 },
    { kWaveFormatG723, 25 },
    { kWaveFormatG721, 11 },
    { kWaveFormatG726, 8 },
    { kWaveFormatMp3, SP_ENC_AUDIO_MP3 },
    { kWaveFormatAac, SP_ENC_AUDIO_AAC },
};

} // namespace

bool ReadWaveFormat(std::span<const uint8_t> chunk, WaveFormat* format) noexcept
{
    ByteReader reader(chunk);
    if (!reader.Has(kWaveFormatHeadSize)) {
        return false;
    }
    format->formatTag = static_cast<uint16_t>(reader.LE16());
    format->channels = static_cast<uint16_t>(reader.LE16());
    format->samplesPerSecond = reader.LE32();
    format->averageBytesPerSecond = reader.LE32();
    format->blockAlign = static_cast<uint16_t>(reader.LE16());
    format->bitsPerSample = static_cast<uint16_t>(reader.LE16());
    format->extra = {};
    if (reader.Has(2)) {
        // A 16-byte format has no extra-size field; a stated size beyond the
        // chunk keeps only what the chunk holds.
        const size_t extraSize = reader.LE16();
        format->extra = reader.Rest().first(extraSize < reader.Remaining() ? extraSize : reader.Remaining());
    }
    return true;
}

int32_t AudioEncodeTypeOfWaveFormat(uint16_t formatTag) noexcept
{
    for (const WaveFormatRow& row : kWaveFormats) {
        if (row.formatTag == formatTag) {
            return row.encodeType;
        }
    }
    return SP_ENC_UNKNOWN;
}

} // namespace Korzan::StreamParser

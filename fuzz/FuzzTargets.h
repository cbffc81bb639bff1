// The bodies of the fuzz targets, shared with the regression tests that
// replay every input that ever found a fault.
#pragma once

#include "FuzzSupport.h"

#include "ESParse/FLV1ESParser.h"
#include "ESParse/H264ESParser.h"
#include "ESParse/H265ESParser.h"
#include "ESParse/MPEG2ESParser.h"
#include "ESParse/MPEG4ESParser.h"
#include "ESParse/ProbeVideoCodec.h"
#include "ESParse/RawMPEG4Stream.h"
#include "ESParse/SvacESParser.h"

#include <cstring>
#include <memory>
#include <string>

namespace Korzan::Fuzzing {

using namespace Korzan::StreamParser;

// The C interface as a host uses it: create, feed the input in pieces whose
// sizes come from the input itself, drain after every piece, flush, destroy.
inline int RunApiInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t controlBytes = data[0] % 8;
    if (size < 1 + controlBytes) {
        return 0;
    }
    std::vector<size_t> pieces = PieceSizes(data + 1, controlBytes);
    const uint8_t* stream = data + 1 + controlBytes;
    size_t streamSize = size - 1 - controlBytes;

    StreamParser_Init(nullptr);
    int32_t handle = StreamParser_Create(1048576);
    if (handle == 0) {
        return 0;
    }
    volatile uint32_t sink = 0;
    FeedInPieces(handle, stream, streamSize, pieces, nullptr, &sink);
    StreamParser_Destroy(handle);
    return 0;
}

// Every parser reached directly, not only through detection: the first
// byte picks a stream-type code among those the factory knows, the second
// the piece sizes.
inline int RunForcedTypeInput(const uint8_t* data, size_t size)
{
    const std::vector<int32_t>& codes = KnownStreamTypes();
    if (size < 2 || codes.empty()) {
        return 0;
    }
    int32_t code = codes[data[0] % codes.size()];
    std::vector<size_t> pieces = PieceSizes(data + 1, 1);

    int32_t handle = StreamParser_CreateWithType(1048576, code);
    if (handle == 0) {
        return 0;
    }
    // A fixed key, so that the decrypting paths run as well.
    static const uint8_t kKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    if ((data[1] & 1) != 0) {
        StreamParser_SetDecryptKey(handle, 1, kKey, sizeof(kKey));
    }
    volatile uint32_t sink = 0;
    FeedInPieces(handle, data + 2, size - 2, pieces, nullptr, &sink);
    StreamParser_Destroy(handle);
    return 0;
}

// Pointers differ between runs; everything else must not.
inline bool SameRecord(const CopiedRecord& a, const CopiedRecord& b)
{
    FrameRecord left = a.record;
    FrameRecord right = b.record;
    left.payload = right.payload = nullptr;
    left.frameData = right.frameData = nullptr;
    left.tag9CData = right.tag9CData = nullptr;
    left.tagB0Data = right.tagB0Data = nullptr;
    left.tagB1Data = right.tagB1Data = nullptr;
    left.codecData = right.codecData = nullptr;
    return std::memcmp(&left, &right, sizeof(FrameRecord)) == 0 && a.payload == b.payload;
}

// The same input fed whole and in pieces must give the same records
// (kinds, types, lengths, fields and payload bytes) whenever both runs
// detected the same stream type.  "" when they do, else what differs.
inline std::string RunDifferentialInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return "";
    }
    std::vector<size_t> pieces = PieceSizes(data, 1 + data[0] % 4);
    size_t skip = 1 + data[0] % 4;
    if (size <= skip) {
        return "";
    }
    const uint8_t* stream = data + skip;
    size_t streamSize = size - skip;

    volatile uint32_t sink = 0;
    std::vector<CopiedRecord> whole;
    std::vector<CopiedRecord> split;
    int32_t first = StreamParser_Create(1048576);
    int32_t second = StreamParser_Create(1048576);
    if (first == 0 || second == 0) {
        StreamParser_Destroy(first);
        StreamParser_Destroy(second);
        return "";
    }
    int32_t typeWhole = FeedInPieces(first, stream, streamSize, { streamSize }, &whole, &sink);
    int32_t typeSplit = FeedInPieces(second, stream, streamSize, pieces, &split, &sink);
    StreamParser_Destroy(first);
    StreamParser_Destroy(second);
    if (typeWhole != typeSplit || typeWhole == 0) {
        return "";
    }
    if (whole.size() != split.size()) {
        return "stream type " + std::to_string(typeWhole) + ": " + std::to_string(whole.size()) + " records whole, " +
            std::to_string(split.size()) + " in pieces";
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        if (!SameRecord(whole[i], split[i])) {
            return "stream type " + std::to_string(typeWhole) + ": record " + std::to_string(i) + " differs";
        }
    }
    return "";
}

inline void RunEsOperations(CESParser& parser, const uint8_t* data, int length)
{
    FrameRecord frame;
    std::memset(&frame, 0, sizeof(frame));
    parser.ParseVideoInfo(data, length, &frame);
    parser.GetFrameType(data, length);
    parser.HasPicture(data, length);
    parser.IsFrameBegin(data, length);
    parser.GetEncodeType();
}

// Each elementary-stream parser's header readers on raw bytes.  The first
// byte picks the parser; the rest is the data, in a buffer of exactly its
// size so that any read past its end is seen.
inline int RunEsParsersInput(const uint8_t* input, size_t size)
{
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const int length = static_cast<int>(size - 1);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length > 0 ? length : 1]);
    std::memcpy(copy.get(), input + 1, static_cast<size_t>(length));
    const uint8_t* data = copy.get();

    switch (input[0] % 7) {
    case 0: {
        CH264ESParser parser;
        RunEsOperations(parser, data, length);
        SpsInfo sps;
        SliceInfo slice;
        NalSummary summary;
        parser.ParseSPS(data, length, &sps);
        parser.ParseSlice(data, length, &slice);
        parser.ParseNalUnit(data, length, length > 4 ? data[4] & 0x1F : 0, &summary);
        parser.GetPictureStructure(data, length);
        break;
    }
    case 1: {
        CH265ESParser parser;
        RunEsOperations(parser, data, length);
        NalSummary summary;
        parser.Parse_SP(data, length, &summary);
        parser.ParseNalUnit(data, length, &summary);
        parser.ParseVPS(data, length, &summary);
        parser.ParseSPS(data, length, &summary);
        parser.ParsePPS(data, length, &summary);
        parser.ParseSlice(data, length, 1, &summary);
        break;
    }
    case 2: {
        CMPEG4ESParser parser;
        RunEsOperations(parser, data, length);
        FrameRecord frame;
        std::memset(&frame, 0, sizeof(frame));
        uint8_t found = 0;
        CMPEG4ESParser::GuessVolFrameRate(data, length, &frame, &found);
        break;
    }
    case 3: {
        CMPEG2ESParser parser;
        RunEsOperations(parser, data, length);
        RunEsOperations(parser, data, length); // with the kept sequence values
        break;
    }
    case 4: {
        CSvacESParser parser;
        RunEsOperations(parser, data, length);
        SpsInfo sps;
        SliceInfo slice;
        parser.ParseSPS(data, length, &sps);
        parser.ParseSlice(data, length, &slice);
        break;
    }
    case 5: {
        CFLV1ESParser parser;
        RunEsOperations(parser, data, length);
        break;
    }
    default:
        ProbeVideoCodec(data, length);
        break;
    }
    return 0;
}

} // namespace Korzan::Fuzzing

/*
 * Turns the parser library's numeric stream-type, codec and frame-kind codes into text for
 * display. Constant tables pair codes with names, and one shared template searches them for the
 * stream-type and codec functions, which pass in their own table and the words to put before an
 * unlisted number. Frame kinds go through a switch instead. No state is kept, so the functions can
 * be called in any order.
 */
#include "StreamNames.h"

#include <StreamParser.h>

namespace Korzan::Tools {

namespace {

// The name points at a string literal, so a row owns no memory and the tables need no set-up at
// run time.
struct CodeName {
    int code;
    const char* name;
};

constexpr CodeName kStreamTypes[] = {
    { SP_STREAM_RAW_MPEG4_ALIAS, "raw MPEG-4 video" },
    { SP_STREAM_KZPT, "KZPT" },
    { SP_STREAM_NEW_4, "older own format (variant 4)" },
    { SP_STREAM_HB, "HB" },
    { SP_STREAM_MPEG4_AUDIO, "audio inside raw MPEG-4" },
    { SP_STREAM_PS, "MPEG-2 program stream" },
    { SP_STREAM_KZAV, "KZAV" },
    { SP_STREAM_ASF, "ASF" },
    { SP_STREAM_PS_CUTTER, "program-stream video" },
    { SP_STREAM_TS, "MPEG-2 transport stream" },
    { SP_STREAM_KZAV_TAG94, "KZAV (tag 0x94)" },
    { SP_STREAM_AVI, "AVI" },
    { SP_STREAM_MP4, "MP4" },
    { SP_STREAM_WAV, "WAV" },
    { SP_STREAM_FLV, "FLV" },
    { SP_STREAM_MKV, "Matroska" },
    { SP_STREAM_RTP, "RTP" },
    { SP_STREAM_RAW_MPEG4, "raw MPEG-4 video" },
    { SP_STREAM_RAW_H264, "raw H.264" },
    { SP_STREAM_RAW_H265, "raw H.265" },
    { SP_STREAM_RAW_MPEG2, "raw MPEG-2 video" },
    { SP_STREAM_RAW_SVAC, "raw SVAC" },
    { SP_STREAM_VOB, "VOB" },
    { SP_STREAM_RM, "RealMedia" },
    { SP_STREAM_PS_KZES, "MPEG-2 program stream (KZES)" },
    { SP_STREAM_HENGYI, "HengYi" },
    { SP_STREAM_HUANGHE, "HuangHe" },
    { SP_STREAM_LANGCHI, "LangChi" },
    { SP_STREAM_TDWY, "Tdwy" },
    { SP_STREAM_DALI, "Dali" },
    { SP_STREAM_LVFF, "LVFF" },
    { SP_STREAM_QEL, "Qel" },
    { SP_STREAM_MDVRX, "MDVRX" },
    { SP_STREAM_PU8000, "PU8000" },
    { SP_STREAM_DVR, "DVR" },
    { SP_STREAM_IFV, "Ifv" },
    { SP_STREAM_ZWSJ, "Zwsj" },
    { SP_STREAM_SANLI, "Sanli" },
    { SP_STREAM_HIK_PRIVATE, "Hik private stream" },
    { SP_STREAM_HIK_PS, "Hik program stream" },
    { SP_STREAM_STAR, "Star" },
    { SP_STREAM_LIYUAN, "Liyuan" },
    { SP_STREAM_KAER, "Kaer" },
    { SP_STREAM_SSAV, "SSAV" },
    { SP_STREAM_ZLAV, "ZLAV" },
    { SP_STREAM_NEW_192, "older own format (variant 192)" },
    { SP_STREAM_NEW_193, "older own format (variant 193)" },
    { SP_STREAM_KZ_OLD, "older own format" },
};

// Two different codes read "H.264" here, so the text cannot be turned back into the code it came
// from.
constexpr CodeName kVideoCodecs[] = {
    { SP_ENC_MPEG4, "MPEG-4 Part 2" },
    { SP_ENC_H264_CONTAINER, "H.264" },
    { SP_ENC_MJPEG, "Motion JPEG" },
    { SP_ENC_H264, "H.264" },
    { SP_ENC_JPEG2000, "JPEG 2000" },
    { SP_ENC_MPEG2, "MPEG-2" },
    { SP_ENC_SVAC, "SVAC" },
    { SP_ENC_H265, "H.265" },
    { SP_ENC_MP42, "MS MPEG-4 v2" },
    { SP_ENC_MP43, "MS MPEG-4 v3" },
    { SP_ENC_WMV1, "WMV1" },
    { SP_ENC_WMV2, "WMV2" },
    { SP_ENC_FLV1, "FLV1" },
};

constexpr CodeName kAudioCodecs[] = {
    { SP_ENC_AUDIO_ADPCM, "ADPCM" },
    { SP_ENC_AUDIO_G711A, "G.711 A-law" },
    { SP_ENC_AUDIO_PCM, "PCM" },
    { SP_ENC_AUDIO_G711U, "G.711 mu-law" },
    { SP_ENC_AUDIO_AAC, "AAC" },
    { SP_ENC_AUDIO_MPEG, "MPEG audio" },
    { SP_ENC_AUDIO_MP3, "MP3" },
};

// The array is taken by reference so that its length N is deduced, and a new row needs no count to
// be updated. The table is searched before the test for 0, so a row for code 0 would win over the
// empty result.
template <size_t N> std::string Lookup(const CodeName (&table)[N], int code, const char* fallback)
{
    for (const CodeName& entry : table) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    if (code == 0) {
        return "";
    }
    // An unlisted code stays visible by its number: with the fallback "stream type", code 300
    // gives "stream type 300".
    return std::string(fallback) + " " + std::to_string(code);
}

} // namespace

std::string StreamTypeName(int streamType)
{
    return Lookup(kStreamTypes, streamType, "stream type");
}

std::string VideoCodecName(int encodeType)
{
    return Lookup(kVideoCodecs, encodeType, "video codec");
}

std::string AudioCodecName(int encodeType)
{
    return Lookup(kAudioCodecs, encodeType, "audio codec");
}

std::string FrameKindName(int frameKind)
{
    switch (frameKind) {
    case SP_FRAME_VIDEO:
        return "video";
    case SP_FRAME_AUDIO:
        return "audio";
    case SP_FRAME_DATA:
        return "data";
    // Unlike the table lookups, an unlisted kind loses its number here.
    default:
        return "unknown";
    }
}

} // namespace Korzan::Tools

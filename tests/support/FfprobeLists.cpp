/*
 * Reads the stream and packet lists that ffprobe made for a sample and holds the parser's records
 * against them. ReadProbeLists turns the comma-separated lines into ProbeLists, from which Stream
 * and PacketsOf pick the part a test needs. ExpectVideoMatchesProbe pairs the nth video record
 * with the nth video packet, so both lists must be in the same order.
 */
#include "support/FfprobeLists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace Korzan::Testing {

namespace {

std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    // getline yields no field after a final comma, so the empty one is added here: "a,b," gives
    // three fields. This matters because the callers tell layouts apart by the field count.
    if (!line.empty() && line.back() == ',') {
        fields.emplace_back();
    }
    return fields;
}

// Parses the leading digits and ignores what follows, so "30000/1001" gives 30000; the frame rate
// below relies on this. Text without a number, or out of range, gives 0.
int ToInt(const std::string& text)
{
    try {
        return std::stoi(text);
    } catch (...) {
        return 0;
    }
}

bool IsNumber(const std::string& text)
{
    return !text.empty() && text != "N/A";
}

} // namespace

// Returns the first match. The pointer leads into streams and holds only while that vector lives
// unchanged.
const ProbeStream* ProbeLists::Stream(const std::string& codecType) const
{
    for (const ProbeStream& stream : streams) {
        if (stream.codecType == codecType) {
            return &stream;
        }
    }
    return nullptr;
}

// A null stream gives an empty list, and packets of size 0 are left out.
std::vector<ProbePacket> ProbeLists::PacketsOf(const ProbeStream* stream) const
{
    std::vector<ProbePacket> out;
    for (const ProbePacket& packet : packets) {
        if (stream != nullptr && packet.streamIndex == stream->index && packet.size > 0) {
            out.push_back(packet);
        }
    }
    return out;
}

ProbeLists ReadProbeLists(const std::string& base)
{
    ProbeLists lists;
    std::ifstream streams(TestDataPath(base + ".streams"));
    std::string line;
    while (std::getline(streams, line)) {
        // index,codec_name,codec_type,(width,height,r_frame_rate | sample_rate,channels...)
        std::vector<std::string> f = SplitCsv(line);
        if (f.size() < 3) {
            continue;
        }
        ProbeStream stream;
        stream.index = ToInt(f[0]);
        stream.codecName = f[1];
        stream.codecType = f[2];
        if (stream.codecType == "video" && f.size() >= 6) {
            stream.width = ToInt(f[3]);
            stream.height = ToInt(f[4]);
            const size_t slash = f[5].find('/');
            const int denominator = slash == std::string::npos ? 1 : ToInt(f[5].substr(slash + 1));
            // Integer division drops the fraction: "30000/1001" gives 29. A denominator of 0 gives
            // rate 0.
            stream.frameRate = denominator > 0 ? ToInt(f[5]) / denominator : 0;
        } else if (f.size() >= 5) {
            stream.sampleRate = ToInt(f[3]);
            stream.channels = ToInt(f[4]);
        }
        lists.streams.push_back(stream);
    }
    std::ifstream packets(TestDataPath(base + ".packets"));
    while (std::getline(packets, line)) {
        std::vector<std::string> f = SplitCsv(line);
        ProbePacket packet;
        // The number of fields selects the layout: eight or more carry a flags field, five to
        // seven are the short form, and shorter lines are skipped.
        if (f.size() >= 8) {
            packet.streamIndex = ToInt(f[0]);
            // The fifth field is preferred; the third stands in when it is empty or N/A.
            const std::string& time = IsNumber(f[4]) ? f[4] : f[2];
            // The small addend keeps a product just under a whole millisecond from being floored
            // to the one before. 0.041667 s gives 41.
            packet.timeMs = IsNumber(time) ? static_cast<int64_t>(std::floor(std::stod(time) * 1000.0 + 1e-6)) : 0;
            packet.size = static_cast<uint32_t>(ToInt(f[5]));
            // The position must be a number: stoull throws on other text, where ToInt would give
            // 0.
            packet.pos = static_cast<uint64_t>(std::stoull(f[6]));
            packet.key = f[7].find('K') != std::string::npos;
        } else if (f.size() >= 5) {
            // stream,pts,pts_time,size,pos (the WAV lists)
            packet.streamIndex = ToInt(f[0]);
            packet.timeMs = IsNumber(f[2]) ? static_cast<int64_t>(std::floor(std::stod(f[2]) * 1000.0 + 1e-6)) : 0;
            packet.size = static_cast<uint32_t>(ToInt(f[3]));
            packet.pos = static_cast<uint64_t>(std::stoull(f[4]));
            packet.key = true;
        } else {
            continue;
        }
        lists.packets.push_back(packet);
    }
    return lists;
}

// The result points into frames, which must outlive it unchanged.
std::vector<const CapturedFrame*> RecordsOfKind(const std::vector<CapturedFrame>& frames, int32_t kind)
{
    std::vector<const CapturedFrame*> out;
    for (const CapturedFrame& frame : frames) {
        if (frame.record.frameKind == kind) {
            out.push_back(&frame);
        }
    }
    return out;
}

// The ASSERT lines return early, so the stream is not dereferenced when null and the loop indexes
// both lists within bounds.
void ExpectVideoMatchesProbe(const std::vector<CapturedFrame>& frames, const ProbeLists& probe, int32_t encodeType,
    bool checkRate, const PictureCheck& more)
{
    const ProbeStream* videoStream = probe.Stream("video");
    ASSERT_NE(videoStream, nullptr);
    const std::vector<ProbePacket> pictures = probe.PacketsOf(videoStream);
    const std::vector<const CapturedFrame*> video = RecordsOfKind(frames, SP_FRAME_VIDEO);
    ASSERT_EQ(video.size(), pictures.size());
    for (size_t i = 0; i < video.size(); ++i) {
        const FrameRecord& r = video[i]->record;
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, pictures[i].key);
        EXPECT_EQ(static_cast<int64_t>(r.timeStamp), pictures[i].timeMs);
        EXPECT_EQ(r.encodeType, encodeType);
        EXPECT_EQ(r.width, videoStream->width);
        EXPECT_EQ(r.height, videoStream->height);
        if (checkRate) {
            EXPECT_EQ(r.frameRate, videoStream->frameRate);
        }
        // Video records must be numbered from 1 without gaps.
        EXPECT_EQ(r.frameSeq, i + 1);
        if (more) {
            more(*video[i], pictures[i]);
        }
    }
}

} // namespace Korzan::Testing

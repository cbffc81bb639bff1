// The transport-stream parser against what ffprobe reads from the same
// files (tests/data/ts, made by make_ts_fixtures.sh), and on hand-made
// packets for the damaged cases.
#include "StreamAnalzyer/MPEG-2/AudioHeaders.h"
#include "StreamAnalzyer/MPEG-2/PesHeader.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using Korzan::Testing::CapturedFrame;
using Korzan::Testing::DescribeRecord;
using Korzan::Testing::FeedOptions;
using Korzan::Testing::FeedThroughApi;
using Korzan::Testing::ReadTestFile;
using Korzan::Testing::TestDataPath;

namespace {

struct ProbeStream {
    int index = 0;
    int program = 0;
    int pid = 0;
    std::string type;
    std::string codec;
    int sampleRate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
};

struct ProbePacket {
    int stream = 0;
    std::string type;
    bool hasPts = false;
    int64_t pts = 0;
    bool key = false;
    uint32_t size = 0;
};

std::vector<ProbeStream> ReadStreams(const std::string& name)
{
    std::ifstream in(TestDataPath("ts/" + name + ".streams"));
    std::vector<ProbeStream> streams;
    ProbeStream s;
    while (
        in >> s.index >> s.program >> s.pid >> s.type >> s.codec >> s.sampleRate >> s.channels >> s.width >> s.height) {
        streams.push_back(s);
    }
    return streams;
}

std::vector<ProbePacket> ReadPackets(const std::string& name)
{
    std::ifstream in(TestDataPath("ts/" + name + ".packets"));
    std::vector<ProbePacket> packets;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ProbePacket p;
        std::string pts;
        std::string flag;
        fields >> p.stream >> p.type >> pts >> flag >> p.size;
        p.hasPts = pts != "none";
        p.pts = p.hasPts ? std::stoll(pts) : 0;
        p.key = flag == "K";
        packets.push_back(p);
    }
    return packets;
}

std::vector<CapturedFrame> Parse(const std::vector<uint8_t>& data, size_t blockSize = 8192)
{
    FeedOptions options;
    options.blockSize = blockSize;
    return FeedThroughApi(data, options);
}

// The records of one elementary stream: its program, kind and index among
// the streams of that kind in the program.
std::vector<const CapturedFrame*> StreamRecords(
    const std::vector<CapturedFrame>& frames, int program, int kind, int index)
{
    std::vector<const CapturedFrame*> out;
    for (const CapturedFrame& frame : frames) {
        const FrameRecord& r = frame.record;
        if (r.programNumber == program && r.frameKind == kind && r.tag96Bytes[1] == index) {
            out.push_back(&frame);
        }
    }
    return out;
}

struct Fixture {
    const char* name;
    int videoEncode;
    int audioEncode; // 0: no audio
    int audioRate; // for the audio ffprobe cannot read
    int audioChannels;
};

const Fixture kFixtures[] = {
    { "h264_aac", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "h264_aac_pes0", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "h265_aac", SP_ENC_H265, SP_ENC_AUDIO_AAC, 0, 0 },
    { "mpeg2_mp2", SP_ENC_MPEG2, SP_ENC_AUDIO_MPEG, 0, 0 },
    { "mpeg4_aac", SP_ENC_MPEG4, SP_ENC_AUDIO_AAC, 0, 0 },
    { "g711a", SP_ENC_H264, SP_ENC_AUDIO_G711A, 8000, 1 },
    { "g711u", SP_ENC_H264, SP_ENC_AUDIO_G711U, 8000, 1 },
    { "two_programs", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "muxrate", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "pts_2pow32", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "pts_wrap", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
    { "gst_h264_aac", SP_ENC_H264, SP_ENC_AUDIO_AAC, 0, 0 },
};

// ffprobe gives PTS values moved by its own wrap correction: when the
// first is negative the stream began above 2^33.
int64_t PtsOffset(const std::vector<ProbePacket>& packets)
{
    for (const ProbePacket& p : packets) {
        if (p.hasPts) {
            return p.pts < 0 ? (int64_t { 1 } << 33) : 0;
        }
    }
    return 0;
}

uint32_t ExpectedTimeStamp(int64_t pts, int64_t offset)
{
    return static_cast<uint32_t>((pts + offset) / 90);
}

} // namespace

// Per stream, the records agree with ffprobe's packets: one video record
// per picture (the last included) with its size, key flag and PTS, and the
// audio bytes of every stream with its codec, rate and channels.
TEST(TSStream, RecordsMatchFfprobePerStream)
{
    for (const Fixture& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::vector<uint8_t> data = ReadTestFile(std::string("ts/") + fixture.name + ".ts");
        ASSERT_FALSE(data.empty());
        const std::vector<ProbeStream> streams = ReadStreams(fixture.name);
        const std::vector<ProbePacket> packets = ReadPackets(fixture.name);
        ASSERT_FALSE(streams.empty());
        const int64_t offset = PtsOffset(packets);
        const std::vector<CapturedFrame> frames = Parse(data);

        std::set<int> programs;
        std::map<std::pair<int, std::string>, int> kindIndex;
        size_t recordsSeen = 0;
        for (const ProbeStream& stream : streams) {
            programs.insert(stream.program);
            const bool video = stream.type == "video";
            const int kind = video ? SP_FRAME_VIDEO : SP_FRAME_AUDIO;
            const int index = kindIndex[{ stream.program, video ? "video" : "audio" }]++;
            SCOPED_TRACE("stream " + std::to_string(stream.index));
            std::vector<const CapturedFrame*> records = StreamRecords(frames, stream.program, kind, index);
            recordsSeen += records.size();
            std::vector<ProbePacket> expected;
            for (const ProbePacket& p : packets) {
                if (p.stream == stream.index) {
                    expected.push_back(p);
                }
            }
            if (video) {
                ASSERT_EQ(records.size(), expected.size());
                // ffmpeg's H.265 parser cuts its packets anew and gives the
                // zero byte before a 4-byte start code to the picture before
                // it: sizes may differ by one, the sum may not.
                const uint32_t slack = stream.codec == "hevc" ? 1 : 0;
                uint64_t recordBytes = 0;
                uint64_t probeBytes = 0;
                for (size_t n = 0; n < records.size(); ++n) {
                    const FrameRecord& r = records[n]->record;
                    SCOPED_TRACE("picture " + std::to_string(n));
                    EXPECT_EQ(r.status, SP_STATUS_OK);
                    EXPECT_EQ(r.streamType, SP_STREAM_TS);
                    EXPECT_EQ(r.encodeType, fixture.videoEncode);
                    EXPECT_LE(r.frameLength, expected[n].size + slack);
                    EXPECT_GE(r.frameLength + slack, expected[n].size);
                    EXPECT_EQ(r.payloadLength, r.frameLength);
                    EXPECT_EQ(records[n]->payload.size(), r.frameLength);
                    recordBytes += r.frameLength;
                    probeBytes += expected[n].size;
                    EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, expected[n].key);
                    EXPECT_EQ(r.width, stream.width);
                    EXPECT_EQ(r.height, stream.height);
                    EXPECT_EQ(r.frameRate, 25);
                    EXPECT_EQ(r.deinterlace, 2);
                    EXPECT_EQ(r.frameSeq, n + 1);
                    EXPECT_EQ(r.timeStamp, ExpectedTimeStamp(expected[n].pts, offset));
                    EXPECT_EQ(r.programCount, streams.back().program == 2 ? 2 : 1);
                    EXPECT_EQ(r.programNumber, stream.program);
                }
                EXPECT_EQ(recordBytes, probeBytes);
            } else {
                ASSERT_NE(fixture.audioEncode, 0);
                ASSERT_FALSE(records.empty());
                uint64_t recordBytes = 0;
                uint64_t probeBytes = 0;
                for (const CapturedFrame* record : records) {
                    const FrameRecord& r = record->record;
                    EXPECT_EQ(r.status, SP_STATUS_OK);
                    EXPECT_EQ(r.encodeType, fixture.audioEncode);
                    EXPECT_EQ(r.sampleRate, fixture.audioRate != 0 ? fixture.audioRate : stream.sampleRate);
                    EXPECT_EQ(r.channels, fixture.audioChannels != 0 ? fixture.audioChannels : stream.channels);
                    EXPECT_EQ(r.bitsPerSample, 16);
                    recordBytes += r.payloadLength;
                }
                for (const ProbePacket& p : expected) {
                    probeBytes += p.size;
                }
                EXPECT_EQ(recordBytes, probeBytes) << "every audio byte, the last frame included";
                // The first record's time is the first packet's PTS.
                EXPECT_EQ(records.front()->record.timeStamp, ExpectedTimeStamp(expected.front().pts, offset));
            }
        }
        EXPECT_EQ(recordsSeen, frames.size()) << "no record outside the streams";
    }
}

// The 33-bit PTS runs on across 2^32 and across its own wrap: the time
// stamps of each stream stay within the file's two seconds.
TEST(TSStream, TimeStampsContinueAcrossPtsWraps)
{
    for (const char* name : { "pts_2pow32", "pts_wrap" }) {
        SCOPED_TRACE(name);
        const std::vector<CapturedFrame> frames = Parse(ReadTestFile(std::string("ts/") + name + ".ts"));
        for (int kind : { SP_FRAME_VIDEO, SP_FRAME_AUDIO }) {
            std::vector<const CapturedFrame*> records = StreamRecords(frames, 1, kind, 0);
            ASSERT_GT(records.size(), 5u);
            const uint32_t first = records.front()->record.timeStamp;
            for (size_t n = 0; n < records.size(); ++n) {
                const uint32_t ts = records[n]->record.timeStamp;
                // B pictures may come up to a few frames before the first.
                EXPECT_LT(static_cast<uint32_t>(ts - first + 200), 2400u) << ts << " after " << first;
                if (kind == SP_FRAME_AUDIO && n > 0) {
                    const uint32_t step = ts - records[n - 1]->record.timeStamp;
                    EXPECT_GT(step, 0u) << "audio runs forward at " << n;
                    EXPECT_LT(step, 1000u) << n;
                }
            }
        }
    }
}

// Whatever the block size, the same records.
TEST(TSStream, SameRecordsForEveryBlockSize)
{
    for (const char* name : { "h264_aac", "two_programs", "muxrate" }) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = ReadTestFile(std::string("ts/") + name + ".ts");
        std::vector<std::string> reference;
        for (const CapturedFrame& frame : Parse(data, 1 << 20)) {
            reference.push_back(DescribeRecord(frame));
        }
        ASSERT_FALSE(reference.empty());
        for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 189 }, size_t { 8192 } }) {
            if (blockSize == 1 && data.size() > 100000) {
                continue; // the slow case once is enough
            }
            SCOPED_TRACE(blockSize);
            std::vector<std::string> records;
            for (const CapturedFrame& frame : Parse(data, blockSize)) {
                records.push_back(DescribeRecord(frame));
            }
            EXPECT_EQ(records, reference);
        }
    }
}

// A PMT that turns the video PID from H.264 to H.265: the last H.264
// picture is delivered, then the H.265 pictures with their own parser.
TEST(TSStream, PmtChangeSwitchesTheCodec)
{
    const std::vector<CapturedFrame> frames = Parse(ReadTestFile("ts/pmt_change.ts"));
    ASSERT_EQ(frames.size(), 50u);
    for (size_t n = 0; n < frames.size(); ++n) {
        const FrameRecord& r = frames[n].record;
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.encodeType, n < 25 ? SP_ENC_H264 : SP_ENC_H265) << n;
        EXPECT_EQ(r.width, 176);
        if (n == 0 || n == 25) {
            EXPECT_EQ(r.frameSubType, SP_SUBTYPE_I) << n;
        }
    }
}

namespace {

// Hand-made packets.
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;

uint32_t Crc32Mpeg(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint32_t { data[i] } << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

struct PacketWriter {
    std::vector<uint8_t> out;
    std::map<uint16_t, uint8_t> counters;

    // One packet: header, an adaptation field of `stuffing` bytes when
    // non-zero, then the payload (padded with 0xFF).
    void Packet(uint16_t pid, bool unitStart, const std::vector<uint8_t>& payload, int adaptation = -1)
    {
        std::vector<uint8_t> packet(188, 0xFF);
        packet[0] = 0x47;
        packet[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
        packet[2] = static_cast<uint8_t>(pid);
        int room = 184;
        if (adaptation < 0 && payload.size() < 184) {
            adaptation = static_cast<int>(183 - payload.size());
        }
        uint8_t& counter = counters[pid];
        packet[3] = static_cast<uint8_t>((adaptation >= 0 ? 0x30 : 0x10) | counter);
        counter = (counter + 1) & 0x0F;
        size_t pos = 4;
        if (adaptation >= 0) {
            packet[4] = static_cast<uint8_t>(adaptation);
            if (adaptation > 0) {
                packet[5] = 0;
            }
            pos += 1 + static_cast<size_t>(adaptation);
            room -= 1 + adaptation;
        }
        std::copy_n(payload.begin(), std::min<size_t>(payload.size(), static_cast<size_t>(std::max(room, 0))),
            packet.begin() + static_cast<long>(pos));
        out.insert(out.end(), packet.begin(), packet.end());
    }

    static std::vector<uint8_t> Section(uint8_t tableId, uint16_t extension, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> section = { 0x00, tableId, 0, 0, static_cast<uint8_t>(extension >> 8),
            static_cast<uint8_t>(extension), 0xC1, 0, 0 };
        section.insert(section.end(), body.begin(), body.end());
        const size_t length = section.size() - 4 + 4; // after section_length, with the CRC
        section[2] = static_cast<uint8_t>(0xB0 | (length >> 8));
        section[3] = static_cast<uint8_t>(length);
        uint32_t crc = Crc32Mpeg(section.data() + 1, section.size() - 1);
        for (int shift = 24; shift >= 0; shift -= 8) {
            section.push_back(static_cast<uint8_t>(crc >> shift));
        }
        return section;
    }

    void Pat(const std::vector<std::pair<uint16_t, uint16_t>>& programs)
    {
        std::vector<uint8_t> body;
        for (auto [number, pid] : programs) {
            body.insert(body.end(),
                { static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number),
                    static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid) });
        }
        Packet(0, true, Section(0x00, 1, body));
    }

    // A section too long for one packet: its bytes run on in the next
    // packets of the PID.
    void LongSection(uint16_t pid, const std::vector<uint8_t>& section)
    {
        for (size_t pos = 0; pos < section.size(); pos += 184) {
            std::vector<uint8_t> part(section.begin() + static_cast<long>(pos),
                section.begin() + static_cast<long>(std::min(pos + 184, section.size())));
            Packet(pid, pos == 0, part);
        }
    }

    void Pmt(uint16_t pmtPid, uint16_t program, const std::vector<std::pair<uint8_t, uint16_t>>& streams)
    {
        std::vector<uint8_t> body = { 0xE1, 0x00, 0xF0, 0x00 }; // PCR PID 0x100, no descriptors
        for (auto [type, pid] : streams) {
            body.insert(
                body.end(), { type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid), 0xF0, 0x00 });
        }
        Packet(pmtPid, true, Section(0x02, program, body));
    }

    // A PES packet with a PTS, its data cut into as many packets as needed.
    void Pes(uint16_t pid, uint8_t streamId, uint64_t pts, const std::vector<uint8_t>& data, bool bounded = true)
    {
        std::vector<uint8_t> pes = { 0, 0, 1, streamId, 0, 0, 0x80, 0x80, 5 };
        const uint8_t ptsBytes[5] = { static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
            static_cast<uint8_t>(pts >> 22), static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xFE)),
            static_cast<uint8_t>(pts >> 7), static_cast<uint8_t>(0x01 | ((pts << 1) & 0xFE)) };
        pes.insert(pes.end(), ptsBytes, ptsBytes + 5);
        pes.insert(pes.end(), data.begin(), data.end());
        if (bounded) {
            const size_t length = pes.size() - 6;
            pes[4] = static_cast<uint8_t>(length >> 8);
            pes[5] = static_cast<uint8_t>(length);
        }
        for (size_t pos = 0; pos < pes.size(); pos += 184) {
            std::vector<uint8_t> part(
                pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(std::min(pos + 184, pes.size())));
            Packet(pid, pos == 0, part);
        }
    }
};

// An ADTS frame of `length` bytes (header included) at 44.1 kHz stereo.
std::vector<uint8_t> AdtsFrame(uint32_t length)
{
    std::vector<uint8_t> frame(length, 0x11);
    Korzan::StreamParser::WriteAdtsHeader(frame.data(), 44100, 2, length - 7);
    return frame;
}

// A stream of one program: AAC frames on kAudioPid, PTS 3600 apart.
PacketWriter AudioProgram(int frames)
{
    PacketWriter w;
    w.Pat({ { 1, kPmtPid } });
    w.Pmt(kPmtPid, 1, { { 0x0F, kAudioPid } });
    for (int n = 0; n < frames; ++n) {
        w.Pes(kAudioPid, 0xC0, 90000 + 1920u * static_cast<uint64_t>(n), AdtsFrame(300 + 10 * n));
    }
    return w;
}

std::vector<const CapturedFrame*> OfKind(const std::vector<CapturedFrame>& frames, int kind)
{
    std::vector<const CapturedFrame*> out;
    for (const CapturedFrame& frame : frames) {
        if (frame.record.frameKind == kind) {
            out.push_back(&frame);
        }
    }
    return out;
}

FeedOptions ForcedTs(size_t blockSize = 8192)
{
    FeedOptions options;
    options.forcedType = SP_STREAM_TS;
    options.blockSize = blockSize;
    return options;
}

} // namespace

// Every channel's last frame is delivered at the end, also when the file
// ends on table or null packets, and a truncated last packet adds nothing.
TEST(TSStream, FlushDeliversEveryStreamsLastFrameAndNoTruncatedPacket)
{
    const std::vector<uint8_t> video = ReadTestFile("ts/h264_aac.ts");
    const std::vector<CapturedFrame> reference = Parse(video);
    std::vector<uint8_t> tail = video;
    PacketWriter tables;
    tables.Pat({ { 1, kPmtPid } });
    tables.Packet(0x1FFF, false, std::vector<uint8_t>(184, 0xFF));
    tail.insert(tail.end(), tables.out.begin(), tables.out.end());
    // Then the start of a packet on the audio PID, cut after 100 bytes.
    PacketWriter cut;
    cut.counters[kAudioPid] = 0;
    cut.Packet(kAudioPid, false, std::vector<uint8_t>(184, 0x5A));
    tail.insert(tail.end(), cut.out.begin(), cut.out.begin() + 100);

    const std::vector<CapturedFrame> frames = FeedThroughApi(tail, ForcedTs());
    ASSERT_EQ(frames.size(), reference.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        EXPECT_EQ(DescribeRecord(frames[n]), DescribeRecord(reference[n])) << n;
    }
    EXPECT_EQ(OfKind(frames, SP_FRAME_VIDEO).back()->record.frameSeq, 50u);
}

// No record without bytes: a stream whose last PES packet is only a header
// gives no empty record, and every record of status 0 has its payload.
TEST(TSStream, NoEmptyRecords)
{
    PacketWriter w = AudioProgram(3);
    w.Pes(kAudioPid, 0xC0, 200000, {});
    const std::vector<CapturedFrame> frames = FeedThroughApi(w.out, ForcedTs());
    ASSERT_EQ(frames.size(), 3u);
    for (const CapturedFrame& frame : frames) {
        EXPECT_EQ(frame.record.status, SP_STATUS_OK);
        EXPECT_NE(frame.record.payload, nullptr);
        EXPECT_GT(frame.record.payloadLength, 0u);
        EXPECT_EQ(frame.record.sampleRate, 44100);
        EXPECT_EQ(frame.record.channels, 2);
    }
    EXPECT_EQ(frames[2].record.timeStamp, (90000u + 2 * 1920u) / 90u);

    // A stream cut inside its last PES packet: that frame has status 2.
    PacketWriter cut = AudioProgram(3);
    cut.out.resize(cut.out.size() - 188);
    const std::vector<CapturedFrame> shortened = FeedThroughApi(cut.out, ForcedTs());
    ASSERT_EQ(shortened.size(), 3u);
    EXPECT_EQ(shortened[1].record.status, SP_STATUS_OK);
    EXPECT_EQ(shortened[2].record.status, SP_STATUS_UNREADABLE);
}

// A PID labelled H.264 that never carries a picture cannot grow its buffer
// without end: past the cap the frame is given up with one status-2 record.
TEST(TSStream, ChannelBufferIsCapped)
{
    PacketWriter w;
    w.Pat({ { 1, kPmtPid } });
    w.Pmt(kPmtPid, 1, { { 0x1B, kVideoPid } });
    std::vector<uint8_t> noPicture(184 * 400, 0x00); // zeros: no NAL unit
    const int pesPackets = 17 * 1024 * 1024 / static_cast<int>(noPicture.size()) + 2;
    for (int n = 0; n < pesPackets; ++n) {
        w.Pes(kVideoPid, 0xE0, 3600u * static_cast<uint64_t>(n), noPicture, false);
    }
    const std::vector<CapturedFrame> frames = FeedThroughApi(w.out, ForcedTs(1 << 20));
    ASSERT_GE(frames.size(), 1u);
    for (const CapturedFrame& frame : frames) {
        EXPECT_EQ(frame.record.status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(frame.record.payloadLength, 0u);
    }
}

// A flood of PMTs that list thousands of streams makes at most a bounded
// number of channels, and none of them reserves memory before data comes.
TEST(TSStream, ChannelCountIsBounded)
{
    PacketWriter w;
    std::vector<std::pair<uint16_t, uint16_t>> programs;
    for (uint16_t p = 1; p <= 40; ++p) {
        programs.push_back({ p, static_cast<uint16_t>(0x1000 + p) });
    }
    w.Pat(programs);
    uint16_t pid = 0x200;
    for (auto [number, pmtPid] : programs) {
        std::vector<std::pair<uint8_t, uint16_t>> streams;
        for (int s = 0; s < 30; ++s) {
            streams.push_back({ 0x1B, pid++ });
        }
        w.Pmt(pmtPid, number, streams);
    }
    StreamParser_Init(nullptr);
    int32_t handle = StreamParser_CreateWithType(1 << 20, SP_STREAM_TS);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(StreamParser_InputData(handle, w.out.data(), static_cast<uint32_t>(w.out.size())), SP_OK);
    int64_t count = -1;
    EXPECT_EQ(StreamParser_GetParam(handle, "ts_stream_count", &count), SP_OK);
    EXPECT_EQ(count, 128);
    StreamParser_Destroy(handle);
}

// A PMT whose section spans three packets lists all its streams.
TEST(TSStream, PmtSpanningPackets)
{
    PacketWriter w;
    w.Pat({ { 1, kPmtPid } });
    std::vector<uint8_t> body = { 0xE1, 0x00, 0xF0, 0x00 };
    for (uint16_t n = 0; n < 90; ++n) {
        const uint16_t pid = static_cast<uint16_t>(0x300 + n);
        body.insert(
            body.end(), { 0x0F, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid), 0xF0, 0x00 });
    }
    const std::vector<uint8_t> section = PacketWriter::Section(0x02, 1, body);
    ASSERT_GT(section.size(), 2 * 184u);
    w.LongSection(kPmtPid, section);
    w.Pes(0x300 + 89, 0xC0, 90000, AdtsFrame(200));
    w.Pes(0x300 + 89, 0xC0, 91920, AdtsFrame(200));
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
        const std::vector<CapturedFrame> frames = FeedThroughApi(w.out, ForcedTs(blockSize));
        ASSERT_EQ(frames.size(), 2u);
        for (const CapturedFrame& frame : frames) {
            EXPECT_EQ(frame.record.status, SP_STATUS_OK);
            EXPECT_EQ(frame.record.tag96Bytes[0], 90) << "audio streams in the program";
            EXPECT_EQ(frame.record.tag96Bytes[1], 89) << "the last of them";
        }
    }
}

// Damage: garbage between packets, a duplicated packet, a lost packet,
// adaptation and pointer fields whose lengths lie.  Records keep their
// bytes where nothing was lost, a frame that lost a packet has status 2,
// and nothing is read outside a packet (the sanitizer runs show it).
TEST(TSStream, DamagedPacketsGiveStatusesNotCrashes)
{
    PacketWriter clean = AudioProgram(8);
    const std::vector<CapturedFrame> reference = FeedThroughApi(clean.out, ForcedTs());
    ASSERT_EQ(reference.size(), 8u);

    // Garbage (with stray sync bytes) between packets, and a duplicate.
    std::vector<uint8_t> damaged;
    const size_t packets = clean.out.size() / 188;
    for (size_t n = 0; n < packets; ++n) {
        damaged.insert(damaged.end(), clean.out.begin() + static_cast<long>(n * 188),
            clean.out.begin() + static_cast<long>((n + 1) * 188));
        if (n == 5) {
            damaged.insert(damaged.end(), clean.out.begin() + static_cast<long>(n * 188),
                clean.out.begin() + static_cast<long>((n + 1) * 188));
        }
        if (n == 3 || n == 9) {
            damaged.insert(damaged.end(), { 0x47, 0x13, 0x00, 0x47, 0xAA, 0x47 });
        }
    }
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
        SCOPED_TRACE(blockSize);
        const std::vector<CapturedFrame> frames = FeedThroughApi(damaged, ForcedTs(blockSize));
        ASSERT_EQ(frames.size(), reference.size());
        for (size_t n = 0; n < frames.size(); ++n) {
            EXPECT_EQ(frames[n].payload, reference[n].payload) << n;
        }
    }

    // A packet that repeats the counter with other bytes (two recordings
    // joined) is no duplicate: its frame is kept.
    PacketWriter joined;
    joined.Pat({ { 1, kPmtPid } });
    joined.Pmt(kPmtPid, 1, { { 0x0F, kAudioPid } });
    joined.Pes(kAudioPid, 0xC0, 90000, AdtsFrame(100));
    joined.counters[kAudioPid] = (joined.counters[kAudioPid] + 15) & 0x0F;
    joined.Pes(kAudioPid, 0xC0, 91920, AdtsFrame(120));
    const std::vector<CapturedFrame> both = FeedThroughApi(joined.out, ForcedTs());
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].record.status, SP_STATUS_OK);
    EXPECT_EQ(both[1].payload.size(), 120u);

    // A lost continuation packet: that frame has status 2, the others 0.
    PacketWriter lossy;
    lossy.Pat({ { 1, kPmtPid } });
    lossy.Pmt(kPmtPid, 1, { { 0x0F, kAudioPid } });
    lossy.Pes(kAudioPid, 0xC0, 90000, AdtsFrame(500));
    const size_t before = lossy.out.size();
    lossy.Pes(kAudioPid, 0xC0, 91920, AdtsFrame(500));
    lossy.out.erase(
        lossy.out.begin() + static_cast<long>(before + 188), lossy.out.begin() + static_cast<long>(before + 376));
    lossy.Pes(kAudioPid, 0xC0, 93840, AdtsFrame(500));
    const std::vector<CapturedFrame> lost = FeedThroughApi(lossy.out, ForcedTs());
    ASSERT_EQ(lost.size(), 3u);
    EXPECT_EQ(lost[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(lost[1].record.status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(lost[2].record.status, SP_STATUS_OK);

    // Lying lengths: adaptation_field_length 255, pointer fields past the
    // packet, section lengths of 4095, a PES header length past the data,
    // a PTS flag with a 12-byte header.
    PacketWriter lies;
    lies.Pat({ { 1, kPmtPid } });
    lies.Pmt(kPmtPid, 1, { { 0x0F, kAudioPid }, { 0x1B, kVideoPid } });
    std::vector<uint8_t> bad = lies.out;
    auto append = [&bad](std::vector<uint8_t> packet) {
        packet.resize(188, 0xFF);
        bad.insert(bad.end(), packet.begin(), packet.end());
    };
    append({ 0x47, 0x40, 0x00, 0x30, 0xFF }); // PAT with adaptation length 255
    append({ 0x47, 0x40, 0x00, 0x10, 0xB7 }); // pointer field to the last byte
    append({ 0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xBF, 0xFF }); // PAT section_length 4095
    append({ 0x47, 0x50, 0x00, 0x10, 0x00, 0x02, 0xBF, 0xFF, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xFF, 0xFF }); // PMT
    append({ 0x47, 0x41, 0x01, 0x10, 0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 0xFF }); // HDL 255
    append({ 0x47, 0x41, 0x01, 0x20 }); // adaptation only, unit start
    append({ 0x47, 0x41, 0x00, 0x30, 0xB5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
    std::vector<uint8_t> shortPts(188, 0xFF);
    const uint8_t header[] = { 0x47, 0x41, 0x01, 0x30, 183 - 12, 0 };
    std::copy(std::begin(header), std::end(header), shortPts.begin());
    const uint8_t pes[] = { 0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 0, 0x21, 0, 1 }; // PTS flag, HDL 0
    std::copy(std::begin(pes), std::end(pes), shortPts.end() - 12);
    bad.insert(bad.end(), shortPts.begin(), shortPts.end());
    append({ 0x47, 0x01, 0x01, 0x11, 0xFF, 0xF1 });
    for (size_t blockSize : { size_t { 1 }, size_t { 188 }, size_t { 8192 } }) {
        const std::vector<CapturedFrame> frames = FeedThroughApi(bad, ForcedTs(blockSize));
        for (const CapturedFrame& frame : frames) {
            if (frame.record.status == SP_STATUS_OK) {
                EXPECT_GT(frame.record.payloadLength, 0u);
                EXPECT_NE(frame.record.payload, nullptr);
            }
            EXPECT_NE(frame.record.timeStamp, 0xFFFFFFFFu);
        }
    }
}

// The PES header reader takes a PTS only where the header holds it.
TEST(TSStream, PesHeaderReadsOnlyWhatIsThere)
{
    using namespace Korzan::StreamParser;
    const uint8_t withPts[] = { 0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5, 0x21, 0x00, 0x05, 0xBF, 0x21 };
    PesHeaderInfo info;
    ASSERT_TRUE(ReadPesHeader(withPts, &info));
    EXPECT_TRUE(info.hasPts);
    EXPECT_EQ(info.headerSize, 14u);
    EXPECT_EQ(info.packetSize, 0u);
    EXPECT_EQ(info.pts, 90000u);
    // The same flags with a header length of 0: no PTS.
    const uint8_t noRoom[] = { 0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0, 0x21, 0x00, 0x05 };
    ASSERT_TRUE(ReadPesHeader(noRoom, &info));
    EXPECT_FALSE(info.hasPts);
    // A header longer than the bytes: not read.
    EXPECT_FALSE(ReadPesHeader(std::span<const uint8_t>(withPts, 13), &info));
    EXPECT_EQ(PesHeaderSize(std::span<const uint8_t>(withPts, 8)), 0u);
    // The 33rd bit.
    uint64_t pts = 0;
    const uint8_t high[] = { 0x2F, 0xFF, 0xFF, 0xFF, 0xFF };
    ASSERT_TRUE(ReadPesTimeStamp(high, &pts));
    EXPECT_EQ(pts, (uint64_t { 1 } << 33) - 1);
}

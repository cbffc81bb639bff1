// The RTP parser on captures from GStreamer's payloaders (tests/data/rtp,
// made by make_rtp_fixtures.sh, with the elementary streams that were
// packetised beside them), and on hand-made packets for the damaged cases.
#include "StreamAnalzyer/MPEG-2/AudioHeaders.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using Korzan::Testing::ReadTestFile;
using Korzan::Testing::TestDataPath;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> ReadFramed(const std::string& name)
{
    const Bytes data = ReadTestFile("rtp/" + name);
    std::vector<Bytes> packets;
    size_t pos = 0;
    while (pos + 2 <= data.size()) {
        const size_t length = (size_t { data[pos] } << 8) | data[pos + 1];
        packets.emplace_back(data.begin() + static_cast<long>(pos + 2),
            data.begin() + static_cast<long>(std::min(data.size(), pos + 2 + length)));
        pos += 2 + length;
    }
    return packets;
}

struct Frame {
    FrameRecord record {};
    Bytes payload;
};

// One handle of stream type 20, its keys set, fed one packet per input.
class RtpSession {
public:
    RtpSession()
    {
        StreamParser_Init(nullptr);
        m_handle = StreamParser_CreateWithType(1 << 20, SP_STREAM_RTP);
    }
    ~RtpSession() { StreamParser_Destroy(m_handle); }
    RtpSession(const RtpSession&) = delete;
    RtpSession& operator=(const RtpSession&) = delete;

    int Set(const char* name, int64_t value) { return StreamParser_SetParam(m_handle, name, value); }
    int64_t Get(const char* name, int64_t fallback = -12345)
    {
        int64_t value = fallback;
        EXPECT_EQ(StreamParser_GetParam(m_handle, name, &value), SP_OK);
        return value;
    }
    int Feed(const Bytes& packet)
    {
        int result = StreamParser_InputData(m_handle, packet.data(), static_cast<uint32_t>(packet.size()));
        FrameRecord record {};
        while (StreamParser_GetFrame(m_handle, &record) == SP_OK) {
            Frame frame;
            frame.record = record;
            if (record.payload != nullptr) {
                frame.payload.assign(record.payload, record.payload + record.payloadLength);
            }
            frames.push_back(std::move(frame));
        }
        return result;
    }
    void Video(int payloadType, int encodeType)
    {
        EXPECT_EQ(Set("rtp_payload_type", payloadType), SP_OK);
        EXPECT_EQ(Set("rtp_encode_type", encodeType), SP_OK);
    }
    void Audio(int payloadType, int encodeType, int rate, int channels)
    {
        Set("rtp_audio_payload_type", payloadType);
        Set("rtp_audio_encode_type", encodeType);
        Set("rtp_audio_sample", rate);
        Set("rtp_audio_channels", channels);
    }

    std::vector<Frame> frames;

private:
    int32_t m_handle = 0;
};

// The NAL units of an Annex B byte stream, without their start codes.
std::vector<Bytes> NalUnits(const Bytes& stream)
{
    std::vector<Bytes> units;
    size_t pos = 0;
    size_t start = std::string::npos;
    while (pos + 3 <= stream.size()) {
        if (stream[pos] == 0 && stream[pos + 1] == 0 && stream[pos + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = pos;
                while (end > start && stream[end - 1] == 0) {
                    --end; // the zero byte of a 4-byte start code
                }
                units.emplace_back(stream.begin() + static_cast<long>(start), stream.begin() + static_cast<long>(end));
            }
            pos += 3;
            start = pos;
            continue;
        }
        ++pos;
    }
    if (start != std::string::npos) {
        units.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
    }
    return units;
}

// The AAC access units of an ADTS stream.
std::vector<Bytes> AdtsUnits(const Bytes& stream)
{
    std::vector<Bytes> units;
    size_t pos = 0;
    while (pos + 7 <= stream.size()) {
        const size_t length =
            ((stream[pos + 3] & 3u) << 11) | (size_t { stream[pos + 4] } << 3) | (stream[pos + 5] >> 5);
        const size_t header = (stream[pos + 1] & 1) ? 7 : 9;
        if (length < header || pos + length > stream.size()) {
            break;
        }
        units.emplace_back(
            stream.begin() + static_cast<long>(pos + header), stream.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    return units;
}

// The entropy-coded data of each JPEG picture of a stream: from the end of
// its SOS segment to its EOI.
std::vector<Bytes> JpegScans(const Bytes& stream)
{
    std::vector<Bytes> scans;
    size_t pos = 0;
    while (pos + 4 <= stream.size()) {
        if (stream[pos] == 0xFF && stream[pos + 1] == 0xDA) {
            const size_t begin = pos + 2 + ((size_t { stream[pos + 2] } << 8) | stream[pos + 3]);
            size_t end = begin;
            while (end + 1 < stream.size() && !(stream[end] == 0xFF && stream[end + 1] == 0xD9)) {
                ++end;
            }
            scans.emplace_back(stream.begin() + static_cast<long>(begin), stream.begin() + static_cast<long>(end));
            pos = end;
        }
        ++pos;
    }
    return scans;
}

Bytes Concatenated(const std::vector<Frame>& frames, int kind)
{
    Bytes out;
    for (const Frame& frame : frames) {
        if (frame.record.frameKind == kind) {
            out.insert(out.end(), frame.payload.begin(), frame.payload.end());
        }
    }
    return out;
}

// The frames of a capture through one session.
void FeedCapture(RtpSession* session, const std::string& name, int* refused = nullptr)
{
    for (const Bytes& packet : ReadFramed(name)) {
        if (session->Feed(packet) != SP_OK && refused != nullptr) {
            ++*refused;
        }
    }
}

} // namespace

// H.264 in single NAL units and FU-A, and with STAP-A: the frames are the
// elementary stream that was packetised, picture for picture, one frame
// per access unit, with times that run on across the wraps of the sequence
// numbers and the timestamps.
TEST(RTPStream, H264FramesAreThePacketisedStream)
{
    for (const char* name : { "rtp_h264", "rtp_h264_stapa" }) {
        SCOPED_TRACE(name);
        RtpSession session;
        session.Video(96, SP_ENC_H264);
        int refused = 0;
        FeedCapture(&session, std::string(name) + ".rtp", &refused);
        EXPECT_EQ(refused, 0);
        ASSERT_EQ(session.frames.size(), 50u);
        const std::vector<Bytes> original = NalUnits(ReadTestFile(std::string("rtp/") + name + ".h264"));
        const std::vector<Bytes> received = NalUnits(Concatenated(session.frames, SP_FRAME_VIDEO));
        ASSERT_EQ(received.size(), original.size());
        for (size_t n = 0; n < original.size(); ++n) {
            EXPECT_EQ(received[n], original[n]) << "NAL unit " << n;
            EXPECT_NE(received[n][0] & 0x1F, 24) << "no aggregation packet is passed on";
        }
        for (size_t n = 0; n < session.frames.size(); ++n) {
            const FrameRecord& r = session.frames[n].record;
            EXPECT_EQ(r.status, SP_STATUS_OK);
            EXPECT_EQ(r.streamType, SP_STREAM_RTP);
            EXPECT_EQ(r.frameKind, SP_FRAME_VIDEO);
            EXPECT_EQ(r.encodeType, SP_ENC_H264);
            EXPECT_EQ(r.frameSeq, n + 1);
            EXPECT_EQ(r.timeStamp, n * 40) << "the timestamps wrap 0.75 s in";
            EXPECT_EQ(r.width, 320);
            EXPECT_EQ(r.height, 240);
            EXPECT_EQ(r.frameSubType == SP_SUBTYPE_I, n % 25 == 0) << n;
        }
    }
}

// AAC (AAC-hbr): one ADTS frame per access unit, with the full rate table.
TEST(RTPStream, AacFramesAreThePacketisedAccessUnits)
{
    RtpSession session;
    session.Audio(97, SP_ENC_AUDIO_AAC, 44100, 2);
    FeedCapture(&session, "rtp_aac.rtp");
    const std::vector<Bytes> original = AdtsUnits(ReadTestFile("rtp/rtp_aac.aac"));
    ASSERT_FALSE(original.empty());
    const Bytes received = Concatenated(session.frames, SP_FRAME_AUDIO);
    EXPECT_EQ(AdtsUnits(received), original);
    Korzan::StreamParser::AudioFrameInfo info;
    ASSERT_TRUE(Korzan::StreamParser::ReadAdtsHeader(received, &info));
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.channels, 2);
    for (size_t n = 0; n < session.frames.size(); ++n) {
        const FrameRecord& r = session.frames[n].record;
        EXPECT_EQ(r.sampleRate, 44100);
        EXPECT_EQ(r.channels, 2);
        EXPECT_EQ(r.timeStamp, static_cast<uint32_t>(n * 1024 * 1000 / 44100)) << n;
    }
}

// G.711 A-law, and mu-law on payload type 0 with no video stream set: the
// audio side takes it.
TEST(RTPStream, G711FramesAreThePacketisedSamples)
{
    struct Case {
        const char* capture;
        const char* samples;
        int payloadType;
        int encodeType;
    };
    for (const Case& c : { Case { "rtp_pcma.rtp", "rtp/rtp_pcma.alaw", 8, SP_ENC_AUDIO_G711A },
             Case { "rtp_pcmu.rtp", "rtp/rtp_pcmu.mulaw", 0, SP_ENC_AUDIO_G711U } }) {
        SCOPED_TRACE(c.capture);
        RtpSession session;
        session.Audio(c.payloadType, c.encodeType, 8000, 1);
        int refused = 0;
        FeedCapture(&session, c.capture, &refused);
        EXPECT_EQ(refused, 0);
        ASSERT_EQ(session.frames.size(), 25u);
        EXPECT_EQ(Concatenated(session.frames, SP_FRAME_AUDIO), ReadTestFile(c.samples));
        EXPECT_EQ(session.frames.back().record.timeStamp, 24u * 40u);
        EXPECT_EQ(session.frames.back().record.encodeType, c.encodeType);
    }
}

// JPEG (RFC 2435): each picture rebuilt with its headers carries the scan
// data of the picture that was packetised.
TEST(RTPStream, JpegPicturesAreRebuilt)
{
    RtpSession session;
    session.Video(26, SP_ENC_MJPEG);
    session.Set("rtp_frame_rate", 10);
    FeedCapture(&session, "rtp_jpeg.rtp");
    const std::vector<Bytes> original = JpegScans(ReadTestFile("rtp/rtp_jpeg.mjpeg"));
    ASSERT_EQ(session.frames.size(), original.size());
    for (size_t n = 0; n < original.size(); ++n) {
        const FrameRecord& r = session.frames[n].record;
        EXPECT_EQ(r.width, 320);
        EXPECT_EQ(r.height, 240);
        EXPECT_EQ(r.encodeType, SP_ENC_MJPEG);
        EXPECT_EQ(r.frameRate, 10);
        EXPECT_EQ(JpegScans(session.frames[n].payload), std::vector<Bytes> { original[n] }) << n;
    }
}

namespace {

// A packet: version 2, the given payload type, marker, sequence number and
// timestamp, SSRC 1, then the payload.
Bytes Packet(int payloadType, bool marker, uint16_t seq, uint32_t timestamp, const Bytes& payload)
{
    Bytes packet = { 0x80, static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType), static_cast<uint8_t>(seq >> 8),
        static_cast<uint8_t>(seq), static_cast<uint8_t>(timestamp >> 24), static_cast<uint8_t>(timestamp >> 16),
        static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp), 0, 0, 0, 1 };
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

const Bytes kIdr = { 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF };

Bytes WithStartCodes(std::initializer_list<Bytes> units)
{
    Bytes out;
    for (const Bytes& unit : units) {
        out.insert(out.end(), { 0, 0, 0, 1 });
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

} // namespace

// Nothing is parsed before an encode type is set; a refused packet answers 6.
TEST(RTPStream, PacketsBeforeTheKeysAndUnknownPayloadTypesAreRefused)
{
    RtpSession session;
    EXPECT_EQ(session.Feed(Packet(96, true, 1, 0, kIdr)), SP_ERR_ARGUMENT);
    session.Video(96, SP_ENC_H264);
    EXPECT_EQ(session.Feed(Packet(97, true, 2, 0, kIdr)), SP_ERR_ARGUMENT);
    EXPECT_EQ(session.Feed(Bytes { 0x40, 96, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x65 }), SP_ERR_ARGUMENT); // version 1
    EXPECT_EQ(session.Feed(Packet(96, true, 4, 0, kIdr)), SP_OK);
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].payload, WithStartCodes({ kIdr }));
}

// Lengths in the header that lie (CSRC list, extension, padding longer than
// the packet) refuse the packet instead of wrapping a length.
TEST(RTPStream, LyingHeaderLengthsAreRefused)
{
    RtpSession session;
    session.Video(96, SP_ENC_H264);
    Bytes csrc = Packet(96, true, 1, 0, kIdr);
    csrc[0] |= 0x0F; // 15 CSRCs: 60 bytes that are not there
    Bytes extension = Packet(96, true, 2, 0, { 0xBE, 0xDE, 0xFF, 0xFF, 0x65, 0x88 });
    extension[0] |= 0x10;
    Bytes padding = Packet(96, true, 3, 0, kIdr);
    padding[0] |= 0x20;
    padding.back() = 0xF0; // 240 bytes of padding in a 18-byte packet
    Bytes zeroPadding = Packet(96, true, 4, 0, kIdr);
    zeroPadding[0] |= 0x20;
    zeroPadding.back() = 0;
    Bytes allPadding = Packet(96, true, 5, 0, { 0x65, 0x02 });
    allPadding[0] |= 0x20;
    for (const Bytes& packet : { csrc, extension, padding, zeroPadding, allPadding, Bytes(11, 0x80) }) {
        EXPECT_EQ(session.Feed(packet), SP_ERR_ARGUMENT);
    }
    EXPECT_TRUE(session.frames.empty());
    // Well-formed CSRC, extension and padding are stepped over.
    Bytes good = { 0xB1, 0xE0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4 };
    good.insert(good.end(), kIdr.begin(), kIdr.end());
    good.insert(good.end(), { 0, 0, 3 });
    EXPECT_EQ(session.Feed(good), SP_OK);
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].payload, WithStartCodes({ kIdr }));
}

// STAP-A packets are unpacked into their NAL units; FU-A fragments are
// joined under one start code with the header rebuilt; short and orphan
// fragments are refused.
TEST(RTPStream, H264AggregationAndFragmentation)
{
    // The parameter sets of the 320x240 fixture.
    Bytes kSps;
    Bytes kPps;
    for (const Bytes& unit : NalUnits(ReadTestFile("rtp/rtp_h264.h264"))) {
        if ((unit[0] & 0x1F) == 7 && kSps.empty()) {
            kSps = unit;
        }
        if ((unit[0] & 0x1F) == 8 && kPps.empty()) {
            kPps = unit;
        }
    }
    ASSERT_FALSE(kSps.empty());
    ASSERT_FALSE(kPps.empty());
    RtpSession session;
    session.Video(96, SP_ENC_H264);
    Bytes stap = { 0x78 };
    for (const Bytes& unit : { kSps, kPps }) {
        stap.push_back(static_cast<uint8_t>(unit.size() >> 8));
        stap.push_back(static_cast<uint8_t>(unit.size()));
        stap.insert(stap.end(), unit.begin(), unit.end());
    }
    EXPECT_EQ(session.Feed(Packet(96, true, 1, 0, stap)), SP_OK);
    EXPECT_TRUE(session.frames.empty()) << "parameter sets alone join the next picture";
    EXPECT_EQ(session.Feed(Packet(96, false, 2, 3600, { 0x7C, 0x85, 0x88, 0x84 })), SP_OK); // start
    EXPECT_EQ(session.Feed(Packet(96, false, 3, 3600, { 0x7C, 0x05, 0x00 })), SP_OK); // middle
    EXPECT_EQ(session.Feed(Packet(96, true, 4, 3600, { 0x7C, 0x45, 0x33, 0xFF })), SP_OK); // end
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].payload, WithStartCodes({ kSps, kPps, kIdr }));
    EXPECT_EQ(session.frames[0].record.width, 320);
    EXPECT_EQ(session.frames[0].record.frameSubType, SP_SUBTYPE_I);

    const Bytes refused[] = {
        { 0x7C }, // a 1-byte FU-A
        { 0x7C, 0x85 }, // an FU header with nothing behind it
        { 0x7C, 0x05, 0x11, 0x22 }, // a middle fragment whose start was lost
        { 0x78, 0x00, 0x09, 0x67 }, // STAP-A whose unit runs past the packet
        { 0x78, 0x00, 0x00 }, // STAP-A with an empty unit
        { 0x78 }, // STAP-A with no unit
        { 0x79, 0x00, 0x01, 0x65 }, // STAP-B is not carried
    };
    for (const Bytes& payload : refused) {
        EXPECT_EQ(session.Feed(Packet(96, true, 5, 7200, payload)), SP_ERR_ARGUMENT);
    }
    EXPECT_EQ(session.frames.size(), 1u);
}

// With the discard flag, a sequence gap drops the frame it hit; its number
// is used up.  Without it, frames are kept.  Sequence numbers wrap.
TEST(RTPStream, DiscardFlagDropsTheFrameAfterAGap)
{
    RtpSession session;
    session.Video(96, SP_ENC_H264);
    session.Set("rtp_discard_flag", 1);
    session.Set("rtp_channel_id", 3);
    EXPECT_EQ(session.Get("rtp_discard_flag"), 1);
    for (uint16_t seq : { 65534, 65535, 0 }) {
        session.Feed(Packet(96, true, seq, 0, kIdr));
    }
    session.Feed(Packet(96, true, 2, 0, kIdr)); // 1 was lost
    session.Feed(Packet(96, true, 3, 0, kIdr));
    ASSERT_EQ(session.frames.size(), 4u);
    const uint32_t expectedSeq[] = { 1, 2, 3, 5 };
    for (size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(session.frames[n].record.frameSeq, expectedSeq[n]);
        EXPECT_EQ(session.frames[n].record.tag96Bytes[1], 3);
    }
}

// Each side has its own containers: video codes that read as audio
// numbers (9, 12) give video frames, an unknown audio code still gives
// audio frames, and a payload type both sides name goes to video.
TEST(RTPStream, ContainersAreChosenPerSide)
{
    {
        RtpSession session;
        session.Video(96, SP_ENC_H265);
        const Bytes vps = { 0x40, 0x01, 0x0C };
        const Bytes slice = { 0x26, 0x01, 0xAF, 0x11 };
        Bytes ap = { 0x60, 0x01, 0x00, 0x03 };
        ap.insert(ap.end(), vps.begin(), vps.end());
        EXPECT_EQ(session.Feed(Packet(96, false, 1, 0, ap)), SP_OK);
        EXPECT_EQ(session.Feed(Packet(96, false, 2, 0, { 0x62, 0x01, 0x93, 0xAF })), SP_OK); // FU start, IDR
        EXPECT_EQ(session.Feed(Packet(96, true, 3, 0, { 0x62, 0x01, 0x53, 0x11 })), SP_OK); // FU end
        ASSERT_EQ(session.frames.size(), 1u);
        EXPECT_EQ(session.frames[0].record.frameKind, SP_FRAME_VIDEO);
        EXPECT_EQ(session.frames[0].record.encodeType, SP_ENC_H265);
        EXPECT_EQ(session.frames[0].payload, WithStartCodes({ vps, slice }));
    }
    {
        RtpSession session;
        session.Video(32, SP_ENC_MPEG2);
        EXPECT_EQ(session.Feed(Packet(32, true, 1, 0, { 0, 0, 0, 0, 0, 0, 1, 0xB3, 0x14 })), SP_OK);
        ASSERT_EQ(session.frames.size(), 1u);
        EXPECT_EQ(session.frames[0].record.frameKind, SP_FRAME_VIDEO);
        EXPECT_EQ(session.frames[0].record.encodeType, SP_ENC_MPEG2);
        EXPECT_EQ(session.frames[0].payload, (Bytes { 0, 0, 1, 0xB3, 0x14 }));
        EXPECT_EQ(session.Feed(Packet(32, true, 2, 0, { 0, 0, 0, 0 })), SP_ERR_ARGUMENT);
    }
    {
        RtpSession session;
        session.Audio(101, 99, 16000, 1);
        session.Feed(Packet(101, false, 1, 0, { 1, 2, 3 }));
        session.Feed(Packet(101, false, 2, 160, { 4, 5 }));
        ASSERT_EQ(session.frames.size(), 2u);
        EXPECT_EQ(session.frames[1].record.frameKind, SP_FRAME_AUDIO);
        EXPECT_EQ(session.frames[1].record.encodeType, 99);
        EXPECT_EQ(session.frames[1].payload, (Bytes { 4, 5 }));
        EXPECT_EQ(session.frames[1].record.timeStamp, 10u);
    }
    {
        RtpSession session;
        session.Video(8, SP_ENC_H264);
        session.Audio(8, SP_ENC_AUDIO_G711A, 8000, 1);
        session.Feed(Packet(8, true, 1, 0, kIdr));
        ASSERT_EQ(session.frames.size(), 1u);
        EXPECT_EQ(session.frames[0].record.frameKind, SP_FRAME_VIDEO);
    }
}

// A video stream whose marker bit never comes cannot grow without end.
TEST(RTPStream, ContainerBufferIsCapped)
{
    RtpSession session;
    session.Video(96, 77); // data frames, ended by the marker bit
    Bytes payload(60000, 0x42);
    int refused = 0;
    for (uint16_t seq = 0; seq < 200; ++seq) { // 12 MB
        refused += session.Feed(Packet(96, false, seq, 0, payload)) == SP_ERR_ARGUMENT ? 1 : 0;
    }
    EXPECT_GT(refused, 0);
    session.Feed(Packet(96, true, 200, 0, payload));
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].record.frameKind, SP_FRAME_DATA);
    EXPECT_LE(session.frames[0].payload.size(), 8u << 20);
}

// Audio payloads shorter than their codec's header are refused; the ADTS
// header of an AAC packet carries the rate's index from the whole table.
TEST(RTPStream, AudioPayloadsAndAdtsHeaders)
{
    {
        RtpSession session;
        session.Audio(97, SP_ENC_AUDIO_AAC, 44100, 2);
        Bytes packet = { 0x00, 0x10, 0x03, 0x20 }; // one AU header: 100 bytes
        packet.resize(104, 0x5A);
        EXPECT_EQ(session.Feed(Packet(97, true, 1, 0, packet)), SP_OK);
        ASSERT_EQ(session.frames.size(), 1u);
        const Bytes& adts = session.frames[0].payload;
        ASSERT_EQ(adts.size(), 107u);
        EXPECT_EQ((adts[2] >> 2) & 0x0F, 4);
        EXPECT_EQ(((adts[2] & 1) << 2) | (adts[3] >> 6), 2);
        EXPECT_EQ(((adts[3] & 3u) << 11) | (adts[4] << 3) | (adts[5] >> 5), 107u);
        for (const Bytes& bad : { Bytes { 0x00 }, Bytes { 0x00, 0x10, 0x03 }, Bytes { 0x00, 0x10, 0x03, 0x20, 1, 2 },
                 Bytes { 0x00, 0x00, 1, 2, 3 } }) {
            EXPECT_EQ(session.Feed(Packet(97, true, 2, 0, bad)), SP_ERR_ARGUMENT);
        }
    }
    {
        RtpSession session;
        session.Audio(14, SP_ENC_AUDIO_MPEG, 90000, 2);
        EXPECT_EQ(session.Feed(Packet(14, true, 1, 0, { 0, 0, 0, 0 })), SP_ERR_ARGUMENT);
        EXPECT_EQ(session.Feed(Packet(14, true, 2, 0, { 0, 0, 0, 0, 0xFF, 0xFD })), SP_OK);
        ASSERT_EQ(session.frames.size(), 1u);
        EXPECT_EQ(session.frames[0].payload, (Bytes { 0xFF, 0xFD }));
    }
    struct RateCase {
        int rate;
        int index;
    };
    for (RateCase c : { RateCase { 96000, 0 }, RateCase { 88200, 1 }, RateCase { 64000, 2 }, RateCase { 24000, 6 },
             RateCase { 12000, 9 }, RateCase { 8000, 11 }, RateCase { 7350, 12 }, RateCase { 22050, 7 } }) {
        EXPECT_EQ(Korzan::StreamParser::AacSampleRateIndex(c.rate), c.index) << c.rate;
    }
    // An audio time stamp far from the first: 40,000,000 ticks at 8 kHz.
    RtpSession session;
    session.Audio(8, SP_ENC_AUDIO_G711A, 8000, 1);
    session.Feed(Packet(8, false, 1, 1000, { 1 }));
    session.Feed(Packet(8, false, 2, 1000 + 40000000, { 2 }));
    ASSERT_EQ(session.frames.size(), 2u);
    EXPECT_EQ(session.frames[1].record.timeStamp, 5000000u);
}

// JPEG payloads that are JPEG files are taken as they are; a segment length
// below 2 ends the walk (no endless loop) and the frame is given up.
TEST(RTPStream, JpegSegmentsThatMakeNoProgress)
{
    RtpSession session;
    session.Video(26, SP_ENC_MJPEG);
    const Bytes bad = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00, 0xFF, 0xD9 };
    EXPECT_EQ(session.Feed(Packet(26, true, 1, 0, bad)), SP_OK);
    EXPECT_TRUE(session.frames.empty());
    const Bytes good = { 0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x11, 0x00, 0xFF,
        0xD9 };
    EXPECT_EQ(session.Feed(Packet(26, true, 2, 0, good)), SP_OK);
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].payload, good);
    EXPECT_EQ(session.frames[0].record.width, 32);
    EXPECT_EQ(session.frames[0].record.height, 16);
    // RFC 2435 fragments whose offset does not follow are refused.
    EXPECT_EQ(session.Feed(Packet(26, false, 3, 0, { 0, 0, 0, 0, 1, 50, 40, 30, 0xAA })), SP_OK);
    EXPECT_EQ(session.Feed(Packet(26, true, 4, 0, { 0, 0, 0, 9, 1, 50, 40, 30, 0xBB })), SP_ERR_ARGUMENT);
    EXPECT_EQ(session.frames.size(), 1u);
}

// The keys read back what was set; the video container's values win.
TEST(RTPStream, ParametersReadBack)
{
    RtpSession session;
    EXPECT_EQ(session.Get("rtp_channel_id"), -12345) << "no container yet: untouched";
    session.Video(96, SP_ENC_H264);
    session.Audio(0, SP_ENC_AUDIO_G711U, 8000, 1);
    session.Set("rtp_channel_count", 2);
    session.Set("rtp_channel_id", 7);
    session.Set("rtp_deinter_lace", 1);
    session.Set("rtp_frame_rate", 30);
    EXPECT_EQ(session.Set("no_such_key", 5), SP_OK);
    EXPECT_EQ(session.Get("rtp_payload_type"), 96);
    EXPECT_EQ(session.Get("rtp_encode_type"), SP_ENC_H264);
    EXPECT_EQ(session.Get("rtp_audio_payload_type"), 0);
    EXPECT_EQ(session.Get("rtp_audio_encode_type"), SP_ENC_AUDIO_G711U);
    EXPECT_EQ(session.Get("rtp_audio_sample"), 8000);
    EXPECT_EQ(session.Get("rtp_audio_channels"), 1);
    EXPECT_EQ(session.Get("rtp_channel_count"), 2);
    EXPECT_EQ(session.Get("rtp_channel_id"), 7);
    EXPECT_EQ(session.Get("rtp_deinter_lace"), 1);
    EXPECT_EQ(session.Get("rtp_frame_rate"), 30);
    EXPECT_EQ(session.Get("no_such_key"), -12345);
    session.Feed(Packet(0, false, 1, 0, { 0x7F }));
    ASSERT_EQ(session.frames.size(), 1u);
    EXPECT_EQ(session.frames[0].record.tag96Bytes[0], 2);
    EXPECT_EQ(session.frames[0].record.tag96Bytes[1], 7);
    // The host extension on a handle without a parser yet, and bad calls.
    int32_t undetected = StreamParser_Create(1 << 20);
    int64_t value = 0;
    EXPECT_EQ(StreamParser_SetParam(undetected, "rtp_payload_type", 1), SP_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(StreamParser_GetParam(undetected, "rtp_payload_type", &value), SP_ERR_UNKNOWN_FORMAT);
    EXPECT_EQ(StreamParser_SetParam(undetected, nullptr, 1), SP_ERR_ARGUMENT);
    EXPECT_EQ(StreamParser_GetParam(undetected, "x", nullptr), SP_ERR_ARGUMENT);
    StreamParser_Destroy(undetected);
    EXPECT_EQ(StreamParser_SetParam(undetected, "rtp_payload_type", 1), SP_ERR_HANDLE);
}

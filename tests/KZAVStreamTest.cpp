#include "StreamAnalzyer/KZAVStream.h"
#include "StreamAnalzyer/SPAes.h"
#include "StreamAnalzyer/ZLAVStream.h"
#include "support/KzavBuilder.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace Korzan::Testing;
using Korzan::StreamParser::CKZAVStream;
using Korzan::StreamParser::CSPAes;
using Korzan::StreamParser::CZLAVStream;

namespace {

constexpr int kKzav = SP_STREAM_KZAV;
constexpr int kZlav = SP_STREAM_ZLAV;
constexpr uint8_t kVideoI = 0xFD;
constexpr uint8_t kVideoP = 0xFC;
constexpr uint8_t kVideoB = 0xFE;
constexpr uint8_t kVideoNoKeyInfo = 0xFB;
constexpr uint8_t kAudio = 0xF0;
constexpr uint8_t kData = 0xF1;

std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

std::vector<uint8_t> Bytes(const char* text)
{
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

KzavFrameFields Fields(
    uint8_t kind, uint32_t sequence, std::vector<uint8_t> tags, std::vector<uint8_t> payload, bool zlav = false)
{
    KzavFrameFields fields;
    fields.kind = kind;
    fields.sequence = sequence;
    fields.tags = std::move(tags);
    fields.payload = std::move(payload);
    fields.zlav = zlav;
    return fields;
}

std::vector<uint8_t> Frame(
    uint8_t kind, uint32_t sequence, std::vector<uint8_t> tags, std::vector<uint8_t> payload, bool zlav = false)
{
    return BuildKzavFrame(Fields(kind, sequence, std::move(tags), std::move(payload), zlav));
}

std::vector<CapturedFrame> Feed(
    const std::vector<uint8_t>& stream, int type, size_t blockSize = 8192, std::vector<uint8_t> key = {})
{
    FeedOptions options;
    options.forcedType = type;
    options.blockSize = blockSize;
    options.key = std::move(key);
    return FeedThroughApi(stream, options);
}

std::vector<uint8_t> CountingKey(size_t length)
{
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i) {
        key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return key;
}

// One handle driven by hand, for the cases that look at what each input
// gives or at pointers that live only until the next input.
class Session {
public:
    explicit Session(int type)
    {
        StreamParser_Init(nullptr);
        m_handle = StreamParser_CreateWithType(1048576, type);
    }
    ~Session() { StreamParser_Destroy(m_handle); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Valid() const { return m_handle != 0; }

    std::vector<FrameRecord> Input(const uint8_t* data, size_t length)
    {
        StreamParser_InputData(m_handle, data, static_cast<uint32_t>(length));
        std::vector<FrameRecord> records;
        FrameRecord record {};
        while (StreamParser_GetFrame(m_handle, &record) == SP_OK) {
            records.push_back(record);
        }
        return records;
    }
    std::vector<FrameRecord> Input(const std::vector<uint8_t>& data) { return Input(data.data(), data.size()); }

    std::vector<FrameRecord> Flush()
    {
        StreamParser_Flush(m_handle);
        std::vector<FrameRecord> records;
        FrameRecord record {};
        while (StreamParser_GetFrame(m_handle, &record) == SP_OK) {
            records.push_back(record);
        }
        return records;
    }

    void SetKey(const std::vector<uint8_t>& key)
    {
        StreamParser_SetDecryptKey(m_handle, 1, key.data(), static_cast<uint32_t>(key.size()));
    }

private:
    int32_t m_handle = 0;
};

// A good frame to end a case with: data frames take part in no sequence or
// key-frame bookkeeping.
std::vector<uint8_t> Trailing(bool zlav = false)
{
    return Frame(kData, 0, {}, Pattern(30, 0x40), zlav);
}

} // namespace

// Every status the container gives, each from a fixture that shows it, with
// the good frame behind it found where it is.
TEST(KZAVStreamTest, EachStatusFromItsFixture)
{
    struct StatusCase {
        const char* name;
        int type;
        std::vector<uint8_t> stream;
        std::vector<std::pair<int, size_t>> expected; // status, frameLength
    };
    std::vector<StatusCase> cases;
    auto add = [&](const char* name, int type, const std::vector<uint8_t>& broken,
                   std::vector<std::pair<int, size_t>> expected) {
        const std::vector<uint8_t> tail = Trailing(type == kZlav);
        expected.emplace_back(SP_STATUS_OK, tail.size());
        cases.push_back({ name, type, Concat({ broken, tail }), std::move(expected) });
    };

    KzavFrameFields base = Fields(kVideoI, 1, { 0x80, 0x00, 40, 30 }, Pattern(20, 1));
    const size_t baseLength = BuildKzavFrame(base).size();

    // A damaged header is not a frame: the record runs to the next magic,
    // here the damaged frame's own trailer, which it takes with it.
    KzavFrameFields fields = base;
    fields.checksumDelta = 1;
    add("header sum off by one", kKzav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });
    fields = base;
    fields.lengthField = 0x1400000;
    add("length above the maximum", kKzav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });
    fields = base;
    fields.lengthField = 30; // cannot hold header, 4 tag bytes and trailer
    add("length below header and trailer", kKzav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });
    fields = base;
    fields.trailerLength = static_cast<uint32_t>(baseLength + 1);
    add("repeated length wrong", kKzav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });
    fields = base;
    fields.trailerMagic = 0x6B7A6177;
    // Without a trailer the search stops at the next frame's magic.
    add("trailer magic wrong", kKzav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });

    add("stray trailer", kKzav, Bytes("kzav"), { { SP_STATUS_STRAY_TRAILER, 4 } });

    const std::vector<uint8_t> badCheck = Frame(kVideoI, 1, { 0x88, 0x01, 0, 0, 0, 0, 0, 0 }, Pattern(20, 1));
    add("payload check", kKzav, badCheck, { { SP_STATUS_PAYLOAD_CHECK, badCheck.size() } });

    const std::vector<uint8_t> first = Frame(kVideoP, 5, {}, Pattern(20, 1));
    const std::vector<uint8_t> afterGap = Frame(kVideoP, 7, {}, Pattern(20, 2));
    add("sequence gap", kKzav, Concat({ first, afterGap }),
        { { SP_STATUS_OK, first.size() }, { SP_STATUS_LOST_FRAME, 0 }, { SP_STATUS_OK, afterGap.size() } });

    KzavFrameFields picture = Fields(kData, 0, {}, KzavPicturePayload("JPEG", Pattern(50, 3)));
    picture.subKind = 6;
    picture.payload[20] ^= 1; // a picture byte: the CRC no longer fits
    const std::vector<uint8_t> badPicture = BuildKzavFrame(picture);
    add("picture CRC", kKzav, badPicture, { { SP_STATUS_PICTURE_CHECK, badPicture.size() } });

    // ZLAV takes the frame by its length and checks the header and trailer
    // afterwards.
    KzavFrameFields zbase = base;
    zbase.zlav = true;
    fields = zbase;
    fields.checksumDelta = 1;
    add("ZLAV header sum", kZlav, BuildKzavFrame(fields), { { SP_STATUS_HEADER_CHECKSUM, baseLength } });
    fields = zbase;
    fields.trailerLength = 7;
    add("ZLAV repeated length", kZlav, BuildKzavFrame(fields), { { SP_STATUS_LENGTH_OR_FIELD, baseLength } });
    fields = zbase;
    fields.trailerMagic = 0x6B7A6176; // a KZAV trailer is no ZLAV trailer
    add("ZLAV trailer magic", kZlav, BuildKzavFrame(fields), { { SP_STATUS_UNREADABLE, baseLength } });

    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CapturedFrame> frames = Feed(c.stream, c.type);
        ASSERT_EQ(frames.size(), c.expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].record.status, c.expected[i].first) << "record " << i;
            EXPECT_EQ(frames[i].record.frameLength, c.expected[i].second) << "record " << i;
        }
        // No byte of these streams lies outside a record.
        EXPECT_EQ(frames.back().offset + frames.back().record.frameLength, c.stream.size());
        EXPECT_EQ(frames.back().record.streamType, c.type);
    }
}

TEST(KZAVStreamTest, PayloadCheckMethods)
{
    struct CheckCase {
        const char* payload;
        uint32_t value;
        uint8_t method;
        int status;
    };
    // "123456789": CRC-32 0xCBF43926 (the standard check value); words
    // "1234" + "5678" + "9" = 0x6C6A689F; XOR of the digits 0x31.
    const CheckCase cases[] = {
        { "123456789", 0x6C6A689F, 0, SP_STATUS_OK },
        { "123456789", 0x6C6A689E, 0, SP_STATUS_PAYLOAD_CHECK },
        { "12345678", 0x6C6A6866, 0, SP_STATUS_OK },
        { "123456789", 0x31, 1, SP_STATUS_OK },
        { "123456789", 0x30, 1, SP_STATUS_PAYLOAD_CHECK },
        { "A", 0, 1, SP_STATUS_OK }, // under 2 bytes the XOR counts as 0
        { "A", 0x41, 1, SP_STATUS_PAYLOAD_CHECK },
        { "123456789", 0xCBF43926, 2, SP_STATUS_OK },
        { "123456789", 0xCBF43927, 2, SP_STATUS_PAYLOAD_CHECK },
        { "123456789", 0, 9, SP_STATUS_OK }, // an unknown method compares with 0
        { "123456789", 1, 9, SP_STATUS_PAYLOAD_CHECK },
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(std::string(c.payload) + " method " + std::to_string(c.method));
        const std::vector<uint8_t> tag = { 0x88, static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
            static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 24), 0, 0, c.method };
        // A frame is looked at only with 48 bytes in hand: one follows.
        const std::vector<CapturedFrame> frames =
            Feed(Concat({ Frame(kAudio, 0, tag, Bytes(c.payload)), Trailing() }), kKzav);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].record.status, c.status);
    }

    // An encrypted payload is not checked.
    const std::vector<CapturedFrame> frames =
        Feed(Frame(kAudio, 0, { 0x89, 0x00, 0, 0, 0x88, 1, 0, 0, 0, 0, 0, 2 }, Bytes("123456789")), kKzav);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_OK);
    EXPECT_EQ(frames[0].record.encryptType, 1);
    EXPECT_EQ(frames[0].record.encryptLength, 9u);
}

TEST(KZAVStreamTest, PictureFrames)
{
    const std::vector<uint8_t> data = Pattern(70, 9);
    struct PictureCase {
        const char* type;
        int subType;
    };
    for (const PictureCase& c : { PictureCase { "JPEG", SP_SUBTYPE_JPEG }, PictureCase { "BMP ", SP_SUBTYPE_BMP },
             PictureCase { "TEXT", SP_SUBTYPE_TEXT } }) {
        SCOPED_TRACE(c.type);
        KzavFrameFields fields = Fields(kData, 0, {}, KzavPicturePayload(c.type, data));
        fields.subKind = 6;
        const std::vector<CapturedFrame> frames = Feed(BuildKzavFrame(fields), kKzav);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[0].record.frameKind, SP_FRAME_DATA);
        EXPECT_EQ(frames[0].record.frameSubType, c.subType);
        EXPECT_EQ(frames[0].payload, data);
    }

    // A head whose length does not end at the trailer fails, and a length
    // beyond the frame does not make the record reach past it.
    for (int delta : { -1, 1, 100000 }) {
        SCOPED_TRACE(delta);
        KzavFrameFields fields = Fields(kData, 0, {}, KzavPicturePayload("JPEG", data));
        fields.subKind = 6;
        const uint32_t length = static_cast<uint32_t>(static_cast<int>(data.size()) + delta);
        for (int i = 0; i < 4; ++i) {
            fields.payload[8 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        const std::vector<CapturedFrame> frames = Feed(BuildKzavFrame(fields), kKzav);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].record.status, SP_STATUS_PICTURE_CHECK);
        EXPECT_LE(frames[0].record.payloadLength, data.size());
    }

    // A payload too short for the head.
    KzavFrameFields fields = Fields(kData, 0, {}, Pattern(11, 1));
    fields.subKind = 6;
    const std::vector<CapturedFrame> frames = Feed(Concat({ BuildKzavFrame(fields), Trailing() }), kKzav);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].record.status, SP_STATUS_PICTURE_CHECK);
}

TEST(KZAVStreamTest, LaterFramesTakeTheKeyFrameInformation)
{
    // I frame: 320x240, codec byte 8 (encode type 4, attribute 1), 25 fps,
    // interlaced; tag 0x8A words and 0x8B byte.
    const std::vector<uint8_t> iTags = { 0x80, 0x01, 40, 30, 0x81, 0x00, 8, 25, 0x8B, 0x77, 0, 0 };
    const std::vector<uint8_t> ownTags = { 0x80, 0x00, 100, 100, 0x81, 0x00, 2, 5, 0x8A, 0x00, 2, 0, 0x34, 0x12, 0x78,
        0x56, 0x8B, 0x11, 0, 0 };
    const std::vector<uint8_t> stream = Concat({
        Frame(kVideoP, 0, ownTags, Pattern(20, 1)), // before any I frame
        Frame(kVideoI, 1, iTags, Pattern(20, 2)),
        Frame(kAudio, 0, { 0x83, 0x01, 14, 2 }, Pattern(20, 3)),
        Frame(kVideoP, 2, ownTags, Pattern(20, 4)),
        Frame(kVideoB, 3, ownTags, Pattern(20, 5)),
        Frame(kVideoNoKeyInfo, 4, ownTags, Pattern(20, 6)),
    });
    const std::vector<CapturedFrame> frames = Feed(stream, kKzav);
    ASSERT_EQ(frames.size(), 6u);

    const FrameRecord& early = frames[0].record;
    EXPECT_EQ(early.width, 0);
    EXPECT_EQ(early.encodeType, 0);
    EXPECT_EQ(early.frameRate, 0);

    const FrameRecord& key = frames[1].record;
    EXPECT_EQ(key.width, 320);
    EXPECT_EQ(key.height, 240);
    EXPECT_EQ(key.encodeType, SP_ENC_H264);
    EXPECT_EQ(key.videoAttr, 1);
    EXPECT_EQ(key.frameRate, 25);
    EXPECT_EQ(key.deinterlace, 1);
    EXPECT_EQ(key.tag8BByte, 0x77);

    EXPECT_EQ(frames[2].record.encodeType, 14); // the audio keeps its own codec

    for (size_t i : { 3u, 4u }) {
        SCOPED_TRACE(i);
        const FrameRecord& r = frames[i].record;
        EXPECT_EQ(r.width, 320);
        EXPECT_EQ(r.height, 240);
        EXPECT_EQ(r.encodeType, SP_ENC_H264);
        EXPECT_EQ(r.videoAttr, 1);
        EXPECT_EQ(r.frameRate, 25);
        EXPECT_EQ(r.deinterlace, 1);
        EXPECT_EQ(r.tag8AWords[0], 0);
        EXPECT_EQ(r.tag8BByte, 0x77);
    }

    // Subtype 8 keeps what its own tags say: codec byte 2 forces deinterlace 2.
    const FrameRecord& own = frames[5].record;
    EXPECT_EQ(own.frameSubType, SP_SUBTYPE_NO_KEY_INFO);
    EXPECT_EQ(own.width, 800);
    EXPECT_EQ(own.encodeType, SP_ENC_H264_CONTAINER);
    EXPECT_EQ(own.videoAttr, 2);
    EXPECT_EQ(own.frameRate, 5);
    EXPECT_EQ(own.deinterlace, 2);
    EXPECT_EQ(own.tag8AWords[0], 0x1234);
    EXPECT_EQ(own.tag8AWords[1], 0x5678);
}

TEST(KZAVStreamTest, SequenceGapGivesOneLostFrameReport)
{
    const std::vector<uint8_t> exempt = { 0x96, 0x01, 0x00, 0x00 };
    const std::vector<uint8_t> stream = Concat({
        Frame(kVideoI, 5, {}, Pattern(20, 1)),
        Frame(kVideoP, 6, {}, Pattern(20, 2)),
        Frame(kVideoP, 6, {}, Pattern(20, 3)),
        Frame(kVideoP, 9, {}, Pattern(20, 4)),
        Frame(kVideoP, 50, exempt, Pattern(20, 5)), // exempt: neither checked nor kept
        Frame(kAudio, 77, {}, Pattern(20, 6)), // audio is not checked
        Frame(kVideoP, 10, {}, Pattern(20, 7)),
    });
    const std::vector<CapturedFrame> frames = Feed(stream, kKzav);
    std::vector<std::pair<int, uint32_t>> got;
    for (const CapturedFrame& f : frames) {
        got.emplace_back(f.record.status, f.record.frameSeq);
    }
    const std::vector<std::pair<int, uint32_t>> expected = { { 0, 5 }, { 0, 6 }, { 0, 6 }, { SP_STATUS_LOST_FRAME, 8 },
        { 0, 9 }, { 0, 50 }, { 0, 77 }, { 0, 10 } };
    EXPECT_EQ(got, expected);
    ASSERT_EQ(frames.size(), expected.size());
    const FrameRecord& lost = frames[3].record;
    EXPECT_EQ(lost.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(lost.frameLength, 0u);
    EXPECT_EQ(lost.payload, nullptr);
    EXPECT_EQ(lost.streamType, 0);
}

TEST(KZAVStreamTest, PartialDecryptionOfWholeBlocks)
{
    // 40-byte payload; the encrypted part is 20 bytes at offset 4 (tag 0x95:
    // type byte 0, offset 4, length 20): one whole block and 4 bytes more.
    const std::vector<uint8_t> key = CountingKey(16);
    const std::vector<uint8_t> plain = Pattern(40, 0x21);
    std::vector<uint8_t> sent = plain;
    CSPAes aes;
    ASSERT_TRUE(aes.SetKey(key.data(), 16));
    uint32_t produced = 16;
    ASSERT_TRUE(aes.Encrypt(plain.data() + 4, 16, sent.data() + 4, &produced));
    const std::vector<uint8_t> tag = { 0x95, 0x00, 4, 0, 20, 0, 0, 0 };
    const std::vector<uint8_t> stream =
        Concat({ Frame(kVideoI, 1, tag, sent), Frame(kVideoP, 2, { 0x95, 0x00, 30, 0, 20, 0, 0, 0 }, sent) });
    const std::vector<uint8_t> original = stream;

    const std::vector<CapturedFrame> decrypted = Feed(stream, kKzav, 8192, key);
    ASSERT_EQ(decrypted.size(), 2u);
    EXPECT_EQ(decrypted[0].payload, plain);
    EXPECT_EQ(decrypted[0].record.encryptType, 1);
    EXPECT_EQ(decrypted[0].record.encryptOffset, 4);
    EXPECT_EQ(decrypted[0].record.encryptLength, 20u);
    EXPECT_EQ(decrypted[0].record.status, SP_STATUS_OK);
    // The frame bytes show the decrypted payload too, header and trailer kept.
    EXPECT_EQ(std::vector<uint8_t>(decrypted[0].frameBytes.begin() + 32, decrypted[0].frameBytes.end() - 8), plain);
    EXPECT_EQ(std::vector<uint8_t>(decrypted[0].frameBytes.begin(), decrypted[0].frameBytes.begin() + 24),
        std::vector<uint8_t>(original.begin(), original.begin() + 24));
    // A part that runs past the payload is left alone.
    EXPECT_EQ(decrypted[1].payload, sent);
    // The caller's input is not written to.
    EXPECT_EQ(stream, original);

    // Without a key, or with a key the decryptor refuses, nothing changes.
    for (const std::vector<uint8_t>& noKey : { std::vector<uint8_t> {}, CountingKey(20) }) {
        SCOPED_TRACE(noKey.size());
        const std::vector<CapturedFrame> frames = Feed(stream, kKzav, 8192, noKey);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].payload, sent);
        EXPECT_EQ(frames[0].record.encryptType, 1);
    }
}

TEST(KZAVStreamTest, DecryptionKeyTypes)
{
    const std::vector<uint8_t> key = CountingKey(32);
    CKZAVStream parser;
    EXPECT_EQ(parser.SetDecryptKey(1, key.data(), 32), SP_OK);
    EXPECT_EQ(parser.SetDecryptKey(1, key.data(), 24), SP_OK);
    EXPECT_EQ(parser.SetDecryptKey(2, key.data(), 16), SP_ERR_ARGUMENT);
    EXPECT_EQ(parser.SetDecryptKey(1, key.data(), 20), SP_ERR_ARGUMENT);
    EXPECT_EQ(parser.SetDecryptKey(0, nullptr, 0), SP_ERR_ARGUMENT);
}

// Each case walks one tag and then reads tag 0x80 (width 8 x 0x2A): the
// width shows that the walk landed on the next tag.
TEST(KZAVStreamTest, TagSizes)
{
    struct WalkCase {
        const char* name;
        bool zlav;
        std::vector<uint8_t> tag;
        int millisecond;
        uint8_t tagB4First;
    };
    const std::vector<WalkCase> cases = {
        { "unknown 0xC0, size byte 0 -> 4", false, { 0xC0, 0x00, 0xFF, 0xFF }, 0, 0 },
        { "unknown 0xC0, size byte 12 -> 12", false, { 0xC0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 0, 0 },
        { "unknown 0x9F -> 4 whatever byte 1", false, { 0x9F, 12, 0xFF, 0xFF }, 0, 0 },
        { "0x84 -> 4", false, { 0x84, 12, 0xFF, 0xFF }, 0, 0 },
        { "0xA0 millisecond", false, { 0xA0, 0x00, 0xE7, 0x03 }, 999, 0 },
        { "0xB0 size byte 2 -> 4", false, { 0xB0, 0x02, 0xFF, 0xFF }, 0, 0 },
        { "0xB1 size byte 5 -> 5", false, { 0xB1, 0x05, 1, 2, 3 }, 0, 0 },
        { "0xB2 size byte 0 -> 4", false, { 0xB2, 0x00, 1, 0 }, 0, 0 },
        { "0xB4 size byte 2 -> 4", false, { 0xB4, 0x02, 0xFF, 0xFF }, 0, 0 },
        { "0xB4 size byte 12 -> 12", false, { 0xB4, 12, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0 }, 0, 5 },
        { "0x99 1 x 1 table -> 24", false, Concat({ { 0x99, 1, 1, 0, 0, 0, 0, 0 }, std::vector<uint8_t>(16, 0xEE) }), 0,
            0 },
        { "0x9C 5-byte block -> 13", false, { 0x9C, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5 }, 0, 0 },
        { "ZLAV 0xB4 size byte 12 -> 12", true, { 0xB4, 12, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0 }, 0, 0 },
        { "ZLAV 0xB4 size byte 2 -> 2", true, { 0xB4, 0x02 }, 0, 0 },
        { "ZLAV 0xB5 size byte 0 -> 4", true, { 0xB5, 0x00, 0xFF, 0xFF }, 0, 0 },
        { "ZLAV 0xA0 unknown -> 4", true, { 0xA0, 0x00, 0xE7, 0x03 }, 0, 0 },
        { "ZLAV 0xB0 size byte 2 -> 2", true, { 0xB0, 0x02 }, 0, 0 },
        { "ZLAV 0xB3 size byte 0 -> 4", true, { 0xB3, 0x00, 0, 0 }, 0, 0 },
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The ZLAV 0xB0 and 0xB3 tags read 8 bytes although they step fewer:
        // the tags behind them keep those reads inside the extension.
        const std::vector<uint8_t> tags = Concat({ c.tag, { 0x80, 0x00, 0x2A, 0x10, 0x84, 0, 0, 0 } });
        const std::vector<CapturedFrame> frames =
            Feed(Frame(kVideoNoKeyInfo, 0, tags, Pattern(16, 1), c.zlav), c.zlav ? kZlav : kKzav);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].record.status, SP_STATUS_OK);
        EXPECT_EQ(frames[0].record.width, 0x2A * 8);
        EXPECT_EQ(frames[0].record.millisecond, c.millisecond);
        EXPECT_EQ(frames[0].record.tagB4Bytes[0], c.tagB4First);
        EXPECT_EQ(frames[0].record.streamType, c.zlav ? kZlav : kKzav);
    }
}

TEST(KZAVStreamTest, AudioFormat)
{
    struct AudioCase {
        bool zlav;
        std::vector<uint8_t> tag;
        int encodeType;
        int sampleRate;
        int bits;
        int channels;
        uint32_t bitRate;
    };
    const AudioCase cases[] = {
        { false, { 0x83, 1, 14, 0 }, 14, 8000, 16, 1, 0 },
        { false, { 0x83, 2, 10, 200 }, 22, 8000, 16, 2, 0 },
        { false, { 0x83, 1, 7, 9 }, 7, 48000, 8, 1, 0 },
        { false, { 0x83, 1, 0x30, 13 }, 0x30, 64000, 8, 1, 0 },
        { false, { 0x83, 1, 26, 14 }, 26, 8000, 16, 1, 0 },
        { false, { 0x8C, 0, 2, 10, 8, 21, 0, 0 }, 22, 44100, 16, 2, 384000 },
        { false, { 0x8C, 0, 1, 14, 2, 3, 0, 0 }, 14, 8000, 16, 1, 5300 },
        { false, { 0x8C, 0, 1, 14, 2, 22, 0, 0 }, 14, 8000, 16, 1, 0 },
        { true, { 0x8C, 0, 1, 14, 2, 2, 0, 0 }, 14, 8000, 16, 1, 32000 },
        { true, { 0x8C, 0, 1, 14, 2, 3, 0, 0 }, 14, 8000, 16, 1, 0 },
    };
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.tag));
        const std::vector<CapturedFrame> frames =
            Feed(Frame(kAudio, 0, c.tag, Pattern(32, 1), c.zlav), c.zlav ? kZlav : kKzav);
        ASSERT_EQ(frames.size(), 1u);
        const FrameRecord& r = frames[0].record;
        EXPECT_EQ(r.frameKind, SP_FRAME_AUDIO);
        EXPECT_EQ(r.encodeType, c.encodeType);
        EXPECT_EQ(r.sampleRate, c.sampleRate);
        EXPECT_EQ(r.bitsPerSample, c.bits);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.audioBitRate, c.bitRate);
    }
}

TEST(KZAVStreamTest, HeaderFieldsAndKinds)
{
    struct KindCase {
        uint8_t kind;
        uint8_t subKind;
        int frameKind;
        int subType;
    };
    const KindCase cases[] = {
        { 0xFD, 0, 1, 0 },
        { 0xFD, 1, 1, 18 },
        { 0xFD, 2, 1, 20 },
        { 0xFC, 0, 1, 1 },
        { 0xFC, 1, 1, 19 },
        { 0xFE, 0, 1, 2 },
        { 0xFB, 0, 1, 8 },
        { 0xF0, 3, 2, 0 },
        { 0xF1, 0, 3, 15 },
        { 0xF1, 5, 3, 7 },
        { 0xF1, 14, 3, 11 },
        { 0xF1, 15, 3, 0 },
        { 0x55, 0, 3, 256 },
        { 0x55, 9, 3, 9 },
        { 0x12, 0, 0, 0 },
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.subKind));
        KzavFrameFields fields = Fields(c.kind, 0, {}, Pattern(20, 1));
        fields.subKind = c.subKind;
        const std::vector<CapturedFrame> frames = Feed(BuildKzavFrame(fields), kKzav);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].record.frameKind, c.frameKind);
        EXPECT_EQ(frames[0].record.frameSubType, c.subType);
    }

    KzavFrameFields fields = Fields(kVideoI, 0x01020304, { 0x81, 0, 99, 0, 0x94, 7, 8, 0 }, Pattern(25, 1));
    fields.packedTime = PackKzavTime(2063, 12, 31, 23, 59, 58);
    fields.timeStamp = 0xBEEF;
    const std::vector<uint8_t> frame = BuildKzavFrame(fields);
    const std::vector<CapturedFrame> frames = Feed(frame, kKzav);
    ASSERT_EQ(frames.size(), 1u);
    const FrameRecord& r = frames[0].record;
    EXPECT_EQ(r.year, 2063);
    EXPECT_EQ(r.month, 12);
    EXPECT_EQ(r.day, 31);
    EXPECT_EQ(r.hour, 23);
    EXPECT_EQ(r.minute, 59);
    EXPECT_EQ(r.second, 58);
    EXPECT_EQ(r.timeStamp, 0xBEEFu);
    EXPECT_EQ(r.frameSeq, 0x01020304u);
    EXPECT_EQ(r.streamType, SP_STREAM_KZAV_TAG94);
    EXPECT_EQ(r.tag94Bytes[0], 7);
    EXPECT_EQ(r.encodeType, 0); // unknown codec byte
    EXPECT_EQ(r.videoAttr, 15);
    EXPECT_EQ(frames[0].frameBytes, frame);
    EXPECT_EQ(frames[0].payload, Pattern(25, 1));

    fields.zlav = true;
    const std::vector<CapturedFrame> zlav = Feed(BuildKzavFrame(fields), kZlav);
    ASSERT_EQ(zlav.size(), 1u);
    EXPECT_EQ(zlav[0].record.streamType, SP_STREAM_KZAV_TAG94);
}

TEST(KZAVStreamTest, TagFieldsAndOwnedData)
{
    const std::vector<uint8_t> tags = Concat({
        { 0x85, 1, 2, 3 },
        { 0x91, 4, 5, 6, 0, 0, 0, 0 },
        { 0x92, 0, 0x34, 0x12, 0x78, 0x56, 0, 0 },
        { 0x93, 9, 8, 7, 6, 0, 0, 0 },
        { 0x96, 0, 0x42, 0 },
        { 0x9A, 0x11, 1, 0, 2, 0, 3, 0 },
        { 0x9B, 1, 2, 3, 4, 0, 0, 0 },
        { 0x9C, 0x01, 0x02, 0x03, 4, 0, 0, 1, 0xD1, 0xD2, 0xD3, 0xD4 },
        { 0x99, 1, 1, 0x22, 0, 0x33, 0, 0 },
        std::vector<uint8_t>(16, 0x99),
        { 0xB0, 11, 0xCD, 0xAB, 0, 0, 0, 3, 0xB7, 0xB8, 0xB9 },
        { 0xB1, 6, 0xE1, 0xE2, 0xE3, 0xE4 },
        { 0xB2, 0, 3, 0 },
        { 0xB3, 8, 0x01, 0x00, 0x0A, 0x0B, 0x02, 0x00 },
        { 0xB4, 4, 2, 3 },
        { 0x8A, 0, 1, 0, 0x10, 0, 0x20, 0 },
        { 0x8B, 0x5C, 0, 0 },
    });
    const std::vector<uint8_t> frame = Frame(kVideoI, 100, tags, Pattern(40, 1));
    Session session(kKzav);
    ASSERT_TRUE(session.Valid());
    const std::vector<FrameRecord> records = session.Input(frame);
    ASSERT_EQ(records.size(), 1u);
    const FrameRecord& r = records[0];
    EXPECT_EQ(r.status, SP_STATUS_OK);
    EXPECT_EQ(std::vector<uint8_t>(r.tag85Bytes, r.tag85Bytes + 3), (std::vector<uint8_t> { 1, 2, 3 }));
    EXPECT_EQ(std::vector<uint8_t>(r.tag91Bytes, r.tag91Bytes + 3), (std::vector<uint8_t> { 4, 5, 6 }));
    EXPECT_EQ(r.tag92Words[0], 0x1234);
    EXPECT_EQ(r.tag92Words[1], 0x5678);
    EXPECT_EQ(r.tag93Present, 1);
    EXPECT_EQ(r.tag93Values[0], 9);
    EXPECT_EQ(r.tag93Values[3], 6);
    EXPECT_EQ(r.tag96Bytes[1], 0x42);
    EXPECT_EQ(r.tag9AByte, 0x11);
    EXPECT_EQ(r.tag9AWords[2], 3);
    EXPECT_EQ(r.tag9BBytes[3], 4);
    EXPECT_EQ(r.tag9CId, 0x030201u);
    EXPECT_EQ(r.tag9CLength, 4);
    EXPECT_EQ(r.tag9CFlag1, 1);
    EXPECT_EQ(r.tag9CFlag2, 0);
    ASSERT_NE(r.tag9CData, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.tag9CData, r.tag9CData + 4), (std::vector<uint8_t> { 0xD1, 0xD2, 0xD3, 0xD4 }));
    // The table offset counts from the start of the frame.
    EXPECT_EQ(r.tag99Count1, 1);
    EXPECT_EQ(r.tag99Word1, 0x22);
    EXPECT_EQ(r.tag99Word2, 0x33);
    EXPECT_EQ(r.tag99TableLength, 16);
    EXPECT_EQ(frame[r.tag99TableOffset], 0x99);
    EXPECT_EQ(frame[r.tag99TableOffset - 8], 0x99); // the tag head itself
    EXPECT_EQ(r.tagB0Length, 3);
    EXPECT_EQ(r.tagB0Word, 0xABCD);
    ASSERT_NE(r.tagB0Data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.tagB0Data, r.tagB0Data + 3), (std::vector<uint8_t> { 0xB7, 0xB8, 0xB9 }));
    EXPECT_EQ(r.tagB1Length, 4);
    ASSERT_NE(r.tagB1Data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.tagB1Data, r.tagB1Data + 4), (std::vector<uint8_t> { 0xE1, 0xE2, 0xE3, 0xE4 }));
    EXPECT_EQ(r.refFrameSeq, 97u);
    EXPECT_EQ(r.tagB3Value, 0x00020001u);
    EXPECT_EQ(r.tagB3Bytes[0], 0x0A);
    EXPECT_EQ(r.tagB3Bytes[1], 0x0B);
    EXPECT_EQ(r.tagB4Bytes[0], 3);
    EXPECT_EQ(r.tagB4Bytes[1], 2);
    EXPECT_EQ(r.tagB4DataLength, 48);
    EXPECT_EQ(frame[r.tagB4DataOffset - 4], 0xB4);
    EXPECT_EQ(r.encodeType, SP_ENC_MPEG4);
    EXPECT_EQ(r.deinterlace, 2);
    EXPECT_EQ(r.tag8AWords[1], 0x20);
    EXPECT_EQ(r.tag8BByte, 0x5C);
    // The tag data does not point into the input.
    EXPECT_TRUE(r.tag9CData < r.frameData || r.tag9CData >= r.frameData + r.frameLength);

    // The next frame with the same tags brings its own data.
    const std::vector<uint8_t> second =
        Frame(kVideoP, 101, { 0x9C, 0, 0, 0, 2, 0, 1, 1, 0x5A, 0x5B, 0xB1, 3, 0x77, 0 }, Pattern(40, 2));
    const std::vector<FrameRecord> next = session.Input(second);
    ASSERT_EQ(next.size(), 1u);
    ASSERT_NE(next[0].tag9CData, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(next[0].tag9CData, next[0].tag9CData + 2), (std::vector<uint8_t> { 0x5A, 0x5B }));
    EXPECT_EQ(next[0].tag9CFlag1, 0);
    EXPECT_EQ(next[0].tagB1Length, 1);
    EXPECT_EQ(next[0].tagB1Data[0], 0x77);
    EXPECT_EQ(next[0].tagB0Data, nullptr);

    // Both frames in one input: the first record still shows its own data.
    std::vector<uint8_t> joined = frame;
    joined.insert(joined.end(), second.begin(), second.end());
    Session together(kKzav);
    const std::vector<FrameRecord> both = together.Input(joined);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(both[0].tag9CData, both[0].tag9CData + 4),
        (std::vector<uint8_t> { 0xD1, 0xD2, 0xD3, 0xD4 }));
    EXPECT_EQ(std::vector<uint8_t>(both[0].tagB1Data, both[0].tagB1Data + 4),
        (std::vector<uint8_t> { 0xE1, 0xE2, 0xE3, 0xE4 }));
    EXPECT_EQ(std::vector<uint8_t>(both[1].tag9CData, both[1].tag9CData + 2), (std::vector<uint8_t> { 0x5A, 0x5B }));
}

TEST(KZAVStreamTest, TagRunningPastTheExtensionStopsTheWalk)
{
    // E = 16: tag 0x80 is read; tag 0x9C at offset 4 declares 40 data bytes,
    // and tag 0xB1 with size 200 would run past the end as well.
    for (const std::vector<uint8_t>& cut : { std::vector<uint8_t> { 0x9C, 1, 0, 0, 40, 0, 0, 0, 0x81, 0, 8, 25 },
             std::vector<uint8_t> { 0xB1, 200, 0, 0, 0, 0, 0, 0, 0x81, 0, 8, 25 },
             std::vector<uint8_t> { 0x99, 2, 2, 0, 0, 0, 0, 0, 0x81, 0, 8, 25 } }) {
        SCOPED_TRACE(cut[0]);
        const std::vector<uint8_t> tags = Concat({ { 0x80, 0, 10, 10 }, cut });
        const std::vector<uint8_t> payload = Pattern(64, 0xC0);
        const std::vector<CapturedFrame> frames = Feed(Frame(kVideoNoKeyInfo, 0, tags, payload), kKzav);
        ASSERT_EQ(frames.size(), 1u);
        const FrameRecord& r = frames[0].record;
        EXPECT_EQ(r.status, SP_STATUS_OK);
        EXPECT_EQ(r.width, 80);
        EXPECT_EQ(r.tag9CLength, 0);
        EXPECT_EQ(r.tag9CData, nullptr);
        EXPECT_EQ(r.tagB1Length, 0);
        EXPECT_EQ(r.tag99TableLength, 0);
        EXPECT_EQ(r.encodeType, 0); // the 0x81 behind the cut tag is never reached
        EXPECT_EQ(frames[0].payload, payload);
    }

    // Through ParseOneFrame with the extension at the very end of a heap
    // block of exactly the frame's size, so that a read past it is seen by
    // the address sanitizer.  Each tail is a tag cut off by the end.
    const std::vector<std::vector<uint8_t>> tails = { { 0x9C, 0, 0, 0, 10, 0, 0, 0 }, { 0xB1, 9, 1, 2 },
        { 0xB0, 9, 0, 0, 0, 0, 0 }, { 0x82, 0, 0, 0, 0, 0, 0 }, { 0xB3, 3, 0, 0, 0 }, { 0x99, 1, 1, 0, 0, 0, 0, 0 },
        { 0xC1 }, { 0xB2, 0 }, { 0x8C, 0, 0 } };
    for (const std::vector<uint8_t>& tail : tails) {
        SCOPED_TRACE(tail[0]);
        const std::vector<uint8_t> tags = Concat({ { 0x80, 0, 10, 10 }, tail });
        KzavFrameFields fields = Fields(kVideoI, 0, tags, {});
        std::vector<uint8_t> built = BuildKzavFrame(fields);
        built.resize(24 + tags.size()); // no payload, no trailer
        auto exact = std::make_unique<uint8_t[]>(built.size());
        std::memcpy(exact.get(), built.data(), built.size());
        for (bool zlav : { false, true }) {
            exact[0] = zlav ? 'Z' : 'K';
            exact[1] = zlav ? 'L' : 'Z';
            std::unique_ptr<CKZAVStream> parser =
                zlav ? std::unique_ptr<CKZAVStream>(new CZLAVStream) : std::make_unique<CKZAVStream>();
            FrameRecord frame {};
            frame.frameData = exact.get();
            frame.frameLength = static_cast<uint32_t>(built.size());
            uint8_t block[80] = {};
            ASSERT_EQ(parser->ParseOneFrame(block, &frame), SP_OK);
            EXPECT_EQ(frame.width, 80);
            EXPECT_EQ(frame.payloadLength, 0u);
            EXPECT_EQ(frame.tag9CData, nullptr);
            EXPECT_EQ(frame.tagB1Data, nullptr);
            EXPECT_EQ(frame.tagB0Data, nullptr);
        }
    }
}

TEST(KZAVStreamTest, ParseOneFrame)
{
    const std::vector<uint8_t> payload = Pattern(50, 3);
    std::vector<uint8_t> frame = Frame(kVideoP, 3, { 0x80, 0, 20, 15, 0x81, 0, 2, 30 }, payload);
    uint8_t block[80] = {};
    CKZAVStream parser;

    FrameRecord r {};
    r.frameData = frame.data();
    r.frameLength = static_cast<uint32_t>(frame.size());
    ASSERT_EQ(parser.ParseOneFrame(block, &r), SP_OK);
    EXPECT_EQ(r.frameKind, SP_FRAME_VIDEO);
    EXPECT_EQ(r.frameSubType, SP_SUBTYPE_P);
    // A P frame keeps its own tags here: no key-frame information is applied.
    EXPECT_EQ(r.width, 160);
    EXPECT_EQ(r.encodeType, SP_ENC_H264_CONTAINER);
    EXPECT_EQ(r.deinterlace, 2);
    EXPECT_EQ(r.payload, frame.data() + 32);
    EXPECT_EQ(r.payloadLength, 50u);

    // Given fewer bytes than the header says, the payload stops at the end.
    FrameRecord shortRecord {};
    shortRecord.frameData = frame.data();
    shortRecord.frameLength = 32 + 20;
    ASSERT_EQ(parser.ParseOneFrame(block, &shortRecord), SP_OK);
    EXPECT_EQ(shortRecord.payloadLength, 20u);

    FrameRecord bad {};
    bad.frameData = frame.data();
    bad.frameLength = 23;
    EXPECT_EQ(parser.ParseOneFrame(block, &bad), SP_ERR_ARGUMENT);
    bad.frameLength = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(parser.ParseOneFrame(nullptr, &bad), SP_ERR_ARGUMENT);
    bad.frameLength = 24 + 7; // E = 8 is longer than what follows the header
    EXPECT_EQ(parser.ParseOneFrame(block, &bad), SP_ERR_ARGUMENT);
    bad.frameLength = static_cast<uint32_t>(frame.size());
    CZLAVStream zlav;
    EXPECT_EQ(zlav.ParseOneFrame(block, &bad), SP_ERR_ARGUMENT); // "KZAV" is no ZLAV magic
    frame[0] = 'k';
    EXPECT_EQ(parser.ParseOneFrame(block, &bad), SP_ERR_ARGUMENT);
}

TEST(KZAVStreamTest, FrameLengthLimit)
{
    // The largest frame is taken once its last byte is there.
    const uint32_t largest = 0x13FFFFF;
    std::vector<uint8_t> big = Frame(kVideoI, 1, {}, std::vector<uint8_t>(largest - 32, 0x5E));
    ASSERT_EQ(big.size(), largest);
    Session session(kKzav);
    ASSERT_TRUE(session.Valid());
    const size_t piece = 1048576;
    size_t position = 0;
    while (position + piece < big.size()) {
        EXPECT_TRUE(session.Input(big.data() + position, piece).empty());
        position += piece;
    }
    EXPECT_TRUE(session.Input(big.data() + position, big.size() - position - 1).empty());
    const std::vector<FrameRecord> records = session.Input(big.data() + big.size() - 1, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, SP_STATUS_OK);
    EXPECT_EQ(records[0].frameLength, largest);
    EXPECT_EQ(records[0].payloadLength, largest - 32);

    // One more is no frame, even when all its bytes are there.
    KzavFrameFields fields = Fields(kVideoI, 1, {}, Pattern(100, 1));
    fields.lengthField = largest + 1;
    const std::vector<CapturedFrame> rejected = Feed(Concat({ BuildKzavFrame(fields), Trailing() }), kKzav);
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[0].record.status, SP_STATUS_UNREADABLE);
}

TEST(KZAVStreamTest, WaitsForFortyEightBytes)
{
    // A 40-byte frame and the first 7 bytes of the next: 47 bytes after the
    // magic are not enough to look at the header.
    const std::vector<uint8_t> first = Frame(kVideoI, 1, {}, Pattern(8, 1));
    const std::vector<uint8_t> second = Frame(kVideoP, 2, {}, Pattern(40, 2));
    ASSERT_EQ(first.size(), 40u);
    const std::vector<uint8_t> stream = Concat({ first, second });
    Session session(kKzav);
    ASSERT_TRUE(session.Valid());
    EXPECT_TRUE(session.Input(stream.data(), 47).empty());
    std::vector<FrameRecord> records = session.Input(stream.data() + 47, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frameLength, 40u);
    EXPECT_EQ(records[0].frameSeq, 1u);
    records = session.Input(stream.data() + 48, stream.size() - 48);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].frameSeq, 2u);
}

TEST(KZAVStreamTest, FlushDeliversAShortLastFrameAndADamagedTail)
{
    // A last frame of 40 bytes never has 48 bytes after its magic.
    const std::vector<uint8_t> shortLast = Frame(kVideoP, 2, {}, Pattern(8, 1));
    Session session(kKzav);
    ASSERT_TRUE(session.Valid());
    EXPECT_TRUE(session.Input(shortLast).empty());
    std::vector<FrameRecord> records = session.Flush();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, SP_STATUS_OK);
    EXPECT_EQ(records[0].frameLength, 40u);

    // A frame whose trailer is cut off: the bytes up to the end come back
    // as one damaged record, so that a host's position reaches the end.
    std::vector<uint8_t> cut = Frame(kVideoI, 1, {}, Pattern(100, 2));
    cut.resize(cut.size() - 3);
    Session damaged(kKzav);
    EXPECT_TRUE(damaged.Input(cut).empty());
    records = damaged.Flush();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, SP_STATUS_UNREADABLE);
    EXPECT_EQ(records[0].frameLength, cut.size());
}

namespace {

// A stream with every kind of record: good video, audio, data and picture
// frames, a damaged frame, a stray trailer, a sequence gap, an encrypted
// frame and a large frame.
std::vector<uint8_t> MixedStream(bool zlav, const std::vector<uint8_t>& key)
{
    std::vector<uint8_t> stream;
    auto add = [&](KzavFrameFields fields) {
        fields.zlav = zlav;
        AppendBytes(&stream, BuildKzavFrame(fields));
    };
    add(Fields(kVideoI, 1, { 0x80, 0, 88, 72, 0x81, 0, 8, 25, 0xA0, 0, 0x10, 0x01 }, Pattern(300, 1)));
    add(Fields(kVideoP, 2, {}, Pattern(1000, 2)));
    add(Fields(kAudio, 0, { 0x83, 1, 14, 2 }, Pattern(160, 3)));
    KzavFrameFields damaged = Fields(kVideoP, 3, {}, Pattern(90, 4));
    damaged.checksumDelta = 1;
    add(damaged);
    AppendBytes(&stream, Bytes(zlav ? "zlav" : "kzav"));
    add(Fields(kVideoP, 5, { 0x96, 0, 1, 0 }, Pattern(400, 5)));
    KzavFrameFields picture = Fields(kData, 0, {}, KzavPicturePayload("JPEG", Pattern(500, 6)));
    picture.subKind = 6;
    add(picture);

    std::vector<uint8_t> plain = Pattern(200, 7);
    std::vector<uint8_t> sent = plain;
    CSPAes aes;
    aes.SetKey(key.data(), static_cast<int>(key.size()));
    uint32_t produced = 96;
    aes.Encrypt(plain.data() + 8, 100, sent.data() + 8, &produced);
    add(Fields(kVideoP, 6, { 0x95, 0, 8, 0, 100, 0, 0, 0 }, sent));

    add(Fields(kAudio, 0, { 0x88, 0x26, 0x39, 0xF4, 0xCB, 0, 0, 2 }, Bytes("123456789")));
    add(Fields(kVideoI, 7, { 0x82, 1, 0, 0, 0x80, 0x07, 0x38, 0x04, 0x81, 0, 12, 30 }, Pattern(30000, 8)));
    add(Fields(kVideoP, 8, { 0x9C, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3 }, Pattern(100, 9)));
    return stream;
}

} // namespace

// The conformance series feeds the same streams, from tests/data/kzav (made
// by make_mixed_streams.py), in pieces of every size and compares the
// records.
TEST(KZAVStreamTest, MixedStreamGivesEveryKindOfRecord)
{
    const std::vector<uint8_t> key = CountingKey(32);
    for (bool zlav : { false, true }) {
        SCOPED_TRACE(zlav ? "ZLAV" : "KZAV");
        const std::vector<uint8_t> stream = MixedStream(zlav, key);
        EXPECT_EQ(ReadTestFile(zlav ? "kzav/mixed.zlav" : "kzav/mixed.kzav"), stream) << "remake the fixture";
        EXPECT_EQ(ReadTestFile("kzav/mixed.key"), key);
        // Each record shows the very bytes it accounts for, also when its
        // frame straddles pieces of input (the series compares only the
        // payloads; the decrypted frame, number 8, differs in its payload).
        for (size_t blockSize : { 1, 188 }) {
            SCOPED_TRACE(blockSize);
            const std::vector<CapturedFrame> pieces = Feed(stream, zlav ? kZlav : kKzav, blockSize, key);
            for (size_t i = 0; i < pieces.size(); ++i) {
                const FrameRecord& r = pieces[i].record;
                if (r.frameLength != 0 && i != 8) {
                    ASSERT_LE(pieces[i].offset + r.frameLength, stream.size());
                    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(pieces[i].offset);
                    EXPECT_EQ(pieces[i].frameBytes, std::vector<uint8_t>(from, from + r.frameLength)) << i;
                }
            }
        }
        const std::vector<CapturedFrame> frames = Feed(stream, zlav ? kZlav : kKzav, 8192, key);
        // Every byte is in some record; one lost-frame report.
        ASSERT_EQ(frames.size(), 12u);
        EXPECT_EQ(frames.back().offset + frames.back().record.frameLength, stream.size());
        std::vector<int> statuses;
        for (const CapturedFrame& frame : frames) {
            statuses.push_back(frame.record.status);
        }
        const int damaged = zlav ? SP_STATUS_HEADER_CHECKSUM : SP_STATUS_UNREADABLE;
        EXPECT_EQ(statuses, (std::vector<int> { 0, 0, 0, damaged, 5, 7, 0, 0, 0, 0, 0, 0 }));
        EXPECT_EQ(frames[7].payload, Pattern(500, 6));
        EXPECT_EQ(frames[8].payload, Pattern(200, 7));
        EXPECT_EQ(frames[10].record.width, 1920);
        EXPECT_EQ(frames[11].record.width, 1920); // taken from the I frame before
    }
}

TEST(KZAVStreamTest, DetectedStreamsGiveTheSameRecords)
{
    const std::vector<uint8_t> key = CountingKey(16);
    for (bool zlav : { false, true }) {
        SCOPED_TRACE(zlav ? "ZLAV" : "KZAV");
        const std::vector<uint8_t> stream = MixedStream(zlav, key);
        const std::vector<CapturedFrame> forced = Feed(stream, zlav ? kZlav : kKzav, 4096, key);
        const std::vector<CapturedFrame> detected = Feed(stream, 0, 4096, key);
        ASSERT_EQ(detected.size(), forced.size());
        for (size_t i = 0; i < forced.size(); ++i) {
            EXPECT_EQ(DescribeRecord(detected[i]), DescribeRecord(forced[i]));
        }
        EXPECT_EQ(detected[0].record.streamType, zlav ? kZlav : kKzav);
    }
}

// A declared length too short for the header, the extension and the trailer
// is no frame, even when the last 8 bytes it declares read as a trailer
// (here lying inside the extension): taken as a frame, its payload length
// would come out as 2^32 - 8 and a host would copy 4 GiB past the frame.
TEST(KZAVStreamTest, LengthShorterThanHeaderExtensionAndTrailerIsNoFrame)
{
    for (bool zlav : { false, true }) {
        SCOPED_TRACE(zlav ? "ZLAV" : "KZAV");
        constexpr uint8_t kDeclared = 32; // the header and its 8 extension bytes
        KzavFrameFields fields = Fields(kVideoI, 1, {}, {}, zlav);
        fields.tags = zlav ? Bytes("zlav") : Bytes("kzav");
        fields.tags.insert(fields.tags.end(), { kDeclared, 0, 0, 0 });
        fields.lengthField = kDeclared;
        std::vector<uint8_t> shortFrame = BuildKzavFrame(fields);
        shortFrame.resize(kDeclared);
        const std::vector<uint8_t> tail = Trailing(zlav);
        // The records are looked at without touching their payloads.
        Session session(zlav ? kZlav : kKzav);
        ASSERT_TRUE(session.Valid());
        std::vector<FrameRecord> frames = session.Input(Concat({ shortFrame, tail }));
        for (const FrameRecord& record : session.Flush()) {
            frames.push_back(record);
        }
        ASSERT_EQ(frames.size(), 2u);
        // The search for the next frame takes the trailer-like bytes along.
        EXPECT_EQ(frames[0].status, SP_STATUS_UNREADABLE);
        EXPECT_EQ(frames[0].frameLength, kDeclared);
        EXPECT_LE(frames[0].payloadLength, frames[0].frameLength);
        EXPECT_EQ(frames[1].status, SP_STATUS_OK);
        EXPECT_EQ(frames[1].frameLength, tail.size());
    }
}

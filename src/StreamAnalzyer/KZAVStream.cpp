/*
 * Turns KZAV frames, and those of the ZLAV twin format, into frame records with their tags,
 * payload and check results. IsFrameStart notes which magic was met, BuildFrame relies on that
 * note, checks the layout and has ParseExtension fill the record and m_tags, and CheckFrameEnd
 * then uses m_tags to verify the payload. Picture settings pass from key frames to later P and B
 * frames through m_keyFrame. A record's pointers may lead into the input, into a decrypted copy or
 * into this object's tag buffers, so they are short-lived. ParseOneFrame is a separate entrance
 * for a frame that is already cut.
 */
#include "KZAVStream.h"

#include "Crc32.h"
#include "LogicData.h"
#include "MediaTables.h"
#include "PackedTime.h"
#include "common/ByteOrder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <span>

namespace Korzan::StreamParser {

namespace {

// A frame of this sub-kind carries a picture, whatever its kind byte.
constexpr uint8_t kSubKindPicture = 6;

// The picture head: 4-character type, CRC-32 and length of the picture data.
constexpr uint32_t kPictureHeadSize = 12;
constexpr uint32_t kPictureBmp = FourCCBE("BMP ");
constexpr uint32_t kPictureJpeg = FourCCBE("JPEG");
constexpr uint32_t kPictureText = FourCCBE("TEXT");

// Payload check methods of tag 0x88.
constexpr uint8_t kCheckAdditive = 0;
constexpr uint8_t kCheckXor = 1;
constexpr uint8_t kCheckCrc32 = 2;

// Encryption types: tag 0x89 knows 1 to 3, tag 0x95 1 to 7; only 1 (AES)
// is decrypted.
constexpr int kMaxWholeEncryptType = 3;
constexpr int kMaxPartEncryptType = 7;
constexpr int kEncryptAes = 1;
constexpr int kKeyTypeAes = 1;

// Tags at and above this carry their size in byte 1 (4 when it is 0).
constexpr uint8_t kKzavFirstSizedTag = 0xB5;
// In ZLAV 0xB4 is an ordinary sized tag to be stepped over, while ReadTag decodes it for KZAV.
constexpr uint8_t kZlavFirstSizedTag = 0xB4;
// Tags 0xB0, 0xB1, 0xB3 and 0xB4 of KZAV with a size byte up to this are
// ignored as 4-byte tags.
constexpr uint8_t kMaxIgnoredSize = 2;
// The size of most tags, and of a sized tag whose size byte is 0.
constexpr size_t kShortTagSize = 4;
constexpr size_t kLongTagSize = 8;

// Data sub-kind byte 0 to 14 of kind 0xF1 to frameSubType.
constexpr int32_t kDataSubTypes[] = { 15, 0, 0, 0, 0, 7, 0, 0, 13, 12, 10, 9, 17, 14, 11 };
// Audio bit-rate codes 1 to 21 of tag 0x8C, in bits per second.
constexpr uint32_t kAudioBitRates[] = { 0, 16000, 32000, 5300, 6300, 8000, 24000, 40000, 48000, 56000, 64000, 80000,
    96000, 112000, 128000, 144000, 160000, 192000, 224000, 256000, 320000, 384000 };
constexpr int kZlavMaxBitRateCode = 2;

// Audio codec byte 10 is delivered as G.711 mu-law.
constexpr uint8_t kAudioCodecMuLawByte = 10;
constexpr int32_t kAudioEncodeMuLaw = SP_ENC_AUDIO_G711U;

// Adds the payload up as little-endian 32-bit words, wrapping modulo 2^32. The bytes 01 00 00 00
// 02 01 give 1 + 0x0102 = 0x0103.
uint32_t AdditiveCheck(const uint8_t* bytes, uint32_t length) noexcept
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        sum += LoadLE32(bytes + i);
    }
    // The 1 to 3 bytes left over count as one word with zero high bytes.
    switch (length - i) {
    case 3:
        return sum + LoadLE24(bytes + i);
    case 2:
        return sum + LoadLE16(bytes + i);
    case 1:
        return sum + bytes[i];
    default:
        return sum;
    }
}

uint32_t XorCheck(const uint8_t* bytes, uint32_t length) noexcept
{
    // A payload of a single byte yields 0 and not the byte itself, so its tag must hold 0 to pass.
    if (length < 2) {
        return 0;
    }
    uint8_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        value ^= bytes[i];
    }
    // The result is one byte widened to 32 bits: 0x12 and 0x34 give 0x26. A tag value above 0xFF
    // therefore cannot match.
    return value;
}

// Scan information of tags 0x80 and 0x82.
int32_t DeinterlaceFromByte(uint8_t value) noexcept
{
    switch (value) {
    case 1:
        return 1;
    case 2:
        return 0;
    default:
        return 2;
    }
}

void ApplyVideoCodec(uint8_t codecByte, FrameRecord* frame) noexcept
{
    const VideoCodecByte codec = KzavVideoCodecFromByte(codecByte);
    frame->encodeType = codec.encodeType;
    // Some codec bytes say nothing about videoAttr; the value already in the record then stays.
    if (codec.videoAttr != VideoCodecByte::kKeepVideoAttr) {
        frame->videoAttr = codec.videoAttr;
    }
}

void ApplyAudioFormat(uint8_t channels, uint8_t codec, uint8_t rateIndex, FrameRecord* frame) noexcept
{
    frame->channels = channels;
    frame->encodeType = codec == kAudioCodecMuLawByte ? kAudioEncodeMuLaw : codec;
    // Looked up by the codec byte from the tag, not by the encode type just stored, which differs
    // for mu-law.
    frame->bitsPerSample = AudioBitsPerSample(codec);
    frame->sampleRate = AudioSampleRateFromIndex(rateIndex);
}

// Matches the sub-types that SetKinds gives to kind 0xFD. Frames of these sub-types supply the
// picture settings for those that follow.
bool IsKeyFrameSubType(int32_t subType) noexcept
{
    return subType == SP_SUBTYPE_I || subType == SP_SUBTYPE_I_18 || subType == SP_SUBTYPE_I_20;
}

// SP_SUBTYPE_NO_KEY_INFO is left out on purpose of the selection: such a video frame neither saves
// settings nor receives them, so what its own tags say stands.
bool TakesKeyFrameInfo(int32_t subType) noexcept
{
    return subType == SP_SUBTYPE_P || subType == SP_SUBTYPE_P_19 || subType == SP_SUBTYPE_B;
}

void SetKinds(uint8_t kind, uint8_t subKind, FrameRecord* frame) noexcept
{
    switch (kind) {
    case kKzavKindVideoI:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = subKind == 1 ? SP_SUBTYPE_I_18 : subKind == 2 ? SP_SUBTYPE_I_20 : SP_SUBTYPE_I;
        break;
    case kKzavKindVideoP:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = subKind == 1 ? SP_SUBTYPE_P_19 : SP_SUBTYPE_P;
        break;
    case kKzavKindVideoB:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = SP_SUBTYPE_B;
        break;
    case kKzavKindVideoNoKeyInfo:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = SP_SUBTYPE_NO_KEY_INFO;
        break;
    case kKzavKindAudio:
        frame->frameKind = SP_FRAME_AUDIO;
        frame->frameSubType = 0;
        break;
    case kKzavKindData:
        frame->frameKind = SP_FRAME_DATA;
        // The sub-kind is an index into the table, so sub-kind 5 gives 7 and 8 gives 13. Anything
        // above 14 has no entry and gives 0.
        frame->frameSubType = subKind < std::size(kDataSubTypes) ? kDataSubTypes[subKind] : 0;
        break;
    case kKzavKindPrivateData:
        frame->frameKind = SP_FRAME_DATA;
        // Sub-kind 0 becomes 256, a value no byte can have, which keeps it apart from sub-kinds 1
        // to 255 and from a sub-type of 0.
        frame->frameSubType = subKind == 0 ? 256 : subKind;
        break;
    default:
        frame->frameKind = SP_FRAME_UNKNOWN;
        frame->frameSubType = 0;
        break;
    }
}

void SetDateTime(uint32_t packed, FrameRecord* frame) noexcept
{
    const PackedDateTime time = UnpackDateTime(packed);
    frame->year = time.year;
    frame->month = time.month;
    frame->day = time.day;
    frame->hour = time.hour;
    frame->minute = time.minute;
    frame->second = time.second;
    // The packed word supplies nothing finer than seconds. Tag 0xA0 may fill this in later, so the
    // date has to be set before the extension is read.
    frame->millisecond = 0;
}

} // namespace

CKZAVStream::CKZAVStream() noexcept
    : CKZAVStream(Variant::Kzav)
{
}

CKZAVStream::CKZAVStream(Variant variant) noexcept
    : m_variant(variant)
    , m_magic(variant == Variant::Zlav ? kZlavMagic : kKzavMagic)
    , m_trailerMagic(variant == Variant::Zlav ? kZlavTrailerMagic : kKzavTrailerMagic)
{
    // A P or B frame that arrives before the first key frame takes its settings from this record
    // and so gets zeros.
    std::memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

int CKZAVStream::GetStreamType()
{
    return m_variant == Variant::Zlav ? SP_STREAM_ZLAV : SP_STREAM_KZAV;
}

int CKZAVStream::SetDecryptKey(int keyType, const uint8_t* key, int keyLength)
{
    // Another key type is refused before the cipher is touched, so a key set earlier stays in
    // force.
    if (keyType != kKeyTypeAes) {
        return SP_ERR_ARGUMENT;
    }
    return m_aes.SetKey(key, keyLength) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CKZAVStream::IsFrameStart(uint32_t code)
{
    if (code == m_magic || code == m_trailerMagic) {
        // BuildFrame is not told which code was found; it reads this field to tell a frame from a
        // trailer standing alone.
        m_lastStartCode = static_cast<int32_t>(code);
        return true;
    }
    return false;
}

bool CKZAVStream::IsNextFrameStart(uint32_t code)
{
    // The same test as IsFrameStart but without noting the code. FindFrameEnd calls this while
    // looking ahead, and the note must go on describing the frame being worked on.
    return code == m_magic || code == m_trailerMagic;
}

void CKZAVStream::OnParseBegin()
{
    // The records of the previous call are dead: their copies may be reused.
    m_frameCopiesUsed = 0;
}

bool CKZAVStream::Resync(FrameRecord* frame) noexcept
{
    // Claims no more than the magic. It may have been chance bytes inside other data, and a real
    // frame may begin anywhere after it, so the length field is not used.
    frame->frameLength = 4;
    frame->status = SP_STATUS_UNREADABLE;
    // True means that a record is ready, here a damaged one; BuildFrame's false is kept for a
    // frame that needs more data.
    return true;
}

bool CKZAVStream::BuildFrame(CLogicData* data, int start, FrameRecord* frame)
{
    if (static_cast<uint32_t>(m_lastStartCode) == m_trailerMagic) {
        // A trailer where a frame should begin: pass over its magic alone.
        frame->frameData = data->PointerAt(start, 4);
        frame->payload = frame->frameData;
        frame->frameLength = 4;
        frame->status = SP_STATUS_STRAY_TRAILER;
        return true;
    }
    const int available = data->Size() - start;
    // While input can still arrive, kMinAvailable bytes are awaited. At the end a bare header is
    // enough to go on, and the length tests below decide whether the frame is whole.
    if (available < (AtEnd() ? kKzavHeaderSize : kMinAvailable)) {
        return false;
    }
    // Fetched byte by byte, so that a pointer to the frame is asked for once its length has been
    // checked and all its bytes are there.
    uint8_t header[kKzavHeaderSize];
    for (int i = 0; i < kKzavHeaderSize; ++i) {
        header[i] = data->ByteAt(start + i);
    }
    const uint32_t length = LoadLE32(header + kKzavLengthOffset);
    const uint8_t extensionLength = header[kKzavExtensionLengthOffset];
    // ZLAV takes the frame first and checks its header sum afterwards.
    if (m_variant == Variant::Kzav && KzavHeaderChecksum(header) != header[kKzavChecksumOffset]) {
        return Resync(frame);
    }
    // The length must also hold the header, the extension and the trailer,
    // or the payload length would come out negative.
    if (length < 1 || length > kKzavMaxFrameLength ||
        length < static_cast<uint32_t>(kKzavHeaderSize + extensionLength + kKzavTrailerSize)) {
        return Resync(frame);
    }
    if (static_cast<uint32_t>(available) < length) {
        // At the end of the stream the frame can no longer complete.
        return AtEnd() ? Resync(frame) : false;
    }
    const int trailerPos = start + static_cast<int>(length) - kKzavTrailerSize;
    // A KZAV frame must prove its trailer before any tag is read, so a chance magic cannot disturb
    // m_tags or m_keyFrame. A ZLAV frame goes on without this test and has its trailer examined in
    // CheckFrameEnd.
    if (m_variant == Variant::Kzav) {
        uint8_t trailer[kKzavTrailerSize];
        for (int i = 0; i < kKzavTrailerSize; ++i) {
            trailer[i] = data->ByteAt(trailerPos + i);
        }
        if (LoadBE32(trailer) != m_trailerMagic || LoadLE32(trailer + kKzavTrailerLengthOffset) != length) {
            return Resync(frame);
        }
    }
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(length));
    if (bytes == nullptr) {
        return Resync(frame);
    }

    SetKinds(header[kKzavKindOffset], header[kKzavSubKindOffset], frame);
    frame->frameSeq = LoadLE32(header + kKzavSequenceOffset);
    frame->timeStamp = LoadLE16(header + kKzavTimeStampOffset);
    SetDateTime(LoadLE32(header + kKzavDateTimeOffset), frame);
    // Needs the fields set above: tag 0xB2 subtracts from frameSeq, and tag 0xA0 replaces the
    // millisecond that SetDateTime has just cleared.
    ParseExtension(bytes + kKzavHeaderSize, extensionLength, frame);

    // Tag 0x94 changes the reported stream type, so this has to wait until the tags have been
    // read.
    frame->streamType = m_tags.hasTag94 ? SP_STREAM_KZAV_TAG94 : GetStreamType();
    frame->frameData = bytes;
    frame->frameLength = length;
    frame->payload = bytes + kKzavHeaderSize + extensionLength;
    // With L = 100 and E = 8 the payload starts at offset 32 and has 100 - 24 - 8 - 8 = 60 bytes,
    // ending at the trailer at 92. The length test above keeps this from wrapping below zero.
    frame->payloadLength = length - kKzavHeaderSize - extensionLength - kKzavTrailerSize;

    // Comes after the tags, so that a key frame is saved with its own size, codec and rate.
    ApplyKeyFrameInfo(frame);
    if (m_tags.hasWholeEncryption) {
        // Tag 0x89 carries no range of its own: the whole payload counts as encrypted.
        frame->encryptLength = frame->payloadLength;
    }
    // The range to decrypt comes from tag 0x95. A frame marked by tag 0x89 alone is passed on as
    // received, with its type and length in the record.
    if (m_tags.hasPartEncryption && frame->encryptType == kEncryptAes && frame->encryptLength != 0) {
        DecryptPayload(frame);
    }
    return true;
}

void CKZAVStream::ApplyKeyFrameInfo(FrameRecord* frame) noexcept
{
    if (frame->frameKind != SP_FRAME_VIDEO) {
        return;
    }
    if (IsKeyFrameSubType(frame->frameSubType)) {
        // The whole record is copied, pointers included, and those soon go stale. The code below
        // reads back plain values only, and it must stay that way.
        m_keyFrame = *frame;
    } else if (TakesKeyFrameInfo(frame->frameSubType)) {
        // These replace whatever the P or B frame's own tags have set.
        frame->encodeType = m_keyFrame.encodeType;
        frame->frameRate = m_keyFrame.frameRate;
        frame->width = m_keyFrame.width;
        frame->height = m_keyFrame.height;
        frame->deinterlace = m_keyFrame.deinterlace;
        frame->videoAttr = m_keyFrame.videoAttr;
        frame->tag8AWords[0] = m_keyFrame.tag8AWords[0];
        frame->tag8AWords[1] = m_keyFrame.tag8AWords[1];
        frame->tag8BByte = m_keyFrame.tag8BByte;
    }
}

// Hands out the next free block, growing it if needed, or null when memory runs out. Blocks are
// kept and reused from one parse to the next. Adding one may move the vectors but not the bytes
// they own, so copies handed out earlier in the same call stay valid.
uint8_t* CKZAVStream::AcquireFrameCopy(uint32_t length) noexcept
{
    try {
        if (m_frameCopiesUsed == m_frameCopies.size()) {
            m_frameCopies.emplace_back();
        }
        std::vector<uint8_t>& block = m_frameCopies[m_frameCopiesUsed];
        if (block.size() < length) {
            block.resize(length);
        }
        // Counted after the resize has succeeded: if that throws, the block is still free for the
        // next request.
        ++m_frameCopiesUsed;
        return block.data();
    } catch (...) {
        return nullptr;
    }
}

// Puts a decrypted copy in place of the frame. Each early return leaves the record as it was,
// pointing at the encrypted bytes, and does not change the status.
void CKZAVStream::DecryptPayload(FrameRecord* frame) noexcept
{
    if (!m_aes.HasKey()) {
        return;
    }
    const uint32_t offset = frame->encryptOffset;
    const uint32_t length = frame->encryptLength;
    // The encrypted part must lie inside the payload.
    if (offset > frame->payloadLength || length > frame->payloadLength - offset) {
        return;
    }
    if (length < static_cast<uint32_t>(CSPAes::kBlockSize)) {
        return; // no whole block: nothing changes
    }
    // The frame lies in the caller's input, which is not ours to write: the
    // decrypted frame is a copy, kept until the next ParseData.
    uint8_t* copy = AcquireFrameCopy(frame->frameLength);
    if (copy == nullptr) {
        return;
    }
    // The whole frame is copied first, so that the header, the tags, the trailer and a last
    // partial block are in place. Of 40 encrypted bytes, two 16-byte blocks are decrypted and the
    // last 8 stay as received.
    std::memcpy(copy, frame->frameData, frame->frameLength);
    const size_t payloadOffset = static_cast<size_t>(frame->payload - frame->frameData);
    // On entry this tells Decrypt how much room there is at the output.
    uint32_t produced = length;
    if (!m_aes.Decrypt(frame->payload + offset, length, copy + payloadOffset + offset, &produced)) {
        // Gives the block back, so that the next frame to be decrypted can use it.
        --m_frameCopiesUsed;
        return;
    }
    // Both pointers move to the copy together. CheckFrameEnd finds the trailer by counting from
    // frameData, which works because the copy includes it.
    frame->frameData = copy;
    frame->payload = copy + payloadOffset;
}

// Reports a gap in the numbers of the video frames through an extra record without data. A frame
// whose tag 0x96 starts with a nonzero byte takes no part: it is not compared and does not move
// the last number on.
void CKZAVStream::CheckSequence(FrameRecord* frame) noexcept
{
    if (frame->frameKind != SP_FRAME_VIDEO || frame->tag96Bytes[0] != 0) {
        return;
    }
    const uint32_t seq = frame->frameSeq;
    if (m_lastVideoSeq == kNoSequence || seq == m_lastVideoSeq + 1) {
        m_lastVideoSeq = seq;
        return;
    }
    // A repeated number is no loss, as when several frames share one.
    if (seq == m_lastVideoSeq) {
        return;
    }
    m_lastVideoSeq = seq;
    if (m_sink != nullptr) {
        FrameRecord lost;
        std::memset(&lost, 0, sizeof(lost));
        lost.frameKind = frame->frameKind;
        // One record stands for the whole gap, carrying the number just before the current frame:
        // 10 after 7 reports 9, though 8 is absent too. A step backwards is reported the same way.
        lost.frameSeq = seq - 1;
        lost.status = SP_STATUS_LOST_FRAME;
        // The record is a local variable, so the sink must take what it needs before it returns.
        m_sink->OnFrame(&lost);
    }
}

// Takes the picture head off the payload and checks the data behind it. A mismatch changes the
// status, but the picture is still delivered.
void CKZAVStream::CheckPicture(FrameRecord* frame) noexcept
{
    const uint32_t payloadLength = frame->payloadLength;
    if (payloadLength < kPictureHeadSize) {
        frame->status = SP_STATUS_PICTURE_CHECK;
        return;
    }
    const uint8_t* head = frame->payload;
    switch (LoadBE32(head)) {
    case kPictureBmp:
        frame->frameSubType = SP_SUBTYPE_BMP;
        break;
    case kPictureJpeg:
        frame->frameSubType = SP_SUBTYPE_JPEG;
        break;
    case kPictureText:
        frame->frameSubType = SP_SUBTYPE_TEXT;
        break;
    // An unknown type keeps the sub-type from SetKinds, and its length and CRC are checked all the
    // same.
    default:
        break;
    }
    const uint32_t crc = LoadLE32(head + 4);
    const uint32_t pictureLength = LoadLE32(head + 8);
    // A payload of 112 bytes leaves room for 100. A head that claims 300 is held to 100 and one
    // that claims 60 yields 60 bytes, and both get the error status because the claim must equal
    // the room.
    const uint32_t room = payloadLength - kPictureHeadSize;
    frame->payload = head + kPictureHeadSize;
    // A head that claims more than the frame holds must not make the record
    // reach past the frame.
    frame->payloadLength = pictureLength < room ? pictureLength : room;
    // The picture data ends exactly where the trailer begins.
    if (pictureLength != room || LoadBE32(frame->payload + pictureLength) != m_trailerMagic ||
        Crc32(frame->payload, pictureLength) != crc) {
        // The length comparison has to stay first in this condition. When it fails, neither the
        // trailer read nor the CRC runs, and both use the claimed length, which could reach past
        // the frame.
        frame->status = SP_STATUS_PICTURE_CHECK;
    }
}

// Tests from the outside inwards: trailer magic, header sum, repeated length, payload check,
// picture. The first of the tests here that fails sets the status and ends the work, so later ones
// can rely on the earlier ones.
void CKZAVStream::CheckFrameEnd(CLogicData* /*data*/, int /*start*/, FrameRecord* frame)
{
    CheckSequence(frame);

    const uint8_t* bytes = frame->frameData;
    const uint32_t length = frame->frameLength;
    // Needs a frame length that covers at least the trailer: for a frame of 100 bytes this points
    // at offset 92.
    const uint8_t* trailer = bytes + length - kKzavTrailerSize;
    // Already proved for KZAV by BuildFrame; for ZLAV this is the first look at the trailer.
    // Without it the length is not to be believed, so the record loses its pointers and is cut
    // down to the 4 bytes of the magic.
    if (LoadBE32(trailer) != m_trailerMagic) {
        frame->payload = nullptr;
        frame->payloadLength = 0;
        frame->frameData = nullptr;
        frame->frameLength = 4;
        frame->status = SP_STATUS_UNREADABLE;
        return;
    }
    // From here on a failed test leaves the payload in the record, and the status alone tells of
    // it.
    if (KzavHeaderChecksum(bytes) != bytes[kKzavChecksumOffset]) {
        frame->status = SP_STATUS_HEADER_CHECKSUM;
        return;
    }
    if (LoadLE32(trailer + kKzavTrailerLengthOffset) != length) {
        frame->status = SP_STATUS_LENGTH_OR_FIELD;
        return;
    }

    // A frame with an encryption type is not compared, whether or not it has been decrypted.
    if (m_tags.hasPayloadCheck && frame->encryptType == 0) {
        uint32_t computed = 0;
        switch (m_tags.checkMethod) {
        case kCheckAdditive:
            computed = AdditiveCheck(frame->payload, frame->payloadLength);
            break;
        case kCheckXor:
            computed = XorCheck(frame->payload, frame->payloadLength);
            break;
        case kCheckCrc32:
            computed = Crc32(frame->payload, frame->payloadLength);
            break;
        default:
            break; // an unknown method compares against 0
        }
        if (computed != m_tags.checkValue) {
            frame->status = SP_STATUS_PAYLOAD_CHECK;
            return;
        }
    }

    // Uses the raw byte because frameSubType may have lost it: for kind 0xF1, sub-kind 6 becomes 0
    // in SetKinds.
    if (bytes[kKzavSubKindOffset] == kSubKindPicture) {
        CheckPicture(frame);
    }
}

// codeEnd is the position of the code's last byte. With start 0 and codeEnd 50, a header magic
// began at 47, so the frame is 47 bytes long; a trailer magic is followed by a 4-byte length that
// ends at 54, so the frame is 55 bytes long.
int CKZAVStream::SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame)
{
    if (code == m_magic) {
        frame->frameLength = static_cast<uint32_t>(codeEnd - 3 - start);
    } else if (code == m_trailerMagic) {
        frame->frameLength = static_cast<uint32_t>(codeEnd - start + 5);
    }
    return static_cast<int>(frame->frameLength);
}

// Finds where a frame ends by looking for the next magic or trailer, without using the header's
// length field.
bool CKZAVStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    // Starting 4 bytes in keeps the frame's own magic from being taken for the next one.
    const int from = SearchFrom(start, start + 4);
    uint32_t window = SearchWindow(data, start + 4, from);
    for (int p = from; p < size; ++p) {
        window = (window << 8) | data->ByteAt(p);
        if (!IsNextFrameStart(window)) {
            continue;
        }
        // A trailer ends the frame only with its repeated length, which may
        // not have arrived yet: then wait, so that the record does not
        // depend on where the input was split.
        if (window == m_trailerMagic && p + 4 >= size) {
            if (!AtEnd()) {
                // p - 3 is the first byte of the trailer magic, so the next search meets the whole
                // magic again.
                DeferSearch(start, p - 3);
                return false;
            }
            break; // the stream ends inside the trailer: the rest is damaged
        }
        SetFrameLength(start, window, p, frame);
        return true;
    }
    // No further code can come, so everything left belongs to this frame.
    if (AtEnd() && size > start) {
        frame->frameLength = static_cast<uint32_t>(size - start);
        return true;
    }
    // The last 3 bytes may be the beginning of a magic and must be looked at again: with 100 bytes
    // held, the next search starts at 97. It does not go back before the place where this one
    // started.
    DeferSearch(start, size - 3 > from ? size - 3 : from);
    return false;
}

int CKZAVStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, false);
}

void CKZAVStream::ParseExtension(const uint8_t* ext, int extLength, FrameRecord* frame) noexcept
{
    // The flags belong to one frame. Left over from the one before, they would have this frame
    // checked against a foreign value or decrypted.
    m_tags = FrameTags {};
    ByteReader area(ext, extLength > 0 ? static_cast<size_t>(extLength) : 0);
    // ReadTag stores a tag's fields and returns its size, which is at least 1, so the walk moves
    // on with each tag. What earlier tags have stored stays when a later one is cut short.
    while (area.Remaining() > 0) {
        const std::optional<size_t> size = ReadTag(ByteReader(area.Rest()), area.Position(), frame);
        if (!size) {
            // Leaves the method, so the deinterlace rule below is not applied, whereas the break
            // further down still reaches it.
            return; // a tag that would read past the extension ends the walk at once
        }
        if (!area.Skip(*size)) {
            break; // a tag whose size reaches past the extension is the last one
        }
    }
    // Deinterlace is fixed for these codecs, whatever the tags said.
    if (frame->encodeType == SP_ENC_MPEG4 || frame->encodeType == SP_ENC_H264_CONTAINER) {
        frame->deinterlace = 2;
    }
}

namespace {

// The fields of a tag of `size` bytes, from byte 1 on, out of the reader
// over the tag and what follows it in the extension; failed when the tag
// runs past the extension.
ByteReader TagFields(ByteReader& tag, size_t size) noexcept
{
    // Sub also moves tag itself past these bytes. That is how the cases with a block after the
    // head read the block from tag.
    ByteReader fields = tag.Sub(size);
    fields.Skip(1);
    return fields;
}

// The size a sized tag gives in its byte 1 (4 when that is 0).
size_t SizeFromByte(uint32_t sizeByte) noexcept
{
    return sizeByte == 0 ? kShortTagSize : sizeByte;
}

// A tag of a fixed size: `apply` reads its fields from byte 1 on, when all
// of the tag lies inside the extension.
template <typename Apply> std::optional<size_t> FixedTag(ByteReader& tag, size_t size, Apply apply) noexcept
{
    ByteReader fields = TagFields(tag, size);
    // Tested before apply runs, so a truncated tag leaves the record untouched instead of half
    // filled.
    if (fields.Failed()) {
        return std::nullopt;
    }
    apply(fields);
    return size;
}

void CopyBytes(ByteReader& fields, uint8_t* out, size_t count) noexcept
{
    const std::span<const uint8_t> bytes = fields.Bytes(count);
    std::copy(bytes.begin(), bytes.end(), out);
}

} // namespace

// Decodes the one tag at the front of the reader and returns how far to move on, or nothing when
// the tag is cut short. offset is the tag's place in the extension and serves to give positions
// counted from the start of the frame. For sized tags without a case of their own, the size
// returned may exceed what is left; ParseExtension tests that.
std::optional<size_t> CKZAVStream::ReadTag(ByteReader tag, size_t offset, FrameRecord* frame) noexcept
{
    const bool zlav = m_variant == Variant::Zlav;
    // Reads without a test, so there must be at least one byte; the loop in ParseExtension sees to
    // that.
    const uint8_t id = tag.Data()[0];
    // Byte 1 of the sized tags; nothing when the extension ends at the tag byte.
    const std::optional<uint32_t> sizeByte = tag.U8At(1);
    switch (id) {
    case kKzavTagPictureSize:
        return FixedTag(tag, kShortTagSize, [frame](ByteReader& f) {
            frame->deinterlace = DeinterlaceFromByte(f.U8());
            // Bytes 44 and 36 stand for 352 x 288 pixels.
            frame->width = f.U8() * kKzavSizeUnit;
            frame->height = f.U8() * kKzavSizeUnit;
        });
    case kKzavTagVideoCodec:
        return FixedTag(tag, kShortTagSize, [frame](ByteReader& f) {
            f.Skip(1);
            ApplyVideoCodec(f.U8(), frame);
            frame->frameRate = f.U8();
        });
    case 0x82:
        return FixedTag(tag, kLongTagSize, [frame](ByteReader& f) {
            frame->deinterlace = DeinterlaceFromByte(f.U8());
            f.Skip(2);
            // Plain pixels, without the factor of 8. Tag 0x80 cannot express more than 255 * 8 =
            // 2040.
            frame->width = static_cast<int32_t>(f.LE16());
            frame->height = static_cast<int32_t>(f.LE16());
        });
    case 0x83:
        return FixedTag(tag, kShortTagSize, [frame](ByteReader& f) {
            const uint8_t channels = f.U8();
            const uint8_t codec = f.U8();
            ApplyAudioFormat(channels, codec, f.U8(), frame);
        });
    case 0x85:
        return FixedTag(
            tag, kShortTagSize, [frame](ByteReader& f) { CopyBytes(f, frame->tag85Bytes, sizeof(frame->tag85Bytes)); });
    case 0x88:
        return FixedTag(tag, kLongTagSize, [this](ByteReader& f) {
            m_tags.hasPayloadCheck = true;
            // The value is just kept here: the payload's place is not set until BuildFrame has
            // finished with the tags, and CheckFrameEnd does the comparison.
            m_tags.checkValue = f.LE32();
            f.Skip(2);
            m_tags.checkMethod = f.U8();
        });
    case 0x89:
        return FixedTag(tag, kShortTagSize, [this, frame](ByteReader& f) {
            // The byte holds the type less one: 0 means type 1 (AES) and 2 means type 3. From 3
            // upward the type is unknown and becomes 0, which the rest of the code takes as not
            // encrypted.
            const int type = f.U8() + 1;
            frame->encryptType = type > kMaxWholeEncryptType ? 0 : type;
            m_tags.hasWholeEncryption = true;
        });
    case 0x8A:
        return FixedTag(tag, kLongTagSize, [frame](ByteReader& f) {
            f.Skip(1);
            ApplyVideoCodec(f.U8(), frame);
            f.Skip(1);
            frame->tag8AWords[0] = static_cast<uint16_t>(f.LE16());
            frame->tag8AWords[1] = static_cast<uint16_t>(f.LE16());
        });
    case 0x8B:
        return FixedTag(tag, kShortTagSize, [frame](ByteReader& f) { frame->tag8BByte = f.U8(); });
    case 0x8C:
        return FixedTag(tag, kLongTagSize, [frame, zlav](ByteReader& f) {
            f.Skip(1);
            const uint8_t channels = f.U8();
            const uint8_t codec = f.U8();
            ApplyAudioFormat(channels, codec, f.U8(), frame);
            const uint8_t code = f.U8();
            // Guards the table index. Code 3 is 5300 in KZAV, but ZLAV stops at code 2 and reports
            // 0.
            const bool known = zlav ? code <= kZlavMaxBitRateCode : code < std::size(kAudioBitRates);
            frame->audioBitRate = known ? kAudioBitRates[code] : 0;
        });
    case 0x91:
        return FixedTag(
            tag, kLongTagSize, [frame](ByteReader& f) { CopyBytes(f, frame->tag91Bytes, sizeof(frame->tag91Bytes)); });
    case 0x92:
        return FixedTag(tag, kLongTagSize, [frame](ByteReader& f) {
            f.Skip(1);
            frame->tag92Words[0] = static_cast<uint16_t>(f.LE16());
            frame->tag92Words[1] = static_cast<uint16_t>(f.LE16());
        });
    case 0x93:
        return FixedTag(tag, kLongTagSize, [frame](ByteReader& f) {
            frame->tag93Present = 1;
            for (int32_t& value : frame->tag93Values) {
                value = f.U8();
            }
        });
    case 0x94:
        return FixedTag(tag, kShortTagSize, [this, frame](ByteReader& f) {
            CopyBytes(f, frame->tag94Bytes, sizeof(frame->tag94Bytes));
            m_tags.hasTag94 = true;
        });
    case 0x95:
        return FixedTag(tag, kLongTagSize, [this, frame](ByteReader& f) {
            const int type = f.U8() + 1;
            frame->encryptType = type > kMaxPartEncryptType ? 0 : type;
            // Counted from the start of the payload: offset 16 with length 32 covers payload bytes
            // 16 to 47. DecryptPayload checks the range, since the payload length is not known
            // yet.
            frame->encryptOffset = static_cast<uint16_t>(f.LE16());
            frame->encryptLength = f.LE32();
            m_tags.hasPartEncryption = true;
        });
    case 0x96:
        return FixedTag(
            tag, kShortTagSize, [frame](ByteReader& f) { CopyBytes(f, frame->tag96Bytes, sizeof(frame->tag96Bytes)); });
    case 0x99: {
        // An 8-byte head, then a table of count1 x count2 x 16 bytes.
        ByteReader f = TagFields(tag, kLongTagSize);
        const uint8_t count1 = f.U8();
        const uint8_t count2 = f.U8();
        const uint32_t word1 = f.LE16();
        const uint32_t word2 = f.LE16();
        // Counts of 2 and 3 give a table of 96 bytes and a tag of 104.
        const size_t tableLength = size_t { count1 } * count2 * 16;
        tag.Skip(tableLength);
        // Head and table must both fit before anything is stored. As the extension has at most 255
        // bytes, the 16-bit fields below can hold the length and the offset.
        if (f.Failed() || tag.Failed()) {
            return std::nullopt;
        }
        frame->tag99Count1 = count1;
        frame->tag99Count2 = count2;
        frame->tag99Word1 = static_cast<uint16_t>(word1);
        frame->tag99Word2 = static_cast<uint16_t>(word2);
        // Counted from the frame's first byte: for a tag at extension offset 4 the table is at 4 +
        // 24 + 8 = 36.
        frame->tag99TableOffset = static_cast<uint16_t>(offset + kKzavHeaderSize + kLongTagSize);
        frame->tag99TableLength = static_cast<uint16_t>(tableLength);
        return kLongTagSize + tableLength;
    }
    case 0x9A:
        return FixedTag(tag, kLongTagSize, [frame](ByteReader& f) {
            frame->tag9AByte = f.U8();
            for (uint16_t& word : frame->tag9AWords) {
                word = static_cast<uint16_t>(f.LE16());
            }
        });
    case 0x9B:
        return FixedTag(
            tag, kLongTagSize, [frame](ByteReader& f) { CopyBytes(f, frame->tag9BBytes, sizeof(frame->tag9BBytes)); });
    case 0x9C: {
        // An 8-byte head, then a block of the length at byte 4.
        ByteReader f = TagFields(tag, kLongTagSize);
        const uint32_t id9C = f.LE24();
        const uint32_t blockLength = f.LE16();
        const uint8_t flag1 = f.U8();
        const uint8_t flag2 = f.U8();
        const std::span<const uint8_t> block = tag.Bytes(blockLength);
        // The limit also protects the copy into m_tag9CData below.
        if (f.Failed() || tag.Failed() || blockLength > kMaxTagData) {
            return std::nullopt;
        }
        frame->tag9CId = id9C;
        frame->tag9CLength = static_cast<uint16_t>(blockLength);
        // Both flags are turned round: a byte of 0 is reported as 1, and any other value as 0.
        frame->tag9CFlag1 = flag1 == 0 ? 1 : 0;
        frame->tag9CFlag2 = flag2 == 0 ? 1 : 0;
        std::copy(block.begin(), block.end(), m_tag9CData.begin());
        // The block lives in this object, not in the input, and the next frame with this tag
        // overwrites it. A user who needs it longer has to copy it.
        frame->tag9CData = m_tag9CData.data();
        return kLongTagSize + blockLength;
    }
    case 0xA0:
        return FixedTag(tag, kShortTagSize, [frame, zlav](ByteReader& f) {
            // In ZLAV the tag is stepped over and the millisecond stays as it was.
            if (!zlav) {
                f.Skip(1);
                frame->millisecond = static_cast<int32_t>(f.LE16());
            }
        });
    case 0xB0: {
        // Byte 7 gives the length of a block after an 8-byte head; the tag
        // itself is as long as byte 1 says.
        if (!sizeByte) {
            return std::nullopt;
        }
        if (!zlav && *sizeByte <= kMaxIgnoredSize) {
            return kShortTagSize; // a 4-byte tag without data
        }
        const size_t size = SizeFromByte(*sizeByte);
        // The size from byte 1 has to fit as well as the head and the block, because it decides
        // where the next tag starts.
        if (!tag.Has(size)) {
            return std::nullopt;
        }
        ByteReader f = TagFields(tag, kLongTagSize);
        f.Skip(1);
        const uint32_t word = f.LE16();
        f.Skip(3);
        const uint8_t blockLength = f.U8();
        const std::span<const uint8_t> block = tag.Bytes(blockLength);
        if (f.Failed() || tag.Failed()) {
            return std::nullopt;
        }
        frame->tagB0Length = blockLength;
        frame->tagB0Word = static_cast<uint16_t>(word);
        std::copy(block.begin(), block.end(), m_tagB0Data.begin());
        frame->tagB0Data = m_tagB0Data.data();
        return size;
    }
    case 0xB1: {
        // Byte 1 - 2 bytes of data from byte 2 on.
        if (!sizeByte) {
            return std::nullopt;
        }
        // Holds for both formats here, unlike 0xB0 and 0xB3, where ZLAV reads on.
        if (*sizeByte <= kMaxIgnoredSize) {
            return kShortTagSize;
        }
        ByteReader f = TagFields(tag, *sizeByte);
        f.Skip(1);
        if (f.Failed()) {
            return std::nullopt;
        }
        // The tag byte and the size byte are gone by now, so a size of 10 leaves 8 bytes of data.
        const std::span<const uint8_t> block = f.Rest();
        frame->tagB1Length = static_cast<uint8_t>(block.size());
        std::copy(block.begin(), block.end(), m_tagB1Data.begin());
        frame->tagB1Data = m_tagB1Data.data();
        return *sizeByte;
    }
    case 0xB2: {
        ByteReader f = TagFields(tag, kShortTagSize);
        const size_t size = SizeFromByte(f.U8());
        // tag has already moved past the 4 bytes given to the fields reader, so the full size is
        // measured with a new reader from the tag's first byte.
        if (f.Failed() || !ByteReader(tag.Data()).Has(size)) {
            return std::nullopt;
        }
        // The tag holds a distance backwards: frame 100 with a distance of 3 refers to frame 97.
        frame->refFrameSeq = frame->frameSeq - f.LE16();
        return size;
    }
    case 0xB3: {
        if (!sizeByte) {
            return std::nullopt;
        }
        if (!zlav && *sizeByte <= kMaxIgnoredSize) {
            return kShortTagSize;
        }
        const size_t size = SizeFromByte(*sizeByte);
        ByteReader f = TagFields(tag, kLongTagSize);
        if (f.Failed() || !ByteReader(tag.Data()).Has(size)) {
            return std::nullopt;
        }
        f.Skip(1);
        const uint32_t low = f.LE16();
        frame->tagB3Bytes[0] = f.U8();
        frame->tagB3Bytes[1] = f.U8();
        // The two halves are not adjacent in the tag: bytes 2 and 3 are the low one, bytes 6 and 7
        // the high one. 0x5678 and 0x1234 give 0x12345678.
        frame->tagB3Value = f.LE16() << 16 | low;
        return size;
    }
    default:
        break;
    }
    // Kept out of the switch because in ZLAV this id must fall through to the sized tags below.
    if (id == 0xB4 && !zlav) {
        if (!sizeByte) {
            return std::nullopt;
        }
        if (*sizeByte <= kMaxIgnoredSize) {
            return kShortTagSize;
        }
        ByteReader f = TagFields(tag, kShortTagSize);
        if (f.Failed() || !ByteReader(tag.Data()).Has(*sizeByte)) {
            return std::nullopt;
        }
        f.Skip(1);
        const uint8_t byte2 = f.U8();
        const uint8_t byte3 = f.U8();
        // Stored in the opposite order to the bytes of the tag.
        frame->tagB4Bytes[0] = byte3;
        frame->tagB4Bytes[1] = byte2;
        // The data follows a 4-byte head, so for a tag at extension offset 0 it starts at frame
        // offset 28.
        frame->tagB4DataOffset = static_cast<uint16_t>(offset + kKzavHeaderSize + kShortTagSize);
        frame->tagB4DataLength = static_cast<uint16_t>(byte3 * byte2 * 8);
        return *sizeByte;
    }
    if (id >= (zlav ? kZlavFirstSizedTag : kKzavFirstSizedTag)) {
        if (!sizeByte) {
            return std::nullopt;
        }
        // Nothing is decoded, but the size byte lets the walk step over a tag it does not know.
        return SizeFromByte(*sizeByte);
    }
    // 0x84 and every other tag below the sized ones: 4 bytes.
    return kShortTagSize;
}

// Fills in the kinds, tags and payload of a frame that the caller has already cut, with frameData
// and frameLength set. It does not check sums or the trailer, decrypt, or bring in key frame
// settings. The number and date are not read either, so tag 0xB2 counts from the frameSeq the
// caller supplies. m_tags is overwritten on the way.
int CKZAVStream::ParseOneFrame(const void* buffer, FrameRecord* frame)
{
    if (buffer == nullptr || frame == nullptr || frame->frameData == nullptr ||
        frame->frameLength < static_cast<uint32_t>(kKzavHeaderSize)) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* bytes = frame->frameData;
    const uint32_t frameLength = frame->frameLength;
    if (LoadBE32(bytes) != m_magic) {
        return SP_ERR_ARGUMENT;
    }
    SetKinds(bytes[kKzavKindOffset], bytes[kKzavSubKindOffset], frame);
    const uint8_t extensionLength = bytes[kKzavExtensionLengthOffset];
    // The subtraction cannot wrap, because the first test demands a full header.
    if (extensionLength > frameLength - kKzavHeaderSize) {
        return SP_ERR_ARGUMENT;
    }
    ParseExtension(bytes + kKzavHeaderSize, extensionLength, frame);
    frame->payload = bytes + kKzavHeaderSize + extensionLength;
    // What follows the extension; a length that cannot even hold the
    // trailer leaves an empty payload rather than one that wraps round.
    const uint32_t room = frameLength - kKzavHeaderSize - extensionLength;
    const uint32_t declared = LoadLE32(bytes + kKzavLengthOffset);
    if (declared == frameLength) {
        // Here the last 8 bytes are the trailer: 100 bytes with E = 8 leave room for 68 and a
        // payload of 60.
        frame->payloadLength = room >= static_cast<uint32_t>(kKzavTrailerSize) ? room - kKzavTrailerSize : 0;
    } else {
        const uint32_t overhead = static_cast<uint32_t>(kKzavHeaderSize + kKzavTrailerSize) + extensionLength;
        const uint32_t wanted = declared >= overhead ? declared - overhead : 0;
        // The header's length gives the payload's size, held to what is really there. If it says
        // 100 with E = 8 but the record has 80 bytes, 60 are wanted and 48 are given.
        frame->payloadLength = wanted < room ? wanted : room;
    }
    return SP_OK;
}

} // namespace Korzan::StreamParser

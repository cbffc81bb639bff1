#include "KZAVStream.h"

#include "LogicData.h"

#include <array>
#include <cstring>
#include <iterator>

namespace Korzan::StreamParser {

namespace {

// Header fields (offsets from the magic).
constexpr int kKindOffset = 4;
constexpr int kSubKindOffset = 5;
constexpr int kSequenceOffset = 8;
constexpr int kLengthOffset = 12;
constexpr int kDateTimeOffset = 16;
constexpr int kTimeStampOffset = 20;
constexpr int kExtensionLengthOffset = 22;
constexpr int kChecksumOffset = 23;

// Frame kind bytes.
constexpr uint8_t kKindVideoI = 0xFD;
constexpr uint8_t kKindVideoP = 0xFC;
constexpr uint8_t kKindVideoB = 0xFE;
constexpr uint8_t kKindVideoNoKeyInfo = 0xFB;
constexpr uint8_t kKindAudio = 0xF0;
constexpr uint8_t kKindData = 0xF1;
constexpr uint8_t kKindPrivateData = 0x55;

// A frame of this sub-kind carries a picture, whatever its kind byte.
constexpr uint8_t kSubKindPicture = 6;

// The picture head: 4-character type, CRC-32 and length of the picture data.
constexpr uint32_t kPictureHeadSize = 12;
constexpr uint32_t kPictureBmp = 0x424D5020; // "BMP "
constexpr uint32_t kPictureJpeg = 0x4A504547; // "JPEG"
constexpr uint32_t kPictureText = 0x54455854; // "TEXT"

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
constexpr uint8_t kZlavFirstSizedTag = 0xB4;
// Tags 0xB0, 0xB1, 0xB3 and 0xB4 of KZAV with a size byte up to this are
// ignored as 4-byte tags.
constexpr uint8_t kMaxIgnoredSize = 2;

// Data sub-kind byte 0 to 14 of kind 0xF1 to frameSubType.
constexpr int32_t kDataSubTypes[] = { 15, 0, 0, 0, 0, 7, 0, 0, 13, 12, 10, 9, 17, 14, 11 };
// Sample-rate index 1 to 13; 0 and larger indexes give 8000.
constexpr int32_t kSampleRates[] = { 8000, 4000, 8000, 11025, 16000, 20000, 22050, 32000, 44100, 48000, 96000, 128000,
    192000, 64000 };
constexpr int32_t kDefaultSampleRate = 8000;
// Audio bit-rate codes 1 to 21 of tag 0x8C, in bits per second.
constexpr uint32_t kAudioBitRates[] = { 0, 16000, 32000, 5300, 6300, 8000, 24000, 40000, 48000, 56000, 64000, 80000,
    96000, 112000, 128000, 144000, 160000, 192000, 224000, 256000, 320000, 384000 };
constexpr int kZlavMaxBitRateCode = 2;

// Audio codec byte 10 is delivered as G.711 mu-law; 7 and 0x30 are 8-bit.
constexpr uint8_t kAudioCodecMuLawByte = 10;
constexpr int32_t kAudioEncodeMuLaw = 22;

constexpr uint16_t ReadLE16(const uint8_t* bytes) noexcept
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

constexpr uint32_t ReadLE32(const uint8_t* bytes) noexcept
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
        (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

constexpr uint32_t ReadBE32(const uint8_t* bytes) noexcept
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
        (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

uint8_t HeaderSum(const uint8_t* header) noexcept
{
    uint32_t sum = 0;
    for (int i = 0; i < kChecksumOffset; ++i) {
        sum += header[i];
    }
    return static_cast<uint8_t>(sum);
}

constexpr std::array<uint32_t, 256> MakeCrcTable() noexcept
{
    std::array<uint32_t, 256> table {};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

uint32_t Crc32(const uint8_t* bytes, uint32_t length) noexcept
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) {
        crc = kCrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t AdditiveCheck(const uint8_t* bytes, uint32_t length) noexcept
{
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
        sum += ReadLE32(bytes + i);
    }
    // The 1 to 3 bytes left over count as one word with zero high bytes.
    uint32_t rest = 0;
    for (uint32_t shift = 0; i < length; ++i, shift += 8) {
        rest |= static_cast<uint32_t>(bytes[i]) << shift;
    }
    return sum + rest;
}

uint32_t XorCheck(const uint8_t* bytes, uint32_t length) noexcept
{
    if (length < 2) {
        return 0;
    }
    uint8_t value = 0;
    for (uint32_t i = 0; i < length; ++i) {
        value ^= bytes[i];
    }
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

void ApplyVideoCodec(uint8_t codec, FrameRecord* frame) noexcept
{
    switch (codec) {
    case 1:
    case 3:
        frame->encodeType = SP_ENC_MPEG4;
        frame->videoAttr = 0;
        break;
    case 2:
        frame->encodeType = SP_ENC_H264_CONTAINER;
        frame->videoAttr = 2;
        break;
    case 5:
        frame->encodeType = SP_ENC_MJPEG;
        frame->videoAttr = 5;
        break;
    case 8:
        frame->encodeType = SP_ENC_H264;
        frame->videoAttr = 1;
        break;
    case 9:
    case 10:
    case 11:
    case 12:
        frame->encodeType = codec;
        break;
    case 13:
        frame->encodeType = 35;
        break;
    case 14:
        frame->encodeType = 129;
        break;
    default:
        frame->encodeType = SP_ENC_UNKNOWN;
        frame->videoAttr = 15;
        break;
    }
}

void ApplyAudioFormat(uint8_t channels, uint8_t codec, uint8_t rateIndex, FrameRecord* frame) noexcept
{
    frame->channels = channels;
    frame->encodeType = codec == kAudioCodecMuLawByte ? kAudioEncodeMuLaw : codec;
    frame->bitsPerSample = (codec == 7 || codec == 0x30) ? 8 : 16;
    frame->sampleRate = rateIndex < std::size(kSampleRates) ? kSampleRates[rateIndex] : kDefaultSampleRate;
}

bool IsKeyFrameSubType(int32_t subType) noexcept
{
    return subType == SP_SUBTYPE_I || subType == SP_SUBTYPE_I_18 || subType == SP_SUBTYPE_I_20;
}

bool TakesKeyFrameInfo(int32_t subType) noexcept
{
    return subType == SP_SUBTYPE_P || subType == SP_SUBTYPE_P_19 || subType == SP_SUBTYPE_B;
}

void SetKinds(uint8_t kind, uint8_t subKind, FrameRecord* frame) noexcept
{
    switch (kind) {
    case kKindVideoI:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = subKind == 1 ? SP_SUBTYPE_I_18 : subKind == 2 ? SP_SUBTYPE_I_20 : SP_SUBTYPE_I;
        break;
    case kKindVideoP:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = subKind == 1 ? SP_SUBTYPE_P_19 : SP_SUBTYPE_P;
        break;
    case kKindVideoB:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = SP_SUBTYPE_B;
        break;
    case kKindVideoNoKeyInfo:
        frame->frameKind = SP_FRAME_VIDEO;
        frame->frameSubType = SP_SUBTYPE_NO_KEY_INFO;
        break;
    case kKindAudio:
        frame->frameKind = SP_FRAME_AUDIO;
        frame->frameSubType = 0;
        break;
    case kKindData:
        frame->frameKind = SP_FRAME_DATA;
        frame->frameSubType = subKind < std::size(kDataSubTypes) ? kDataSubTypes[subKind] : 0;
        break;
    case kKindPrivateData:
        frame->frameKind = SP_FRAME_DATA;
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
    frame->second = static_cast<int32_t>(packed & 0x3F);
    frame->minute = static_cast<int32_t>((packed >> 6) & 0x3F);
    frame->hour = static_cast<int32_t>((packed >> 12) & 0x1F);
    frame->day = static_cast<int32_t>((packed >> 17) & 0x1F);
    frame->month = static_cast<int32_t>((packed >> 22) & 0x0F);
    frame->year = 2000 + static_cast<int32_t>(packed >> 26);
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
    std::memset(&m_keyFrame, 0, sizeof(m_keyFrame));
}

int CKZAVStream::GetStreamType()
{
    return m_variant == Variant::Zlav ? SP_STREAM_ZLAV : SP_STREAM_KZAV;
}

int CKZAVStream::SetDecryptKey(int keyType, const uint8_t* key, int keyLength)
{
    if (keyType != kKeyTypeAes) {
        return SP_ERR_ARGUMENT;
    }
    return m_aes.SetKey(key, keyLength) ? SP_OK : SP_ERR_ARGUMENT;
}

bool CKZAVStream::IsFrameStart(uint32_t code)
{
    if (code == m_magic || code == m_trailerMagic) {
        m_lastStartCode = static_cast<int32_t>(code);
        return true;
    }
    return false;
}

bool CKZAVStream::IsNextFrameStart(uint32_t code)
{
    return code == m_magic || code == m_trailerMagic;
}

void CKZAVStream::OnParseBegin()
{
    // The records of the previous call are dead: their copies may be reused.
    m_frameCopiesUsed = 0;
}

bool CKZAVStream::Resync(FrameRecord* frame) noexcept
{
    frame->frameLength = 4;
    frame->status = SP_STATUS_UNREADABLE;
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
    if (available < (AtEnd() ? kHeaderSize : kMinAvailable)) {
        return false;
    }
    uint8_t header[kHeaderSize];
    for (int i = 0; i < kHeaderSize; ++i) {
        header[i] = data->ByteAt(start + i);
    }
    const uint32_t length = ReadLE32(header + kLengthOffset);
    const uint8_t extensionLength = header[kExtensionLengthOffset];
    // ZLAV takes the frame first and checks its header sum afterwards.
    if (m_variant == Variant::Kzav && HeaderSum(header) != header[kChecksumOffset]) {
        return Resync(frame);
    }
    // The length must also hold the header, the extension and the trailer,
    // or the payload length would come out negative.
    if (length < 1 || length > kMaxFrameLength ||
        length < static_cast<uint32_t>(kHeaderSize + extensionLength + kTrailerSize)) {
        return Resync(frame);
    }
    if (static_cast<uint32_t>(available) < length) {
        // At the end of the stream the frame can no longer complete.
        return AtEnd() ? Resync(frame) : false;
    }
    const int trailerPos = start + static_cast<int>(length) - kTrailerSize;
    if (m_variant == Variant::Kzav) {
        uint8_t trailer[kTrailerSize];
        for (int i = 0; i < kTrailerSize; ++i) {
            trailer[i] = data->ByteAt(trailerPos + i);
        }
        if (ReadBE32(trailer) != m_trailerMagic || ReadLE32(trailer + 4) != length) {
            return Resync(frame);
        }
    }
    const uint8_t* bytes = data->PointerAt(start, static_cast<int>(length));
    if (bytes == nullptr) {
        return Resync(frame);
    }

    SetKinds(header[kKindOffset], header[kSubKindOffset], frame);
    frame->frameSeq = ReadLE32(header + kSequenceOffset);
    frame->timeStamp = ReadLE16(header + kTimeStampOffset);
    SetDateTime(ReadLE32(header + kDateTimeOffset), frame);
    ParseExtension(bytes + kHeaderSize, extensionLength, frame);

    frame->streamType = m_tags.hasTag94 ? SP_STREAM_KZAV_TAG94 : GetStreamType();
    frame->frameData = bytes;
    frame->frameLength = length;
    frame->payload = bytes + kHeaderSize + extensionLength;
    frame->payloadLength = length - kHeaderSize - extensionLength - kTrailerSize;

    ApplyKeyFrameInfo(frame);
    if (m_tags.hasWholeEncryption) {
        frame->encryptLength = frame->payloadLength;
    }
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
        m_keyFrame = *frame;
    } else if (TakesKeyFrameInfo(frame->frameSubType)) {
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
        ++m_frameCopiesUsed;
        return block.data();
    } catch (...) {
        return nullptr;
    }
}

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
    std::memcpy(copy, frame->frameData, frame->frameLength);
    const size_t payloadOffset = static_cast<size_t>(frame->payload - frame->frameData);
    uint32_t produced = length;
    if (!m_aes.Decrypt(frame->payload + offset, length, copy + payloadOffset + offset, &produced)) {
        --m_frameCopiesUsed;
        return;
    }
    frame->frameData = copy;
    frame->payload = copy + payloadOffset;
}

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
    if (seq == m_lastVideoSeq) {
        return;
    }
    m_lastVideoSeq = seq;
    if (m_sink != nullptr) {
        FrameRecord lost;
        std::memset(&lost, 0, sizeof(lost));
        lost.frameKind = frame->frameKind;
        lost.frameSeq = seq - 1;
        lost.status = SP_STATUS_LOST_FRAME;
        m_sink->OnFrame(&lost);
    }
}

void CKZAVStream::CheckPicture(FrameRecord* frame) noexcept
{
    const uint32_t payloadLength = frame->payloadLength;
    if (payloadLength < kPictureHeadSize) {
        frame->status = SP_STATUS_PICTURE_CHECK;
        return;
    }
    const uint8_t* head = frame->payload;
    switch (ReadBE32(head)) {
    case kPictureBmp:
        frame->frameSubType = SP_SUBTYPE_BMP;
        break;
    case kPictureJpeg:
        frame->frameSubType = SP_SUBTYPE_JPEG;
        break;
    case kPictureText:
        frame->frameSubType = SP_SUBTYPE_TEXT;
        break;
    default:
        break;
    }
    const uint32_t crc = ReadLE32(head + 4);
    const uint32_t pictureLength = ReadLE32(head + 8);
    const uint32_t room = payloadLength - kPictureHeadSize;
    frame->payload = head + kPictureHeadSize;
    // A head that claims more than the frame holds must not make the record
    // reach past the frame.
    frame->payloadLength = pictureLength < room ? pictureLength : room;
    // The picture data ends exactly where the trailer begins.
    if (pictureLength != room || ReadBE32(frame->payload + pictureLength) != m_trailerMagic ||
        Crc32(frame->payload, pictureLength) != crc) {
        frame->status = SP_STATUS_PICTURE_CHECK;
    }
}

void CKZAVStream::CheckFrameEnd(CLogicData* /*data*/, int /*start*/, FrameRecord* frame)
{
    CheckSequence(frame);

    const uint8_t* bytes = frame->frameData;
    const uint32_t length = frame->frameLength;
    const uint8_t* trailer = bytes + length - kTrailerSize;
    if (ReadBE32(trailer) != m_trailerMagic) {
        frame->payload = nullptr;
        frame->payloadLength = 0;
        frame->frameData = nullptr;
        frame->frameLength = 4;
        frame->status = SP_STATUS_UNREADABLE;
        return;
    }
    if (HeaderSum(bytes) != bytes[kChecksumOffset]) {
        frame->status = SP_STATUS_HEADER_CHECKSUM;
        return;
    }
    if (ReadLE32(trailer + 4) != length) {
        frame->status = SP_STATUS_LENGTH_OR_FIELD;
        return;
    }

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

    if (bytes[kSubKindOffset] == kSubKindPicture) {
        CheckPicture(frame);
    }
}

int CKZAVStream::SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame)
{
    if (code == m_magic) {
        frame->frameLength = static_cast<uint32_t>(codeEnd - 3 - start);
    } else if (code == m_trailerMagic) {
        frame->frameLength = static_cast<uint32_t>(codeEnd - start + 5);
    }
    return static_cast<int>(frame->frameLength);
}

bool CKZAVStream::FindFrameEnd(CLogicData* data, int start, FrameRecord* frame)
{
    const int size = data->Size();
    uint32_t window = 0xFFFFFFFFu;
    const int from = SearchFrom(start, start + 4);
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
                DeferSearch(start, p - 3);
                return false;
            }
            break; // the stream ends inside the trailer: the rest is damaged
        }
        SetFrameLength(start, window, p, frame);
        return true;
    }
    if (AtEnd() && size > start) {
        frame->frameLength = static_cast<uint32_t>(size - start);
        return true;
    }
    DeferSearch(start, size - 3 > from ? size - 3 : from);
    return false;
}

int CKZAVStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    return ParseToEnd(data, sink, nullptr, 0, false);
}

void CKZAVStream::ParseExtension(const uint8_t* ext, int extLength, FrameRecord* frame) noexcept
{
    m_tags = FrameTags {};
    const bool zlav = m_variant == Variant::Zlav;
    int offset = 0;
    // Each tag is applied only when all it reads, and all it spans, lies
    // inside the extension; the first one that would run past the end stops
    // the walk.
    while (offset < extLength) {
        const uint8_t* tag = ext + offset;
        const int left = extLength - offset;
        int advance = 4;
        switch (tag[0]) {
        case 0x80:
            if (left < 4) {
                return;
            }
            frame->deinterlace = DeinterlaceFromByte(tag[1]);
            frame->width = tag[2] * 8;
            frame->height = tag[3] * 8;
            break;
        case 0x81:
            if (left < 4) {
                return;
            }
            ApplyVideoCodec(tag[2], frame);
            frame->frameRate = tag[3];
            break;
        case 0x82:
            if (left < 8) {
                return;
            }
            frame->deinterlace = DeinterlaceFromByte(tag[1]);
            frame->width = ReadLE16(tag + 4);
            frame->height = ReadLE16(tag + 6);
            advance = 8;
            break;
        case 0x83:
            if (left < 4) {
                return;
            }
            ApplyAudioFormat(tag[1], tag[2], tag[3], frame);
            break;
        case 0x85:
            if (left < 4) {
                return;
            }
            std::memcpy(frame->tag85Bytes, tag + 1, 3);
            break;
        case 0x88:
            if (left < 8) {
                return;
            }
            m_tags.hasPayloadCheck = true;
            m_tags.checkValue = ReadLE32(tag + 1);
            m_tags.checkMethod = tag[7];
            advance = 8;
            break;
        case 0x89: {
            if (left < 4) {
                return;
            }
            const int type = tag[1] + 1;
            frame->encryptType = type > kMaxWholeEncryptType ? 0 : type;
            m_tags.hasWholeEncryption = true;
            break;
        }
        case 0x8A:
            if (left < 8) {
                return;
            }
            ApplyVideoCodec(tag[2], frame);
            frame->tag8AWords[0] = ReadLE16(tag + 4);
            frame->tag8AWords[1] = ReadLE16(tag + 6);
            advance = 8;
            break;
        case 0x8B:
            if (left < 4) {
                return;
            }
            frame->tag8BByte = tag[1];
            break;
        case 0x8C: {
            if (left < 8) {
                return;
            }
            ApplyAudioFormat(tag[2], tag[3], tag[4], frame);
            const uint8_t code = tag[5];
            const bool known = zlav ? code <= kZlavMaxBitRateCode : code < std::size(kAudioBitRates);
            frame->audioBitRate = known ? kAudioBitRates[code] : 0;
            advance = 8;
            break;
        }
        case 0x91:
            if (left < 8) {
                return;
            }
            std::memcpy(frame->tag91Bytes, tag + 1, 3);
            advance = 8;
            break;
        case 0x92:
            if (left < 8) {
                return;
            }
            frame->tag92Words[0] = ReadLE16(tag + 2);
            frame->tag92Words[1] = ReadLE16(tag + 4);
            advance = 8;
            break;
        case 0x93:
            if (left < 8) {
                return;
            }
            frame->tag93Present = 1;
            for (int i = 0; i < 4; ++i) {
                frame->tag93Values[i] = tag[1 + i];
            }
            advance = 8;
            break;
        case 0x94:
            if (left < 4) {
                return;
            }
            frame->tag94Bytes[0] = tag[1];
            frame->tag94Bytes[1] = tag[2];
            m_tags.hasTag94 = true;
            break;
        case 0x95: {
            if (left < 8) {
                return;
            }
            const int type = tag[1] + 1;
            frame->encryptType = type > kMaxPartEncryptType ? 0 : type;
            frame->encryptOffset = ReadLE16(tag + 2);
            frame->encryptLength = ReadLE32(tag + 4);
            m_tags.hasPartEncryption = true;
            advance = 8;
            break;
        }
        case 0x96:
            if (left < 4) {
                return;
            }
            frame->tag96Bytes[0] = tag[1];
            frame->tag96Bytes[1] = tag[2];
            break;
        case 0x99: {
            if (left < 8) {
                return;
            }
            const int tableLength = tag[1] * tag[2] * 16;
            if (left < 8 + tableLength) {
                return;
            }
            frame->tag99Count1 = tag[1];
            frame->tag99Count2 = tag[2];
            frame->tag99Word1 = ReadLE16(tag + 3);
            frame->tag99Word2 = ReadLE16(tag + 5);
            frame->tag99TableOffset = static_cast<uint16_t>(offset + kHeaderSize + 8);
            frame->tag99TableLength = static_cast<uint16_t>(tableLength);
            advance = 8 + tableLength;
            break;
        }
        case 0x9A:
            if (left < 8) {
                return;
            }
            frame->tag9AByte = tag[1];
            for (int i = 0; i < 3; ++i) {
                frame->tag9AWords[i] = ReadLE16(tag + 2 + 2 * i);
            }
            advance = 8;
            break;
        case 0x9B:
            if (left < 8) {
                return;
            }
            std::memcpy(frame->tag9BBytes, tag + 1, 4);
            advance = 8;
            break;
        case 0x9C: {
            if (left < 8) {
                return;
            }
            const int blockLength = ReadLE16(tag + 4);
            if (left < 8 + blockLength || blockLength > kMaxTagData) {
                return;
            }
            frame->tag9CId = tag[1] | (tag[2] << 8) | (static_cast<uint32_t>(tag[3]) << 16);
            frame->tag9CLength = static_cast<uint16_t>(blockLength);
            frame->tag9CFlag1 = tag[6] == 0 ? 1 : 0;
            frame->tag9CFlag2 = tag[7] == 0 ? 1 : 0;
            std::memcpy(m_tag9CData.data(), tag + 8, static_cast<size_t>(blockLength));
            frame->tag9CData = m_tag9CData.data();
            advance = 8 + blockLength;
            break;
        }
        case 0xA0:
            if (left < 4) {
                return;
            }
            if (!zlav) {
                frame->millisecond = ReadLE16(tag + 2);
            }
            break;
        case 0xB0: {
            if (left < 2) {
                return;
            }
            const uint8_t size = tag[1];
            if (!zlav && size <= kMaxIgnoredSize) {
                break; // a 4-byte tag without data
            }
            advance = size == 0 ? 4 : size;
            if (left < 8 || left < advance) {
                return;
            }
            const int blockLength = tag[7];
            if (left < 8 + blockLength) {
                return;
            }
            frame->tagB0Length = static_cast<uint8_t>(blockLength);
            frame->tagB0Word = ReadLE16(tag + 2);
            std::memcpy(m_tagB0Data.data(), tag + 8, static_cast<size_t>(blockLength));
            frame->tagB0Data = m_tagB0Data.data();
            break;
        }
        case 0xB1: {
            if (left < 2) {
                return;
            }
            const uint8_t size = tag[1];
            if (size <= kMaxIgnoredSize) {
                break;
            }
            if (left < size) {
                return;
            }
            const int blockLength = size - 2;
            frame->tagB1Length = static_cast<uint8_t>(blockLength);
            std::memcpy(m_tagB1Data.data(), tag + 2, static_cast<size_t>(blockLength));
            frame->tagB1Data = m_tagB1Data.data();
            advance = size;
            break;
        }
        case 0xB2:
            if (left < 4) {
                return;
            }
            advance = tag[1] == 0 ? 4 : tag[1];
            if (left < advance) {
                return;
            }
            frame->refFrameSeq = frame->frameSeq - ReadLE16(tag + 2);
            break;
        case 0xB3: {
            if (left < 2) {
                return;
            }
            const uint8_t size = tag[1];
            if (!zlav && size <= kMaxIgnoredSize) {
                break;
            }
            advance = size == 0 ? 4 : size;
            if (left < 8 || left < advance) {
                return;
            }
            frame->tagB3Value = (static_cast<uint32_t>(ReadLE16(tag + 6)) << 16) | ReadLE16(tag + 2);
            frame->tagB3Bytes[0] = tag[4];
            frame->tagB3Bytes[1] = tag[5];
            break;
        }
        default:
            if (tag[0] == 0xB4 && !zlav) {
                if (left < 2) {
                    return;
                }
                const uint8_t size = tag[1];
                if (size <= kMaxIgnoredSize) {
                    break;
                }
                advance = size;
                if (left < 4 || left < advance) {
                    return;
                }
                frame->tagB4Bytes[0] = tag[3];
                frame->tagB4Bytes[1] = tag[2];
                frame->tagB4DataOffset = static_cast<uint16_t>(offset + kHeaderSize + 4);
                frame->tagB4DataLength = static_cast<uint16_t>(tag[3] * tag[2] * 8);
                break;
            }
            if (tag[0] >= (zlav ? kZlavFirstSizedTag : kKzavFirstSizedTag)) {
                if (left < 2) {
                    return;
                }
                advance = tag[1] == 0 ? 4 : tag[1];
            }
            // 0x84 and every other tag below the sized ones: 4 bytes.
            break;
        }
        offset += advance;
    }
    // Deinterlace is fixed for these codecs, whatever the tags said.
    if (frame->encodeType == SP_ENC_MPEG4 || frame->encodeType == SP_ENC_H264_CONTAINER) {
        frame->deinterlace = 2;
    }
}

int CKZAVStream::ParseOneFrame(const void* buffer, FrameRecord* frame)
{
    if (buffer == nullptr || frame == nullptr || frame->frameData == nullptr ||
        frame->frameLength < static_cast<uint32_t>(kHeaderSize)) {
        return SP_ERR_ARGUMENT;
    }
    const uint8_t* bytes = frame->frameData;
    const uint32_t frameLength = frame->frameLength;
    if (ReadBE32(bytes) != m_magic) {
        return SP_ERR_ARGUMENT;
    }
    SetKinds(bytes[kKindOffset], bytes[kSubKindOffset], frame);
    const uint8_t extensionLength = bytes[kExtensionLengthOffset];
    if (extensionLength > frameLength - kHeaderSize) {
        return SP_ERR_ARGUMENT;
    }
    ParseExtension(bytes + kHeaderSize, extensionLength, frame);
    frame->payload = bytes + kHeaderSize + extensionLength;
    // What follows the extension; a length that cannot even hold the
    // trailer leaves an empty payload rather than one that wraps round.
    const uint32_t room = frameLength - kHeaderSize - extensionLength;
    const uint32_t declared = ReadLE32(bytes + kLengthOffset);
    if (declared == frameLength) {
        frame->payloadLength = room >= static_cast<uint32_t>(kTrailerSize) ? room - kTrailerSize : 0;
    } else {
        const uint32_t overhead = static_cast<uint32_t>(kHeaderSize + kTrailerSize) + extensionLength;
        const uint32_t wanted = declared >= overhead ? declared - overhead : 0;
        frame->payloadLength = wanted < room ? wanted : room;
    }
    return SP_OK;
}

} // namespace Korzan::StreamParser

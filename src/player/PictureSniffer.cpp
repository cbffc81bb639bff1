#include "PictureSniffer.h"

#include "ESParse/BitReader.h"
#include "ESParse/FLV1ESParser.h"
#include "common/ByteOrder.h"

#include <StreamParser.h>

#include <algorithm>
#include <cstring>

namespace Korzan::Player {

namespace {

// JPEG markers (each after a 0xFF byte).
constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kFirstRestart = 0xD0; // RST0 .. RST7: no length
constexpr uint8_t kLastRestart = 0xD7;
constexpr uint8_t kTemporary = 0x01; // TEM: no length
constexpr uint8_t kStuffedZero = 0x00; // 0xFF 0x00 in entropy-coded data
constexpr uint8_t kFirstFrameHeader = 0xC0; // SOF0 .. SOF15, less DHT, JPG and DAC
constexpr uint8_t kDefineHuffman = 0xC4;
constexpr uint8_t kJpegExtension = 0xC8;
constexpr uint8_t kDefineArithmetic = 0xCC;
constexpr uint8_t kLastFrameHeader = 0xCF;

// Bytes of an FLV1 picture header that tell whether it is one: start code,
// version, temporal reference, size (16-bit width and height at most) and
// picture type.
constexpr size_t kFlv1HeaderBytes = 9;
constexpr uint32_t kFlv1StartCode = 1; // 0000 0000 0000 0000 1
constexpr int kFlv1StartCodeBits = 17;
constexpr uint32_t kFlv1MaxVersion = 1;

// Bytes passed over are dropped from the buffer once there are this many.
constexpr size_t kCompactBytes = 256u << 10;

bool IsRestart(uint8_t marker) noexcept
{
    return marker >= kFirstRestart && marker <= kLastRestart;
}

bool IsFrameHeader(uint8_t marker) noexcept
{
    return marker >= kFirstFrameHeader && marker <= kLastFrameHeader && marker != kDefineHuffman &&
        marker != kJpegExtension && marker != kDefineArithmetic;
}

// An FLV1 picture header at data: its size and whether it is an intra
// picture.
bool ReadFlv1Header(const uint8_t* data, size_t length, int32_t* width, int32_t* height, bool* key) noexcept
{
    if (length < kFlv1HeaderBytes) {
        return false;
    }
    const int bytes = static_cast<int>(std::min<size_t>(length, 64));
    Korzan::StreamParser::BitReader reader(data, bytes);
    if (reader.Read(kFlv1StartCodeBits) != kFlv1StartCode || reader.Read(5) > kFlv1MaxVersion) {
        return false;
    }
    Korzan::StreamParser::CFLV1ESParser parser;
    FrameRecord record;
    std::memset(&record, 0, sizeof(record));
    record.frameSubType = SP_SUBTYPE_UNKNOWN;
    parser.ParseVideoInfo(data, bytes, &record);
    if (record.width <= 0 || record.height <= 0 || record.frameSubType < SP_SUBTYPE_I ||
        record.frameSubType > SP_SUBTYPE_B) {
        return false;
    }
    *width = record.width;
    *height = record.height;
    *key = record.frameSubType == SP_SUBTYPE_I;
    return true;
}

// SOI and the segments after it, as far as this piece holds them, are those
// of a JPEG: each a marker with its length, up to the next marker.
bool BeginsJpeg(const uint8_t* data, uint32_t length) noexcept
{
    if (length < 4 || data[0] != kMarkerPrefix || data[1] != kStartOfImage || data[2] != kMarkerPrefix) {
        return false;
    }
    const uint8_t marker = data[3];
    if (marker < kFirstFrameHeader || marker == kMarkerPrefix || (marker >= kFirstRestart && marker <= kEndOfImage)) {
        return false;
    }
    // The first segment's length must lead to the next marker, where the
    // piece reaches it.
    if (length < 6) {
        return true;
    }
    const size_t next = 4 + LoadBE16(data + 4);
    return LoadBE16(data + 4) >= 2 && (next >= length || data[next] == kMarkerPrefix);
}

} // namespace

CPictureSniffer::Codec CPictureSniffer::Recognise(const uint8_t* data, uint32_t length) noexcept
{
    if (data == nullptr) {
        return Codec::None;
    }
    if (BeginsJpeg(data, length)) {
        return Codec::Jpeg;
    }
    int32_t width = 0;
    int32_t height = 0;
    bool key = false;
    // A stream is taken up at an intra picture.
    if (ReadFlv1Header(data, length, &width, &height, &key) && key) {
        return Codec::Flv1;
    }
    return Codec::None;
}

void CPictureSniffer::Start(Codec codec, uint64_t position) noexcept
{
    m_codec = codec;
    m_bytes.clear();
    m_base = position;
    m_from = 0;
    m_start = 0;
    m_scan = 0;
    m_inPicture = false;
    m_jpegState = JpegState::Seek;
    m_key = false;
    m_width = 0;
    m_height = 0;
}

void CPictureSniffer::Compact() noexcept
{
    if (m_from < kCompactBytes) {
        return;
    }
    m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_from));
    m_base += m_from;
    m_start -= std::min(m_start, m_from);
    m_scan -= std::min(m_scan, m_from);
    m_from = 0;
}

void CPictureSniffer::Add(const uint8_t* data, uint32_t length) noexcept
{
    Compact();
    try {
        m_bytes.insert(m_bytes.end(), data, data + length);
    } catch (...) {
        // Passed over, and the picture being cut with it.
        m_base += m_bytes.size() + length;
        const Codec codec = m_codec;
        Start(codec, m_base);
    }
}

bool CPictureSniffer::Emit(size_t end, Picture* picture) noexcept
{
    picture->data = m_bytes.data() + m_start;
    picture->length = static_cast<uint32_t>(end - m_start);
    picture->end = m_base + end;
    picture->key = m_key;
    picture->width = m_width;
    picture->height = m_height;
    m_from = end;
    return true;
}

bool CPictureSniffer::Next(Picture* picture) noexcept
{
    Compact();
    switch (m_codec) {
    case Codec::Jpeg:
        return NextJpeg(picture, false);
    case Codec::Flv1:
        return NextFlv1(picture, false);
    case Codec::None:
        break;
    }
    return false;
}

bool CPictureSniffer::Flush(Picture* picture) noexcept
{
    if (m_codec == Codec::Jpeg) {
        for (;;) {
            if (NextJpeg(picture, true)) {
                return true;
            }
            if (m_jpegState == JpegState::Seek) {
                break;
            }
            // The picture begun has no end (a length that lies): whole ones
            // may follow inside it.
            SeekJpeg(m_start + 2);
        }
    } else if (m_codec == Codec::Flv1 && NextFlv1(picture, true)) {
        return true;
    }
    // Bytes that begin no picture.
    m_from = m_bytes.size();
    m_scan = m_from;
    m_inPicture = false;
    m_jpegState = JpegState::Seek;
    return false;
}

void CPictureSniffer::SeekJpeg(size_t pos) noexcept
{
    m_jpegState = JpegState::Seek;
    m_scan = pos;
}

bool CPictureSniffer::NextJpeg(Picture* picture, bool atEnd) noexcept
{
    const uint8_t* b = m_bytes.data();
    const size_t size = m_bytes.size();
    for (;;) {
        if (m_jpegState != JpegState::Seek && size - m_start > kMaxPictureBytes) {
            SeekJpeg(m_start + 2);
        }
        if (m_jpegState == JpegState::Seek) {
            size_t i = std::max(m_scan, m_from);
            while (
                i + 3 <= size && !(b[i] == kMarkerPrefix && b[i + 1] == kStartOfImage && b[i + 2] == kMarkerPrefix)) {
                ++i;
            }
            // What lies before is no picture.
            m_from = std::min(i, size);
            m_scan = m_from;
            if (i + 3 > size) {
                return false;
            }
            m_start = i;
            m_scan = i + 2;
            m_jpegState = JpegState::Marker;
            m_key = true;
            m_width = 0;
            m_height = 0;
        }
        if (m_jpegState == JpegState::Marker) {
            const size_t i = m_scan;
            if (i + 2 > size) {
                return false;
            }
            if (b[i] != kMarkerPrefix) {
                SeekJpeg(m_start + 2);
                continue;
            }
            const uint8_t marker = b[i + 1];
            if (marker == kMarkerPrefix) {
                m_scan = i + 1; // a fill byte
                continue;
            }
            if (marker == kEndOfImage) {
                if (i + 2 == size && !atEnd) {
                    // Handed out when input goes on past it, as the parser
                    // hands out a frame when the next begins: the host then
                    // has the frame's place in hand.
                    return false;
                }
                m_jpegState = JpegState::Seek;
                m_scan = i + 2;
                return Emit(i + 2, picture);
            }
            if (marker == kStartOfImage || marker == kStuffedZero) {
                // A picture cut short: the next begins here.
                SeekJpeg(marker == kStartOfImage ? i : m_start + 2);
                continue;
            }
            if (IsRestart(marker) || marker == kTemporary) {
                m_scan = i + 2;
                continue;
            }
            if (i + 4 > size) {
                return false;
            }
            const uint32_t length = LoadBE16(b + i + 2);
            if (length < 2) {
                SeekJpeg(m_start + 2);
                continue;
            }
            if (IsFrameHeader(marker)) {
                // Length, precision, height, width.
                if (i + 9 > size) {
                    return false;
                }
                m_height = static_cast<int32_t>(LoadBE16(b + i + 5));
                m_width = static_cast<int32_t>(LoadBE16(b + i + 7));
            }
            m_scan = i + 2 + length;
            if (marker == kStartOfScan) {
                m_jpegState = JpegState::Entropy;
            }
            continue;
        }
        // Entropy-coded data: up to the next marker that is not a stuffed
        // zero or a restart.
        size_t i = m_scan;
        while (i + 2 <= size && !(b[i] == kMarkerPrefix && b[i + 1] != kStuffedZero && !IsRestart(b[i + 1]))) {
            ++i;
        }
        m_scan = i;
        if (i + 2 > size) {
            return false;
        }
        m_jpegState = JpegState::Marker;
    }
}

bool CPictureSniffer::NextFlv1(Picture* picture, bool atEnd) noexcept
{
    const uint8_t* b = m_bytes.data();
    const size_t size = m_bytes.size();
    if (m_inPicture && size - m_start > kMaxPictureBytes) {
        m_inPicture = false;
        m_scan = m_start + 1;
    }
    size_t j = std::max(m_scan, m_from);
    for (; j + 3 <= size; ++j) {
        if (b[j] != 0 || b[j + 1] != 0 || (b[j + 2] & 0xF8) != 0x80) {
            continue;
        }
        if (size - j < kFlv1HeaderBytes && !atEnd) {
            break; // whether a picture begins here shows with more input
        }
        int32_t width = 0;
        int32_t height = 0;
        bool key = false;
        if (!ReadFlv1Header(b + j, size - j, &width, &height, &key)) {
            continue;
        }
        if (!m_inPicture) {
            // The first picture: what lies before it is no picture.
            m_from = j;
        } else {
            const bool emitted = Emit(j, picture);
            m_start = j;
            m_scan = j + 3;
            m_key = key;
            m_width = width;
            m_height = height;
            return emitted;
        }
        m_inPicture = true;
        m_start = j;
        m_key = key;
        m_width = width;
        m_height = height;
    }
    m_scan = j;
    if (!m_inPicture) {
        // Nothing before the search position begins a picture.
        m_from = std::max(m_from, std::min(j, size));
    }
    if (atEnd && m_inPicture) {
        m_inPicture = false;
        m_scan = size;
        return Emit(size, picture);
    }
    return false;
}

} // namespace Korzan::Player

// CKZAVStream: the own KZAV container.
//
// A KZAV stream is a flat run of self-delimiting frames:
//   24-byte header  "KZAV", kind, sub-kind, 2 spare bytes, sequence number,
//                   total length L, packed date and time, 16-bit time stamp,
//                   extension length E, byte sum of the 23 bytes before it
//   E bytes         extension tags that describe the media
//   L - E - 32      payload (a video or audio frame, a picture, a data block)
//   8-byte trailer  "kzav" and L again
// All numbers are little-endian.  The scanning loop of CStreamParseBase
// finds each magic; a "kzav" met where a frame should begin is passed over
// as a 4-byte record of its own.
//
// The same class parses ZLAV (see CZLAVStream), the same layout under other
// magic words with a few differences in the header checks and the tags.
#pragma once

#include "KZAVLayout.h"
#include "SPAes.h"
#include "StreamParseBase.h"
#include "common/ByteReader.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Korzan::StreamParser {

class CKZAVStream : public CStreamParseBase {
public:
    // A header is examined only once this much follows its magic, whatever
    // length it declares.
    static constexpr int kMinAvailable = 48;
    static constexpr uint32_t kNoSequence = 0xFFFFFFFFu;

    CKZAVStream() noexcept;
    ~CKZAVStream() override = default;
    CKZAVStream(const CKZAVStream&) = delete;
    CKZAVStream& operator=(const CKZAVStream&) = delete;

    int GetStreamType() override;
    // Key type 1 (AES) only: 0 when the key is taken, 6 otherwise.
    int SetDecryptKey(int keyType, const uint8_t* key, int keyLength) override;

    bool IsFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    void CheckFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    bool IsNextFrameStart(uint32_t code) override;
    void OnParseBegin() override;
    // A frame that ends at a trailer takes the trailer with it.
    int SetFrameLength(int start, uint32_t code, int codeEnd, FrameRecord* frame) override;
    bool FindFrameEnd(CLogicData* data, int start, FrameRecord* frame) override;
    // At the end of the stream: a last frame shorter than the usual look-ahead
    // is taken once all its bytes are there, and a damaged frame at the very
    // end is delivered (status 2) up to the last byte.  Bytes after the last
    // frame that begin no header are not a frame and give no record.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    // Fills the record for the one whole frame that its frameData and
    // frameLength describe, without checks, sequence test, key-frame
    // information or decryption.  buffer must be non-null; it is not read.
    // 0, or 6 for a missing argument, a frame shorter than its header, a
    // wrong magic or an extension longer than the frame.
    virtual int ParseOneFrame(const void* buffer, FrameRecord* frame);

protected:
    enum class Variant { Kzav, Zlav };
    explicit CKZAVStream(Variant variant) noexcept;

private:
    static constexpr int kMaxTagData = 255; // a tag's data lies inside E <= 255 bytes

    // What the checks and the decryption need of the current frame's tags.
    struct FrameTags {
        bool hasPayloadCheck = false; // tag 0x88
        uint32_t checkValue = 0;
        uint8_t checkMethod = 0;
        bool hasWholeEncryption = false; // tag 0x89
        bool hasPartEncryption = false; // tag 0x95
        bool hasTag94 = false;
    };

    bool Resync(FrameRecord* frame) noexcept;
    void ParseExtension(const uint8_t* ext, int extLength, FrameRecord* frame) noexcept;
    // Applies the tag at the start of `tag` (a reader over it and the rest
    // of the extension; `offset` is where it lies in the extension) and
    // gives its size, which may reach past the extension.  Nothing when a
    // field the tag needs lies past the extension.
    std::optional<size_t> ReadTag(ByteReader tag, size_t offset, FrameRecord* frame) noexcept;
    void ApplyKeyFrameInfo(FrameRecord* frame) noexcept;
    void CheckSequence(FrameRecord* frame) noexcept;
    void CheckPicture(FrameRecord* frame) noexcept;
    void DecryptPayload(FrameRecord* frame) noexcept;
    uint8_t* AcquireFrameCopy(uint32_t length) noexcept;

    const Variant m_variant;
    const uint32_t m_magic;
    const uint32_t m_trailerMagic;

    uint32_t m_lastVideoSeq = kNoSequence;
    FrameRecord m_keyFrame;
    FrameTags m_tags;
    // Tag data handed out through the record; a frame's pointer stays valid
    // until the next frame that carries the same tag.
    std::array<uint8_t, kMaxTagData> m_tag9CData {};
    std::array<uint8_t, kMaxTagData> m_tagB0Data {};
    std::array<uint8_t, kMaxTagData> m_tagB1Data {};
    // Decrypted frames of the current ParseData.  The blocks are reused from
    // one call to the next, so that decryption does not allocate per frame.
    std::vector<std::vector<uint8_t>> m_frameCopies;
    size_t m_frameCopiesUsed = 0;
    CSPAes m_aes;
};

} // namespace Korzan::StreamParser

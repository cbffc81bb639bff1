// CHikPrivateStream: the older Hik private format (stream type 144).
//
// A file is made of 40-byte file headers ("4HKH" or "4MSH", accepted in
// both byte orders: devices and the detector know the magic as "HKH4" as
// well), 40-byte media headers ("IMKH"), 48-byte group headers and 20-byte
// block headers; each block holds one video or audio frame or other data.
// A group is taken only when every block it announces begins where the one
// before ends, each with a valid header, and no group begins inside its last
// block (that block was cut short); otherwise its bytes are passed over (one
// byte at a time, as damaged bytes) until the next group.
//
// Records and the file: a record's frameLength counts the container bytes
// it stands for: its block, and the file, media and group headers and data
// blocks met since the record before; bytes that make no group come out as
// one record of status 2.  frameData is null; payload is a copy owned by the
// parser until its next ParseData.
#pragma once

#include "StreamAnalzyer/FrameCopies.h"
#include "StreamAnalzyer/FrameHelper.h"
#include "StreamAnalzyer/StreamParseBase.h"

#include <array>
#include <cstdint>

namespace Korzan::StreamParser {

constexpr int kHikPrivateFileHeaderSize = 40;
constexpr int kHikPrivateMediaHeaderSize = 40;
constexpr int kHikPrivateGroupSize = 48;
constexpr int kHikPrivateBlockHeaderSize = 20;
// The largest block the format's own writer makes.
constexpr uint32_t kHikMaxBlockLength = 0x13FFFFF;

// The header checks, pure: the detector uses them too.
//
// Whether the 48 bytes form a group header.  fileHeader, the last file
// header (40 bytes) or null, decides where a resolution code is read and
// the video standard it is looked up with.  For a group of type 0x1000 the
// picture size goes to *width and *height: from a resolution code, or packed
// in word 5.  Without a file header a resolution code gives 0 and 0 (the
// detector's view: the size is not known); with one, a code the standard
// does not know makes the group invalid.  A group of type 0x1001 gives no
// size and leaves them as they are.
bool HikIsGroupHeader(const uint8_t* group, const uint8_t* fileHeader, int32_t* width, int32_t* height) noexcept;
// Whether the 20 bytes form a block header whose length obeys the limit of
// its kind, for a picture of that size.
bool HikIsBlockHeader(const uint8_t* block, int32_t width, int32_t height) noexcept;
// The group test as the detector runs it: without a file header.
bool HikDetectGroupHeader(const uint8_t* group, int32_t* width, int32_t* height) noexcept;

// Audio codec code of the Hik headers to encode type.
int32_t HikAudioEncodeType(uint32_t code) noexcept;
// Video codec code of the media header to encode type.
int32_t HikVideoEncodeType(uint32_t code) noexcept;

class CHikPrivateStream : public CStreamParseBase, public CFrameHelper {
public:
    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_HIK_PRIVATE; }
    // End of data: a group cut short at the end is passed over as damaged.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    // The start-code loop of the base is not used.
    bool IsFrameStart(uint32_t /*code*/) override { return false; }
    bool IsNextFrameStart(uint32_t /*code*/) override { return false; }
    // One block at offset, with the last group's values: false when its
    // bytes are not all there or it is not audio or video.
    bool BuildFrame(CLogicData* data, int offset, FrameRecord* frame) override;

    // For the relaying formats: one video block (optionally behind a group
    // header) of a frame record of another container.  6 for a missing
    // argument, a record shorter than 48 bytes or no video block.
    int ParseFrameRecord(const uint8_t* block, FrameRecord* frame) noexcept;

private:
    enum class GroupResult { Wait, Invalid, Done };
    // Checks the group at start (its end in *end); with deliver, takes it
    // and delivers its frames.
    GroupResult TryGroup(CLogicData* data, int start, int* end, bool deliver) noexcept;
    // A group header with a valid first block header lies between from and to.
    bool GroupInside(CLogicData* data, int from, int to) noexcept;
    void ParseFileHeader(const uint8_t* header) noexcept;
    void EmitDamaged(uint32_t length) noexcept;
    void Deliver(FrameRecord* frame) noexcept;

    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
    std::array<uint8_t, kHikPrivateFileHeaderSize> m_fileHeader {};
    std::array<uint8_t, kHikPrivateMediaHeaderSize> m_mediaHeader {};
    std::array<uint8_t, kHikPrivateGroupSize> m_group {};
    bool m_headerSeen = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_videoEncodeType = 129;
    int32_t m_audioEncodeType = 0;
    int32_t m_channels = 0;
    int32_t m_bitsPerSample = 0;
    int32_t m_sampleRate = 0;
    uint32_t m_audioBitRate = 0;

    // Container bytes met since the last record (headers, data blocks).
    uint64_t m_pendingBytes = 0;
    // Where the scan resumes in the kept data, and whether the kept data
    // begins with damaged bytes.
    int m_resumeAt = 0;
    bool m_keptDamaged = false;
    bool m_flushing = false;
    bool m_memoryFailed = false;
    CFrameCopies m_frameCopies;
};

} // namespace Korzan::StreamParser

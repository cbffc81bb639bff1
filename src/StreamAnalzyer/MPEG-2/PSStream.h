// CPSStream: MPEG-2 program streams (ISO/IEC 13818-1, 2.5) as recorders
// write and stream them.
//
// The input is cut into packs (from one pack header to the next); inside a
// pack the program stream map says which stream id carries which codec and
// may hold the maker's KZES descriptors or the Hik descriptors; audio PES
// packets become audio records, private stream 1 packets data records, and
// video payloads go through the frame cutter (CCutFrames), which gives whole
// pictures back.
//
// Records and the file: every record's frameLength counts the container
// bytes it stands for (from where it begins in the file to where the next
// record begins: pack and PES headers, maps, padding, skipped bytes), so
// that the lengths add up to the stream's length and a key frame's place is
// the sum of the lengths before it.  frameData is null (those bytes are not
// one piece of memory); payload and payloadLength are the frame itself, in a
// copy owned by the parser until its next ParseData.  To keep the places
// true, records are delivered in the order in which they begin in the file.
//
// GetStreamType is 7, 31 once a KZES descriptor has been met, or 145 once a
// Hik descriptor has.  An MPEG-1 system stream is refused: its packs give no
// records and ParseData answers 15 while no MPEG-2 pack has been seen.
#pragma once

#include "CutFrames.h"
#include "PESParser.h"
#include "PayloadBuffers.h"

#include "StreamAnalzyer/StreamParseBase.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Korzan::StreamParser {

// The KZES descriptor, fields in host order with the writer's offset taken off.
struct KZVideoInfo {
    uint16_t fields[6];
    uint8_t tail[4];
};
struct KZAudioInfo {
    uint16_t reserved;
    uint16_t encodeType;
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint16_t channels;
};
struct HIKDeviceInfo {
    uint8_t bytes[16];
};
struct HIKVideoInfo {
    int32_t width;
    int32_t height;
    bool deinterlaceFlag;
    uint8_t values[3]; // kept, not used
    uint32_t frameInterval; // 90 kHz
    uint8_t lastBit;
};
struct HIKAudioInfo {
    uint16_t value; // kept, not used
    uint8_t channels; // 0 or 1
    uint32_t sampleRate;
    uint32_t bitRate;
};
// The fields of the 40-byte Hik media header that this parser reads.
struct HIKMediaInfo {
    uint16_t value10;
    uint16_t value12;
    uint8_t channels;
    uint8_t bitsPerSample;
    uint32_t sampleRate;
    uint32_t bitRate;
};

class CPSStream : public CStreamParseBase, public IFrameCallBack {
public:
    // A pack longer than this (no next pack header in sight) is ended there.
    static constexpr int kMaxPackBytes = 4 * 1024 * 1024;
    // KZES descriptor fields are written with this added.
    static constexpr uint32_t kKzesFieldOffset = 0x1000;
    static constexpr int kKzesDescriptorSize = 20;
    static constexpr int kHikMediaInfoSize = 40;

    CPSStream() noexcept;
    ~CPSStream() override;
    CPSStream(const CPSStream&) = delete;
    CPSStream& operator=(const CPSStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return m_streamType; }
    // "drop_frames_before_i", "auto_detect_video_encode_type" (both true),
    // "drop_frames_before_ps_map" (stored, false); any other name false.
    bool SetParam(const char* name, int64_t value) override;
    // End of data: the last pack (even a truncated one) and the last frame.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;

    bool IsFrameStart(uint32_t code) override { return code == kPackHeaderCode; }
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    bool IsNextFrameStart(uint32_t code) override { return code == kPackHeaderCode; }
    void DeliverFrame(FrameRecord* frame) override;
    void OnParseBegin() override;

    // Packs (streamType 7) and the cutter's frames (streamType 11).
    int OnFrame(FrameRecord* frame) override;

    // The 40-byte media header of the Hik streams (at least kHikMediaInfoSize
    // bytes); false when it is too short or memory fails.
    bool SetHIKMediaInfo(const uint8_t* header, int length) noexcept;

    // For tests and the Hik parsers: the stored descriptor records (null
    // until met) and the clock time.
    const KZAudioInfo* KZAudio() const noexcept { return m_pKZAudioInfo.get(); }
    const KZVideoInfo* KZVideo() const noexcept { return m_pKZVideoInfo.get(); }
    const HIKVideoInfo* HIKVideo() const noexcept { return m_pHIKVideo.get(); }
    const HIKAudioInfo* HIKAudio() const noexcept { return m_pHIKAudio.get(); }
    const HIKDeviceInfo* HIKDevice() const noexcept { return m_pHIKDevice.get(); }
    const uint8_t* HIKStream() const noexcept { return m_pHIKStream.get(); }
    const std::array<int32_t, 7>& ClockTime() const noexcept { return m_clockTime; }

private:
    // A record waiting to be delivered in file order.
    struct Pending {
        FrameRecord record;
        uint64_t start; // where it begins in the stream
        int buffer; // index into m_buffers, -1 for none
    };

    int TrySkipPSHeader(CLogicData* data, int offset) noexcept;
    int TrySkipPESOrSystemHeader(CLogicData* data, int offset, bool lenient) noexcept;
    void ParsePack(const uint8_t* pack, uint32_t length, uint64_t packPos) noexcept;
    uint32_t ParsePSMapTable(const uint8_t* map, uint32_t length) noexcept;
    void ParseDescriptors(const uint8_t* p, uint32_t length, uint32_t key) noexcept;
    uint32_t ParseKZVideoDescriptor(const uint8_t* p, uint32_t length) noexcept;
    uint32_t ParseKZAudioDescriptor(const uint8_t* p, uint32_t length) noexcept;
    uint32_t ParseHIKDescriptor(uint8_t tag, const uint8_t* p, uint32_t length) noexcept;
    bool IsAudioPES(uint32_t code) noexcept;
    bool IsVideoPES(uint32_t code) noexcept;
    uint32_t BuildAndCallBackAudioFrame(const uint8_t* pes, uint32_t length, uint64_t pos) noexcept;
    uint32_t BuildAndCallBackPrivateFrame(const uint8_t* pes, uint32_t length, uint64_t pos) noexcept;
    // An audio or private packet as one record of its own: its time stamp,
    // the clock time and a copy of its payload (status 2 when none can be
    // read).  The packet's length.
    uint32_t QueuePacketFrame(int32_t kind, const uint8_t* pes, uint32_t length, uint64_t pos) noexcept;
    uint32_t HandleVideoPES(const uint8_t* pes, uint32_t length, uint32_t code, uint64_t pos) noexcept;
    void DeliverVideoFrame(FrameRecord* frame) noexcept;
    void FillAudioParameters(FrameRecord* frame, const uint8_t* payload, uint32_t length) noexcept;

    // Output in file order.
    int CopyToBuffer(const uint8_t* data, uint32_t length) noexcept;
    // payload: the bytes of buffer that are the frame (its whole content
    // when null).
    void Queue(const FrameRecord& record, uint64_t start, int buffer, const uint8_t* payload = nullptr,
        uint32_t length = 0) noexcept;
    int TakeBuffer() noexcept;
    void Release(bool all) noexcept;
    void Push(Pending pending) noexcept;
    void Hand(Pending& pending) noexcept;

    int32_t m_streamType = SP_STREAM_PS;
    bool m_autoDetectVideoEncodeType = false;
    bool m_dropFramesBeforePsMap = false;
    bool m_dropFramesBeforeI = false;
    bool m_iFrameSeen = false;
    uint64_t m_prevPTS = 0;
    uint64_t m_curPTS = 0;
    std::unique_ptr<KZVideoInfo> m_pKZVideoInfo;
    std::unique_ptr<KZAudioInfo> m_pKZAudioInfo;
    std::unique_ptr<uint8_t> m_pHIKStream;
    std::unique_ptr<HIKDeviceInfo> m_pHIKDevice;
    std::unique_ptr<HIKVideoInfo> m_pHIKVideo;
    std::unique_ptr<HIKAudioInfo> m_pHIKAudio;
    std::unique_ptr<HIKMediaInfo> m_pHIKMediaInfo;
    std::array<int32_t, 7> m_clockTime {};
    FrameRecord m_lastIFrame {};
    uint32_t m_videoFrameSeq = 1;
    uint32_t m_audioFrameSeq = 1;
    uint32_t m_privateFrameSeq = 1;
    int32_t m_ptsFrameRate = 0;
    int32_t m_audioEncodeType = 0;
    int32_t m_videoEncodeType = 0;
    CCutFrames m_cutter;
    std::map<uint32_t, uint8_t> m_streamMap;
    int32_t m_videoSubType = 1;

    // What the stream map said (clock and Hik video descriptor) as of each
    // of the last maps: a frame takes what was in force when it began, not
    // what a map met before its end says.
    struct MapContext {
        std::array<int32_t, 7> clock {};
        bool hasHikVideo = false;
        HIKVideoInfo hikVideo {};
    };
    static constexpr uint32_t kKeptContexts = 8;
    void SaveContext() noexcept;
    std::array<MapContext, kKeptContexts> m_contexts {};
    uint32_t m_context = 0;
    bool m_havePts = false;

    // The video stream the cutter follows (the first video id met).
    uint32_t m_videoStreamCode = 0;
    bool m_videoEntryChanged = false;
    // The time stamp of the last video frame, for frames that start in a
    // packet whose PTS an earlier frame took.
    bool m_haveVideoStamp = false;
    uint64_t m_lastVideoPts = 0;

    // Resuming the search for a pack's end where it stopped.
    bool m_packPending = false;
    int m_packScan = 0;
    uint32_t m_packWindow = 0xFFFFFFFFu;
    int m_packStart = 0;
    uint64_t m_packPos = 0;
    bool m_firstPesInPack = true;
    uint32_t m_mpeg1Packs = 0;
    uint32_t m_mpeg2Packs = 0;
    bool m_flushing = false;
    // An allocation failed during this call: its result is 13.
    bool m_memoryFailed = false;

    // Records wait here until nothing that begins earlier can still come.
    std::vector<Pending> m_queue;
    bool m_haveHeld = false;
    Pending m_held {};
    bool m_firstRecord = true;
    CPayloadBuffers m_buffers;
};

} // namespace Korzan::StreamParser

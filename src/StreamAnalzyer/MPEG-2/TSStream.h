// CTSStream: the MPEG-2 transport stream (ISO/IEC 13818-1, 2.4.3) with
// 188-byte packets.
//
// The parser finds packets by their sync byte: a packet is taken when the
// byte after it is again a sync byte (or, after damage, when its PID and
// continuity counter continue what was seen).  It reads the program
// association table and the program map tables of every program listed
// there, makes one CTsChnStream per audio or video stream, and routes every
// packet to its channel.  The channels deliver one record per PES packet;
// every stream of every program is delivered, in the order the frames end
// in the file.
//
// Everything read from a packet is bounded by its 188 bytes; PSI sections
// are read only from packets that begin one.  A packet whose decision needs
// bytes that have not arrived yet waits for them, so the records are the
// same however the input is cut into blocks.
#pragma once

#include "StreamAnalzyer/IStreamAnalzyer.h"
#include "StreamAnalzyer/StreamParseBase.h"
#include "TsChnStream.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace Korzan::StreamParser {

class CTSStream : public CStreamParseBase, public IFrameCallBack, public IFrameBufferKeeper {
public:
    static constexpr int kPacketSize = 188;
    static constexpr uint8_t kSyncByte = 0x47;
    // More elementary streams than any multiplex carries; a stream of PMTs
    // that lists more is damaged or hostile.
    static constexpr size_t kMaxChannels = 128;
    static constexpr size_t kMaxPrograms = 256;

    struct ProgramInfo {
        uint16_t pmtPid = 0;
        uint16_t programNumber = 0;
        uint32_t videoCount = 0;
        uint32_t audioCount = 0;
    };

    // One elementary stream as the PMTs describe it, for hosts that list
    // them (GetParam "ts_stream_...").
    struct StreamInfo {
        uint16_t pid = 0;
        uint16_t programNumber = 0;
        uint8_t streamType = 0;
        int32_t frameKind = 0;
        int32_t encodeType = 0;
        int32_t streamIndex = 0;
    };

    CTSStream() noexcept;
    ~CTSStream() override;
    CTSStream(const CTSStream&) = delete;
    CTSStream& operator=(const CTSStream&) = delete;

    int ParseData(CLogicData* data, IFrameCallBack* sink) override;
    int GetStreamType() override { return SP_STREAM_TS; }
    // Takes the last whole packets and delivers the frame still being
    // assembled in every channel.  A truncated last packet is dropped.
    int Flush(CLogicData* data, IFrameCallBack* sink) override;
    // "ts_program_count", "ts_stream_count", and for stream n (0-based, in
    // PID order) "ts_stream_pid_<n>", "ts_stream_program_<n>",
    // "ts_stream_type_<n>" (the PMT's stream_type), "ts_stream_kind_<n>",
    // "ts_stream_encode_type_<n>", "ts_stream_index_<n>" (its index among
    // the streams of its kind in its program, as tag96Bytes[1] carries it).
    bool GetParam(const char* name, int64_t* value) override;

    bool IsFrameStart(uint32_t code) override;
    bool BuildFrame(CLogicData* data, int start, FrameRecord* frame) override;
    bool IsNextFrameStart(uint32_t code) override;
    void OnParseBegin() override;

    int OnFrame(FrameRecord* frame) override;
    bool KeepFrameBuffer(std::vector<uint8_t>& buffer) noexcept override;

    const std::map<uint16_t, ProgramInfo>& Programs() const noexcept { return m_programs; }
    std::vector<StreamInfo> Streams() const;

private:
    // One accepted packet (188 bytes at packet).
    void OnPacket(const uint8_t* packet) noexcept;
    // A PSI section (PAT or PMT) being collected from the packets of its
    // PID: it may span packets.
    struct SectionBuffer {
        std::vector<uint8_t> bytes;
        bool active = false;
    };
    // The longest section: 3 header bytes and a section_length of 1021.
    static constexpr size_t kMaxSectionSize = 1024;

    // A packet of a PID that carries tables: sections begin only where the
    // payload unit starts, at the pointer field.
    void OnSectionPacket(const uint8_t* packet, uint16_t pid) noexcept;
    // Adds section bytes; a section that is whole is parsed.
    void TakeSectionBytes(SectionBuffer* section, uint16_t pid, const uint8_t* bytes, int length) noexcept;
    // One whole section of the PAT or a PMT.
    void ParsePAT(std::span<const uint8_t> section) noexcept;
    int ParsePMT(std::span<const uint8_t> section, uint16_t pid) noexcept;
    int AddStream(
        uint16_t program, uint16_t pid, uint8_t streamType, int32_t kind, int32_t encodeType, int32_t index) noexcept;
    void ClearStreamMap() noexcept;
    // The decision for the packet at i: 1 take it, 0 not a packet start
    // (step on by `skip`), -1 wait for more data.
    int JudgePacket(CLogicData* data, int i, int size, bool* byContinuity, int* skip) noexcept;

    bool m_patSeen = false;
    bool m_memoryFailed = false;
    std::map<uint16_t, uint16_t> m_pmtPids;
    std::map<uint16_t, ProgramInfo> m_programs;
    std::map<uint16_t, std::unique_ptr<CTsChnStream>> m_channels;
    std::map<uint16_t, uint8_t> m_streamTypes;
    std::map<uint16_t, SectionBuffer> m_sections;
    int32_t m_clockTime[7] = {};
    // Frame buffers handed over by the channels, valid until the next
    // input; their capacity is reused so that steady parsing allocates
    // nothing per frame.
    std::vector<std::vector<uint8_t>> m_frameCopies;
    size_t m_frameCopiesUsed = 0;
    // Last continuity_counter per PID, 0x10 when none was seen.
    uint8_t m_continuity[8192];
    // Fingerprint of the last payload packet per PID (duplicates).
    uint64_t m_lastChecksum[8192] = {};
    uint16_t m_lastPid = 0;
    // The channel of the last packet routed, to spare the map search.
    uint16_t m_cachedPid = 0xFFFF;
    CTsChnStream* m_cachedChannel = nullptr;
};

} // namespace Korzan::StreamParser

/*
 * Cuts the input into 188-byte packets, learns from the PAT and PMTs which PIDs carry audio or
 * video, and feeds those packets to one channel per PID. ParseData lets JudgePacket confirm each
 * candidate, then OnPacket checks continuity and passes the packet on to section collection or to
 * a channel. The tables build on each other: a PMT is ignored until a PAT was read, and a PID has
 * no channel until a PMT lists it. Channels hand finished frames back through OnFrame, which adds
 * program counts before calling the sink. Bytes that cannot be judged yet stay in the buffer for
 * the next call.
 */
#include "TSStream.h"

#include "StreamAnalzyer/LogPrint.h"
#include "StreamAnalzyer/LogicData.h"
#include "common/ByteReader.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace Korzan::StreamParser {

namespace {

constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr uint8_t kPayloadUnitStart = 0x40;
constexpr uint8_t kDiscontinuityIndicator = 0x80;
// One above the largest four-bit counter, so it cannot be mistaken for a counter value from a
// packet.
constexpr uint8_t kNoContinuity = 0x10;
// adaptation_field_control
constexpr uint32_t kPayloadOnly = 1;
constexpr uint32_t kAdaptationAndPayload = 3;
// The private program descriptor that carries the recorder's clock: year
// minus 2000, month, day, hour, minute, second.
constexpr uint8_t kClockDescriptorTag = 0xFF;
constexpr uint32_t kClockDescriptorLength = 6;
constexpr int kPatHeaderSize = 8; // table_id to last_section_number
constexpr int kPmtHeaderSize = 12; // ... and PCR_PID, program_info_length
constexpr int kCrcSize = 4;
// The probe tries offsets 1 to 187, the places inside a packet where another could begin.
constexpr int kPesResyncWindow = CTSStream::kPacketSize - 1;

uint16_t PacketPid(const uint8_t* packet) noexcept
{
    // The PID is the low 13 bits of bytes 1 and 2; the mask drops the three flag bits. Bytes 0x41
    // 0x00 give PID 0x100.
    return static_cast<uint16_t>(LoadBE16(packet + 1) & 0x1FFF);
}

bool HasPayload(const uint8_t* packet) noexcept
{
    const uint32_t control = (packet[3] >> 4) & 3;
    return control == kPayloadOnly || control == kAdaptationAndPayload;
}

// A cheap fingerprint of the bytes after the header, to tell a duplicate
// from a packet that only repeats the counter.
uint64_t PacketChecksum(const uint8_t* packet) noexcept
{
    uint64_t sum = 0;
    // The 23 steps cover bytes 4 to 187. Rotating the sum by seven bits before each step makes the
    // order of the words count as well as their content.
    for (int pos = 4; pos + 8 <= CTSStream::kPacketSize; pos += 8) {
        sum = (sum << 7 | sum >> 57) ^ LoadLE64(packet + pos);
    }
    return sum ^ LoadBE32(packet + CTSStream::kPacketSize - 4);
}

bool DiscontinuityIndicated(const uint8_t* packet) noexcept
{
    const uint32_t control = (packet[3] >> 4) & 3;
    // The tests run in this order because byte 4 is a length only when an adaptation field is
    // present, and byte 5 holds its flags only when that length is above zero.
    return (control & 2) != 0 && packet[4] > 0 && (packet[5] & kDiscontinuityIndicator) != 0;
}

} // namespace

CTSStream::CTSStream() noexcept
{
    // Zero is a valid counter, so the array must be filled with the "none seen" mark before the
    // first packet.
    std::memset(m_continuity, kNoContinuity, sizeof(m_continuity));
}

CTSStream::~CTSStream()
{
    ClearStreamMap();
}

void CTSStream::ClearStreamMap() noexcept
{
    // The cached pointer does not own its channel, so it is dropped before the map destroys the
    // channels. 0xFFFF lies outside the 13-bit PID range and matches no packet.
    m_cachedChannel = nullptr;
    m_cachedPid = 0xFFFF;
    m_channels.clear();
}

bool CTSStream::IsFrameStart(uint32_t code)
{
    m_lastStartCode = static_cast<int32_t>(code);
    return (code >> 24) == kSyncByte;
}

bool CTSStream::IsNextFrameStart(uint32_t code)
{
    return (code >> 24) == kSyncByte;
}

bool CTSStream::BuildFrame(CLogicData* /*data*/, int /*start*/, FrameRecord* /*frame*/)
{
    return false; // the packet scan of ParseData replaces the start-code loop
}

void CTSStream::OnParseBegin()
{
    // Only the count goes back to zero. The vectors stay, so their storage can be handed back to
    // channels, and frame data from the parse before may be overwritten from here on.
    m_frameCopiesUsed = 0;
}

bool CTSStream::KeepFrameBuffer(std::vector<uint8_t>& buffer) noexcept
{
    if (m_frameCopiesUsed == m_frameCopies.size()) {
        try {
            m_frameCopies.emplace_back();
        } catch (...) {
            m_memoryFailed = true;
            return false;
        }
    }
    // The swap moves the frame's bytes into the slot without copying and gives the caller the
    // slot's old storage, emptied but with its capacity. If no slot could be added above, the
    // caller's buffer is left untouched.
    std::vector<uint8_t>& slot = m_frameCopies[m_frameCopiesUsed++];
    slot.swap(buffer);
    buffer.clear();
    return true;
}

int CTSStream::JudgePacket(CLogicData* data, int i, int size, bool* byContinuity, int* skip) noexcept
{
    const bool atEnd = AtEnd();
    *byContinuity = false;
    *skip = 1;
    const int next = i + kPacketSize;
    // With 400 bytes and a candidate at 300, the packet would end at 488: the parser waits for
    // more, or at the end of input skips the remaining 100 bytes.
    if (next > size) {
        if (atEnd) {
            *skip = size - i; // a truncated last packet is no packet
            return 0;
        }
        return -1;
    }
    // The packet is whole but the sync byte that would confirm it has not arrived. At the end of
    // input none will come, so the packet is accepted.
    if (next == size) {
        return atEnd ? 1 : -1;
    }
    if (data->ByteAt(next) == kSyncByte) {
        return 1;
    }
    // No sync byte after the packet: either it was cut short and a new one
    // begins inside it, or garbage follows it.  The probe needs every byte
    // it may look at.
    if (!atEnd && i + kPesResyncWindow + kPacketSize >= size) {
        return -1;
    }
    for (int k = 1; k <= kPesResyncWindow && i + k < size; ++k) {
        if (data->ByteAt(i + k) != kSyncByte) {
            continue;
        }
        // A sync byte inside the packet counts only if another follows 188 bytes later, or the
        // input ends exactly there. For a packet cut to 100 bytes, k = 100 is confirmed by the
        // sync byte at 288, and the scan resumes at 100.
        const int after = i + k + kPacketSize;
        if ((after < size && data->ByteAt(after) == kSyncByte) || (atEnd && after == size)) {
            SP_LOG_WARN("Ts Packet is not full %d ", k);
            *skip = k;
            return 0;
        }
    }
    const uint8_t* packet = data->PointerAt(i, kPacketSize);
    if (packet == nullptr) {
        m_memoryFailed = true;
        return 0;
    }
    // No new packet begins inside this one, so the bytes after it may be garbage. It is accepted
    // if its PID was seen before and its counter is the next one modulo 16: after 15 comes 0.
    // Otherwise the scan moves on by one byte.
    const uint16_t pid = PacketPid(packet);
    const uint8_t stored = m_continuity[pid];
    if (stored == kNoContinuity) {
        SP_LOG_WARN("Ts Packet Unknown PID");
        return 0;
    }
    if ((packet[3] & 0x0F) != ((stored + 1) & 0x0F)) {
        SP_LOG_WARN("Ts Packet Not continue");
        return 0;
    }
    *byContinuity = true;
    return 1;
}

int CTSStream::ParseData(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    m_sink = sink;
    m_memoryFailed = false;
    OnParseBegin();
    const int size = data->Size();
    int i = 0;
    int keep = 0;
    while (i < size) {
        if (data->ByteAt(i) != kSyncByte) {
            // Step to the next sync byte in one search.
            int available = 0;
            const uint8_t* run = data->Contiguous(i, &available);
            const void* found = run != nullptr ? std::memchr(run, kSyncByte, static_cast<size_t>(available)) : nullptr;
            // A hit moves to the sync byte, a miss passes the whole contiguous run. If the run is
            // empty, the single step below keeps the loop from standing still.
            i = found != nullptr ? i + static_cast<int>(static_cast<const uint8_t*>(found) - run) : i + available;
            if (available == 0) {
                ++i;
            }
            keep = i;
            continue;
        }
        bool byContinuity = false;
        int skip = 1;
        const int verdict = JudgePacket(data, i, size, &byContinuity, &skip);
        // keep still equals i here, so the undecided packet remains in the buffer and is judged
        // afresh when more data is there.
        if (verdict < 0) {
            break;
        }
        if (verdict == 0) {
            i += skip;
            keep = i;
            continue;
        }
        const uint8_t* packet = data->PointerAt(i, kPacketSize);
        if (packet == nullptr) {
            m_memoryFailed = true;
            break;
        }
        const uint16_t pid = PacketPid(packet);
        if (!byContinuity) {
            m_lastPid = pid;
        }
        data->SetPositions(i, i);
        OnPacket(packet);
        i += kPacketSize;
        keep = i;
    }
    OnParseEnd();
    if (AtEnd()) {
        data->ConsumeAll();
    } else {
        data->Consume(keep);
    }
    return m_memoryFailed ? SP_ERR_NO_MEMORY : SP_OK;
}

int CTSStream::Flush(CLogicData* data, IFrameCallBack* sink)
{
    if (data == nullptr || sink == nullptr) {
        return SP_ERR_ARGUMENT;
    }
    int result = ParseToEnd(data, sink, nullptr, 0, true);
    // FlushFrame delivers through OnFrame, which forwards to m_sink, so the sink must be in place
    // before the loop.
    m_sink = sink;
    // Every stream's last frame waits for a next PES header that never
    // comes: deliver them all, in PID order.
    for (auto& [pid, channel] : m_channels) {
        channel->FlushFrame();
    }
    // Memory can also run out while the channels are flushed, after ParseToEnd has given its
    // result, so the flag is read again. Any other result of ParseToEnd is returned as SP_OK.
    if (m_memoryFailed) {
        result = SP_ERR_NO_MEMORY;
    }
    return result == SP_ERR_NO_MEMORY ? result : SP_OK;
}

void CTSStream::OnPacket(const uint8_t* packet) noexcept
{
    const uint16_t pid = PacketPid(packet);
    // Null packets leave before the continuity state is touched: they are padding and their
    // counter means nothing.
    if (pid == kNullPid) {
        return;
    }
    // Continuity: a payload packet repeats the counter only as a duplicate
    // (the same bytes sent twice), which is dropped; a jump means packets
    // were lost.
    const uint8_t counter = packet[3] & 0x0F;
    const uint8_t stored = m_continuity[pid];
    bool lost = false;
    if (HasPayload(packet)) {
        const uint64_t checksum = PacketChecksum(packet);
        // After an announced discontinuity the counter may take any value, so neither the
        // duplicate test nor the loss test applies. A PID's first packet has nothing to compare
        // with.
        if (stored != kNoContinuity && !DiscontinuityIndicated(packet)) {
            if (counter == stored && checksum == m_lastChecksum[pid]) {
                return;
            }
            // With 15 stored, a counter of 0 continues the stream and 2 reports a loss. A packet
            // without payload is not tested, as it does not advance the counter.
            lost = counter != ((stored + 1) & 0x0F);
        }
        m_lastChecksum[pid] = checksum;
    }
    m_continuity[pid] = counter;

    if (pid == kPatPid || m_pmtPids.count(pid) != 0) {
        OnSectionPacket(packet, pid);
        return;
    }
    CTsChnStream* channel = m_cachedChannel;
    // The cache also remembers that a PID has no channel, which spares the search for unwanted
    // streams. AddStream must therefore clear it when it creates a channel.
    if (pid != m_cachedPid) {
        auto found = m_channels.find(pid);
        channel = found != m_channels.end() ? found->second.get() : nullptr;
        m_cachedPid = pid;
        m_cachedChannel = channel;
    }
    if (channel == nullptr) {
        return;
    }
    // A packet that starts a payload unit begins a new PES packet, so a gap just before it is not
    // reported to the channel.
    if (lost && (packet[1] & kPayloadUnitStart) == 0) {
        channel->NoteDiscontinuity();
    }
    if (channel->InputPacket(pid, packet, kPacketSize, m_clockTime) == SP_ERR_NO_MEMORY) {
        m_memoryFailed = true;
    }
}

void CTSStream::OnSectionPacket(const uint8_t* packet, uint16_t pid) noexcept
{
    const uint32_t control = (packet[3] >> 4) & 3;
    int offset = 4;
    if (control == kAdaptationAndPayload) {
        // The payload starts after the four header bytes, the length byte and the field itself: a
        // length of 7 gives offset 12 and 176 payload bytes. The length byte can say up to 255,
        // hence the bounds check that follows.
        offset += 1 + packet[4];
    } else if (control != kPayloadOnly) {
        return; // no payload: no section bytes
    }
    if (offset >= kPacketSize) {
        return;
    }
    SectionBuffer& section = m_sections[pid];
    const uint8_t* payload = packet + offset;
    const int length = kPacketSize - offset;
    if ((packet[1] & kPayloadUnitStart) == 0) {
        // A continuation: it only extends a section that began before.
        if (section.active) {
            TakeSectionBytes(&section, pid, payload, length);
        }
        return;
    }
    // The bytes before the pointer's target end the section before; the
    // new section begins there.
    const int pointer = payload[0];
    // The pointer byte counts the bytes before the new section. With 184 payload bytes and pointer
    // 0, the section starts with the remaining 183. A target outside the packet also abandons the
    // section being collected.
    if (1 + pointer >= length) {
        section.active = false;
        return;
    }
    // The tail must be taken before the buffer is cleared, because it may complete the older
    // section and cause it to be parsed.
    if (section.active) {
        TakeSectionBytes(&section, pid, payload + 1, pointer);
    }
    section.bytes.clear();
    section.active = true;
    TakeSectionBytes(&section, pid, payload + 1 + pointer, length - 1 - pointer);
}

void CTSStream::TakeSectionBytes(SectionBuffer* section, uint16_t pid, const uint8_t* bytes, int length) noexcept
{
    if (!section->active || length <= 0) {
        return;
    }
    // The real size is known once three bytes are in; until then the limit stands in for it.
    // Length bytes 0xB0 0x0D give 13, so the section has 16 bytes.
    size_t wanted = kMaxSectionSize;
    if (section->bytes.size() >= 3) {
        wanted = 3 + (LoadBE16(section->bytes.data() + 1) & 0x0FFF);
    }
    try {
        while (length > 0 && section->bytes.size() < wanted) {
            const size_t take = std::min<size_t>(static_cast<size_t>(length), wanted - section->bytes.size());
            section->bytes.insert(section->bytes.end(), bytes, bytes + take);
            bytes += take;
            length -= static_cast<int>(take);
            if (section->bytes.size() >= 3 && wanted == kMaxSectionSize) {
                wanted = 3 + (LoadBE16(section->bytes.data() + 1) & 0x0FFF);
            }
        }
    } catch (...) {
        section->active = false;
        m_memoryFailed = true;
        return;
    }
    if (section->bytes.size() < 3 || section->bytes.size() < wanted) {
        return; // the rest follows in the next packets of the PID
    }
    section->active = false;
    if (section->bytes[0] == 0xFF || wanted > kMaxSectionSize) {
        return; // stuffing, or a length no section may have
    }
    // The first insertion can take more than the section holds, because its length was not known
    // yet. The span cuts off those extra bytes.
    const std::span<const uint8_t> whole(section->bytes.data(), wanted);
    if (pid == kPatPid) {
        ParsePAT(whole);
    } else {
        ParsePMT(whole, pid);
    }
}

void CTSStream::ParsePAT(std::span<const uint8_t> bytes) noexcept
{
    ByteReader section(bytes);
    const uint32_t tableId = section.U8();
    const uint32_t sectionLength = section.BE16() & 0x0FFF;
    if (section.Failed() || tableId != kPatTableId || !section.Seek(kPatHeaderSize)) {
        return;
    }
    // section_length counts what follows it: five more header bytes, the entries of four bytes
    // each and the four-byte CRC. A length of 17 therefore means two entries.
    const uint32_t entries = sectionLength >= 9 ? (sectionLength - 9) / 4 : 0;
    for (uint32_t j = 0; j < entries; ++j) {
        const uint16_t programNumber = static_cast<uint16_t>(section.BE16());
        const uint16_t pmtPid = static_cast<uint16_t>(section.BE16() & 0x1FFF);
        if (section.Failed()) {
            break; // entries are read only as far as the section holds them
        }
        // When the map is full, a PID already in it can still be updated, but the first new one
        // ends the reading.
        if (m_pmtPids.size() >= kMaxPrograms && m_pmtPids.count(pmtPid) == 0) {
            break;
        }
        m_pmtPids[pmtPid] = programNumber;
    }
    m_patSeen = true;
}

int CTSStream::ParsePMT(std::span<const uint8_t> bytes, uint16_t pid) noexcept
{
    constexpr int kIgnored = 9;
    if (!m_patSeen) {
        return kIgnored;
    }
    const uint8_t* sectionStart = bytes.data();
    ByteReader section(bytes);
    const uint32_t tableId = section.U8();
    const uint32_t sectionLength = section.BE16() & 0x0FFF;
    // Sections of PIDs found in m_pmtPids are the ones that get here, so the lookup finds an
    // existing entry.
    const uint16_t program = m_pmtPids[pid];
    section.Seek(10);
    const uint32_t programInfoLength = section.BE16() & 0x0FFF;
    if (section.Failed() || tableId != kPmtTableId) {
        return kIgnored;
    }
    // The entries end before the CRC (or where the bytes end).
    const size_t sectionEnd = std::min<size_t>(
        sectionLength + 3 >= kPmtHeaderSize + kCrcSize ? sectionLength + 3 - kCrcSize : 0, section.Size());
    // The stream entries start after the program descriptors. If this lies past sectionEnd, the
    // loop below does not run.
    const size_t descriptorsEnd = kPmtHeaderSize + programInfoLength;
    // The clock is looked for in the first descriptor alone, which needs 2 + 6 bytes. A first
    // value of 24 is stored as 2024. The time is kept until another such descriptor arrives and is
    // passed to the channels with each packet, whichever program it came from.
    if (programInfoLength >= 2 + kClockDescriptorLength && descriptorsEnd <= section.Size()) {
        ByteReader descriptor(section.Data().subspan(kPmtHeaderSize, programInfoLength));
        const uint32_t tag = descriptor.U8();
        const uint32_t length = descriptor.U8();
        if (tag == kClockDescriptorTag && length == kClockDescriptorLength) {
            m_clockTime[0] = 2000 + static_cast<int32_t>(descriptor.U8());
            for (int k = 1; k < 6; ++k) {
                m_clockTime[k] = static_cast<int32_t>(descriptor.U8());
            }
            m_clockTime[6] = 0;
        }
    }
    int32_t videoIndex = 0;
    int32_t audioIndex = 0;
    size_t pos = descriptorsEnd;
    // An entry has five fixed bytes plus its descriptors. With section_length 23 and no program
    // descriptors, entries run from 12 to 22, which is room for two without descriptors.
    while (pos + 5 <= sectionEnd) {
        const uint8_t streamType = sectionStart[pos];
        const uint16_t elementaryPid = static_cast<uint16_t>(LoadBE16(sectionStart + pos + 1) & 0x1FFF);
        const uint32_t esInfoLength = LoadBE16(sectionStart + pos + 3) & 0x0FFF;
        // Moving on before the type is checked lets the continue below skip an unsupported stream
        // without reading it again.
        pos += 5 + esInfoLength;
        int32_t kind = 0;
        int32_t encodeType = 0;
        if (CTsChnStream::GetEncodeType(streamType, &kind, &encodeType) != SP_OK) {
            continue;
        }
        int32_t& index = kind == SP_FRAME_VIDEO ? videoIndex : audioIndex;
        if (AddStream(program, elementaryPid, streamType, kind, encodeType, index) == SP_ERR_NO_MEMORY) {
            m_memoryFailed = true;
        }
        // The index grows even if AddStream refused the stream, so it follows the order in the
        // PMT. Types that GetEncodeType rejects are not counted.
        ++index;
    }
    if (m_programs.size() < kMaxPrograms || m_programs.count(program) != 0) {
        m_programs[program] =
            ProgramInfo { pid, program, static_cast<uint32_t>(videoIndex), static_cast<uint32_t>(audioIndex) };
    }
    return SP_OK;
}

int CTSStream::AddStream(
    uint16_t program, uint16_t pid, uint8_t streamType, int32_t kind, int32_t encodeType, int32_t index) noexcept
{
    if (pid == kPatPid || pid == kNullPid || m_pmtPids.count(pid) != 0) {
        return SP_ERR_ARGUMENT; // a PID that carries tables carries no stream
    }
    auto found = m_channels.find(pid);
    // A PMT is sent again and again, so a known PID keeps its channel, and just its index, type
    // and encoding are refreshed.
    if (found != m_channels.end()) {
        found->second->SetStreamIndex(index);
        m_streamTypes[pid] = streamType;
        return found->second->Update(kind, encodeType);
    }
    if (m_channels.size() >= kMaxChannels) {
        return SP_ERR_ARGUMENT;
    }
    SP_LOG(kLogDebug, "New CTsChnStream, Program %d, PID %d, Stream %d, FrameType %d", program, pid, index, kind);
    std::unique_ptr<CTsChnStream> channel(new (std::nothrow) CTsChnStream(program, pid, index));
    if (!channel) {
        return SP_ERR_NO_MEMORY;
    }
    // This object is passed for both roles, as receiver of finished frames and as keeper of their
    // buffers. It owns the channels, so it outlives their use of it.
    if (channel->SetStreamInfo(kind, encodeType, this, this) != SP_OK) {
        return SP_ERR_NO_MEMORY;
    }
    try {
        m_channels.emplace(pid, std::move(channel));
        m_streamTypes[pid] = streamType;
    } catch (...) {
        return SP_ERR_NO_MEMORY;
    }
    // If packets of this PID came before the PMT, the cache may say it has no channel. Without the
    // reset they would go on being dropped until another PID came between.
    m_cachedPid = 0xFFFF;
    m_cachedChannel = nullptr;
    return SP_OK;
}

int CTSStream::OnFrame(FrameRecord* frame)
{
    frame->programCount = static_cast<uint16_t>(m_pmtPids.size());
    auto program = m_programs.find(frame->programNumber);
    if (program != m_programs.end()) {
        const uint32_t count =
            frame->frameKind == SP_FRAME_VIDEO ? program->second.videoCount : program->second.audioCount;
        // The count fits a byte: a 1024-byte section has room for at most 201 entries. If the
        // program is not recorded, the field is left as the channel set it.
        frame->tag96Bytes[0] = static_cast<uint8_t>(count);
    }
    if (m_sink == nullptr) {
        SP_LOG_WARN("frameCallBack is empty");
        return 1;
    }
    m_sink->OnFrame(frame);
    return SP_OK;
}

std::vector<CTSStream::StreamInfo> CTSStream::Streams() const
{
    std::vector<StreamInfo> streams;
    // The map is sorted by PID, so a position in this list matches the number n in the
    // "ts_stream_..." keys.
    for (const auto& [pid, channel] : m_channels) {
        StreamInfo info;
        info.pid = pid;
        info.programNumber = channel->ProgramNumber();
        auto type = m_streamTypes.find(pid);
        info.streamType = type != m_streamTypes.end() ? type->second : 0;
        info.frameKind = channel->FrameKind();
        info.encodeType = channel->EncodeType();
        info.streamIndex = channel->StreamIndex();
        streams.push_back(info);
    }
    return streams;
}

bool CTSStream::GetParam(const char* name, int64_t* value)
{
    if (name == nullptr || value == nullptr) {
        return true;
    }
    const std::string_view key(name);
    if (key == "ts_program_count") {
        *value = static_cast<int64_t>(m_programs.size());
        return true;
    }
    if (key == "ts_stream_count") {
        *value = static_cast<int64_t>(m_channels.size());
        return true;
    }
    struct Field {
        std::string_view prefix;
        int64_t (*get)(const StreamInfo&);
    };
    static constexpr Field kFields[] = {
        { "ts_stream_pid_", [](const StreamInfo& s) -> int64_t { return s.pid; } },
        { "ts_stream_program_", [](const StreamInfo& s) -> int64_t { return s.programNumber; } },
        { "ts_stream_type_", [](const StreamInfo& s) -> int64_t { return s.streamType; } },
        { "ts_stream_kind_", [](const StreamInfo& s) -> int64_t { return s.frameKind; } },
        { "ts_stream_encode_type_", [](const StreamInfo& s) -> int64_t { return s.encodeType; } },
        { "ts_stream_index_", [](const StreamInfo& s) -> int64_t { return s.streamIndex; } },
    };
    // No prefix is the beginning of another, so the first match settles which field is meant.
    for (const Field& field : kFields) {
        if (key.substr(0, field.prefix.size()) != field.prefix) {
            continue;
        }
        const std::string_view number = key.substr(field.prefix.size());
        size_t index = 0;
        // Four digits at most keep the number at 9999 or below, so it cannot overflow. For
        // "ts_stream_pid_12" the loop builds 1, then 12. A malformed number leaves *value
        // unchanged.
        if (number.empty() || number.size() > 4) {
            return true;
        }
        for (char c : number) {
            if (c < '0' || c > '9') {
                return true;
            }
            index = index * 10 + static_cast<size_t>(c - '0');
        }
        // A number past the last stream also leaves *value unchanged and returns true, so a host
        // should ask for "ts_stream_count" first.
        if (index < m_channels.size()) {
            auto it = m_channels.begin();
            std::advance(it, static_cast<long>(index));
            StreamInfo info;
            info.pid = it->first;
            info.programNumber = it->second->ProgramNumber();
            auto type = m_streamTypes.find(it->first);
            info.streamType = type != m_streamTypes.end() ? type->second : 0;
            info.frameKind = it->second->FrameKind();
            info.encodeType = it->second->EncodeType();
            info.streamIndex = it->second->StreamIndex();
            *value = field.get(info);
        }
        return true;
    }
    return true;
}

} // namespace Korzan::StreamParser

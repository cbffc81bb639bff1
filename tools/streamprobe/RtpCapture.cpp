/*
 * Reads RTP packets out of a capture file and hands them one at a time to a callback.
 * ReadRtpCapture looks at the first four bytes: a pcap or pcapng signature sends the file to
 * libpcap, when built with it, and anything else is read as packets with a two-byte length before
 * each. On the pcap path each frame is unwrapped from link layer to IP to UDP or TCP, with TCP
 * bytes gathered per flow until an interleaved frame is whole. IsRtp filters both paths. The rest
 * parses the payload-type map and counts sequence gaps.
 */
#include "RtpCapture.h"

#include "common/ByteReader.h"

#include <StreamParser.h>

#include <cstdio>
#include <memory>

#if defined(SP_HAVE_PCAP)
#include <pcap/pcap.h>
#endif

namespace Korzan::Tools {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kPcapMagicSwapped = 0xD4C3B2A1;
constexpr uint32_t kPcapNanoMagic = 0xA1B23C4D;
constexpr uint32_t kPcapNanoMagicSwapped = 0x4D3CB2A1;
constexpr uint32_t kPcapngMagic = 0x0A0D0D0A;
constexpr size_t kRtpHeaderSize = 12;
// RTCP packet types 200 to 204 sit where an RTP header has its marker bit
// and payload type.
constexpr uint8_t kFirstRtcpType = 200;
constexpr uint8_t kLastRtcpType = 204;

// Wants version 2 in the top two bits and a second byte outside the RTCP range. That byte is
// marker bit plus payload type, so an RTP packet with the marker set and type 72 to 76 (128 + 72 =
// 200) is rejected too.
bool IsRtp(const uint8_t* data, size_t length)
{
    return length >= kRtpHeaderSize && (data[0] >> 6) == 2 && !(data[1] >= kFirstRtcpType && data[1] <= kLastRtcpType);
}

struct FileCloser {
    void operator()(std::FILE* file) const
    {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
};

bool ReadFramed(std::FILE* file, const std::function<void(const uint8_t*, size_t)>& packet, std::string* error)
{
    std::vector<uint8_t> buffer;
    for (;;) {
        uint8_t prefix[2];
        size_t got = std::fread(prefix, 1, 2, file);
        if (got == 0) {
            break;
        }
        if (got != 2) {
            *error = "capture ends inside a length prefix";
            return false;
        }
        const size_t length = LoadBE16(prefix);
        buffer.resize(length);
        if (std::fread(buffer.data(), 1, length, file) != length) {
            *error = "capture ends inside a packet";
            return false;
        }
        // Packets that are not RTP are passed over without an error. buffer is reused for the next
        // packet, so the callback must copy what it wants to keep.
        if (IsRtp(buffer.data(), length)) {
            packet(buffer.data(), length);
        }
    }
    if (std::ferror(file) != 0) {
        *error = "read error";
        return false;
    }
    return true;
}

#if defined(SP_HAVE_PCAP)

// The TCP payload of every flow, collected in capture order, cut into
// RTSP-interleaved frames ('$', channel, 16-bit length); the RTSP text
// between them is skipped.
struct InterleavedFlows {
    std::map<std::string, std::vector<uint8_t>> pending;

    // Appends one segment to its flow and emits each interleaved frame that is now complete. A
    // header of 24 00 00 10 (hex) announces 16 bytes, 20 with the header; if only 12 have come,
    // they wait in pending for the flow's next segment.
    void Add(const std::string& flow, const uint8_t* data, size_t length,
        const std::function<void(const uint8_t*, size_t)>& packet)
    {
        std::vector<uint8_t>& bytes = pending[flow];
        bytes.insert(bytes.end(), data, data + length);
        size_t pos = 0;
        while (pos < bytes.size()) {
            if (bytes[pos] != '$') {
                ++pos; // RTSP requests and replies
                continue;
            }
            if (bytes.size() - pos < 4) {
                break;
            }
            const size_t frameLength = LoadBE16(bytes.data() + pos + 2);
            if (bytes.size() - pos - 4 < frameLength) {
                break;
            }
            if (IsRtp(bytes.data() + pos + 4, frameLength)) {
                packet(bytes.data() + pos + 4, frameLength);
            }
            pos += 4 + frameLength;
        }
        // Drops what was used or skipped and keeps an unfinished frame at the front, so the next
        // Add starts at its '$'. The pointers given to the callback lead into this vector and are
        // no longer good after this.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(pos));
    }
};

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

// The transport payload of an IP packet (UDP or TCP), with a flow name for
// TCP.  False for anything else (fragments included).
bool TransportPayload(ByteReader ip, std::span<const uint8_t>* payload, bool* tcp, std::string* flow)
{
    std::optional<uint32_t> first = ip.U8At(0);
    if (!first) {
        return false;
    }
    uint8_t protocol = 0;
    std::string addresses;
    if ((*first >> 4) == 4) {
        // The low nibble counts 4-byte words: a first byte of 0x45 is version 4 with a 20-byte
        // header.
        const size_t headerLength = (*first & 0x0F) * 4u;
        std::optional<uint32_t> total = ip.BE16At(2);
        std::optional<uint32_t> fragment = ip.BE16At(6);
        std::optional<uint32_t> proto = ip.U8At(9);
        // 0x3FFF covers the more-fragments bit and the offset but not don't-fragment, so a field
        // of 0x4000 passes. The length tests must come before the spans are taken, to keep them
        // inside the captured bytes.
        if (!total || !fragment || !proto || headerLength < 20 || *total < headerLength || !ip.HasAt(0, *total) ||
            (*fragment & 0x3FFF) != 0) {
            return false;
        }
        protocol = static_cast<uint8_t>(*proto);
        // Source and destination address, 8 raw bytes. With both ports they name one direction of
        // a connection, so the two directions do not mix in one buffer.
        addresses.assign(reinterpret_cast<const char*>(ip.Data().data() + 12), 8);
        ip = ByteReader(ip.Data().subspan(headerLength, *total - headerLength));
    } else if ((*first >> 4) == 6) {
        std::optional<uint32_t> payloadLength = ip.BE16At(4);
        std::optional<uint32_t> next = ip.U8At(6);
        if (!payloadLength || !next || !ip.HasAt(40, *payloadLength)) {
            return false;
        }
        // Extension headers are not walked: a packet whose first next-header value is neither UDP
        // nor TCP gives false at the end.
        protocol = static_cast<uint8_t>(*next);
        addresses.assign(reinterpret_cast<const char*>(ip.Data().data() + 8), 32);
        ip = ByteReader(ip.Data().subspan(40, *payloadLength));
    } else {
        return false;
    }
    if (protocol == kProtocolUdp) {
        std::optional<uint32_t> length = ip.BE16At(4);
        if (!length || *length < 8 || !ip.HasAt(0, *length)) {
            return false;
        }
        *payload = ip.Data().subspan(8, *length - 8);
        *tcp = false;
        return true;
    }
    if (protocol == kProtocolTcp) {
        std::optional<uint32_t> offset = ip.U8At(12);
        std::optional<uint32_t> ports = ip.BE32At(0);
        if (!offset || !ports || !ip.HasAt(0, (*offset >> 4) * 4u) || (*offset >> 4) < 5) {
            return false;
        }
        *payload = ip.Data().subspan((*offset >> 4) * 4u);
        *tcp = true;
        *flow = addresses + std::to_string(*ports);
        return true;
    }
    return false;
}

bool ReadPcap(const std::string& path, const std::function<void(const uint8_t*, size_t)>& packet, std::string* error)
{
    char message[PCAP_ERRBUF_SIZE] = {};
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(pcap_open_offline(path.c_str(), message), &pcap_close);
    if (!capture) {
        *error = message;
        return false;
    }
    const int link = pcap_datalink(capture.get());
    InterleavedFlows flows;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result = 0;
    while ((result = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        // caplen, not len: only the bytes captured may be read. A packet cut short by the capture
        // fails the length checks and is passed over.
        ByteReader frame(data, header->caplen);
        size_t ipStart = 0;
        uint32_t etherType = 0;
        switch (link) {
        case DLT_EN10MB:
            ipStart = 14;
            etherType = frame.BE16At(12).value_or(0);
            // Each VLAN tag moves the IP header on by 4 bytes and holds the next type in its last
            // two. One 0x8100 tag puts that type at offset 16 and the IP header at 18; stacked
            // tags repeat the step.
            while ((etherType == kEtherTypeVlan || etherType == kEtherTypeQinQ) && frame.HasAt(ipStart, 4)) {
                etherType = frame.BE16At(ipStart + 2).value_or(0);
                ipStart += 4;
            }
            break;
        case DLT_LINUX_SLL:
            ipStart = 16;
            etherType = frame.BE16At(14).value_or(0);
            break;
        case DLT_NULL:
        case DLT_LOOP:
            ipStart = 4;
            etherType = kEtherTypeIpv4; // the version nibble tells
            break;
        case DLT_RAW:
#if defined(DLT_IPV4)
        case DLT_IPV4:
        case DLT_IPV6:
#endif
            // There is no link header, so ipStart stays 0. The type set here only passes the test
            // below; TransportPayload reads the version itself, so IPv6 works too.
            etherType = kEtherTypeIpv4;
            break;
        default:
            *error = "link type " + std::to_string(link) + " is not read";
            return false;
        }
        if ((etherType != kEtherTypeIpv4 && etherType != kEtherTypeIpv6) || !frame.HasAt(ipStart, 1)) {
            continue;
        }
        std::span<const uint8_t> payload;
        bool tcp = false;
        std::string flow;
        if (!TransportPayload(ByteReader(frame.Data().subspan(ipStart)), &payload, &tcp, &flow)) {
            continue;
        }
        if (tcp) {
            flows.Add(flow, payload.data(), payload.size(), packet);
        } else if (IsRtp(payload.data(), payload.size())) {
            packet(payload.data(), payload.size());
        }
    }
    // pcap_next_ex gives -2 at the end of a file, which is the normal way out of the loop; -1 is a
    // read error.
    if (result == -1) {
        *error = pcap_geterr(capture.get());
        return false;
    }
    return true;
}

#endif

} // namespace

bool RtpCaptureHasPcap()
{
#if defined(SP_HAVE_PCAP)
    return true;
#else
    return false;
#endif
}

bool ReadRtpCapture(
    const std::string& path, const std::function<void(const uint8_t*, size_t)>& packet, std::string* error)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        *error = "cannot be read";
        return false;
    }
    uint8_t magic[4] = {};
    const size_t got = std::fread(magic, 1, sizeof(magic), file.get());
    const uint32_t value = LoadBE32(magic);
    const bool pcap = got == 4 &&
        (value == kPcapMagic || value == kPcapMagicSwapped || value == kPcapNanoMagic ||
            value == kPcapNanoMagicSwapped || value == kPcapngMagic);
    if (pcap) {
#if defined(SP_HAVE_PCAP)
        file.reset();
        return ReadPcap(path, packet, error);
#else
        *error = "pcap captures are not read by this build (no libpcap)";
        return false;
#endif
    }
    std::rewind(file.get());
    return ReadFramed(file.get(), packet, error);
}

std::map<int, RtpCodec> DefaultRtpMap()
{
    return {
        { 0, { "PCMU", SP_ENC_AUDIO_G711U, false, 8000, 1 } },
        { 8, { "PCMA", SP_ENC_AUDIO_G711A, false, 8000, 1 } },
        { 14, { "MPA", SP_ENC_AUDIO_MPEG, false, 90000, 0 } },
        { 26, { "JPEG", SP_ENC_MJPEG, true, 90000, 0 } },
        { 32, { "MPV", SP_ENC_MPEG2, true, 90000, 0 } },
    };
}

std::optional<std::string> ParseRtpMap(const std::string& text, std::map<int, RtpCodec>* map)
{
    static const RtpCodec kCodecs[] = {
        { "H264", SP_ENC_H264, true, 90000, 0 },
        { "H265", SP_ENC_H265, true, 90000, 0 },
        { "MP4V", SP_ENC_MPEG4, true, 90000, 0 },
        { "JPEG", SP_ENC_MJPEG, true, 90000, 0 },
        { "MPV", SP_ENC_MPEG2, true, 90000, 0 },
        { "PCMU", SP_ENC_AUDIO_G711U, false, 8000, 1 },
        { "PCMA", SP_ENC_AUDIO_G711A, false, 8000, 1 },
        { "AAC", SP_ENC_AUDIO_AAC, false, 44100, 2 },
        { "MPA", SP_ENC_AUDIO_MPEG, false, 90000, 0 },
    };
    size_t start = 0;
    // The test is <= and not <, so an empty text or a trailing comma gives one more, empty item,
    // which is refused for having no '='.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const size_t equals = item.find('=');
        const std::string problem = "--rtp-map " + item + ": not PT=CODEC[/RATE[/CHANNELS]]";
        // equals is also the number of digits, 1 to 3, so pt cannot overflow before its range
        // test. "96=H264" gives equals 2 and pt 96.
        if (equals == std::string::npos || equals == 0 || equals > 3) {
            return problem;
        }
        int pt = 0;
        for (size_t k = 0; k < equals; ++k) {
            if (item[k] < '0' || item[k] > '9') {
                return problem;
            }
            pt = pt * 10 + (item[k] - '0');
        }
        if (pt > 127) {
            return problem;
        }
        std::vector<std::string> parts;
        size_t from = equals + 1;
        for (;;) {
            const size_t slash = item.find('/', from);
            parts.push_back(item.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos) {
                break;
            }
            from = slash + 1;
        }
        const RtpCodec* codec = nullptr;
        for (const RtpCodec& known : kCodecs) {
            if (parts[0] == known.name) {
                codec = &known;
            }
        }
        if (codec == nullptr || parts.size() > 3) {
            return "--rtp-map " + item + ": unknown codec (H264, H265, MP4V, JPEG, MPV, PCMU, PCMA, AAC, MPA)";
        }
        RtpCodec entry = *codec;
        for (size_t k = 1; k < parts.size(); ++k) {
            int number = 0;
            // Six digits at most, 999999, fit an int. "97=AAC/48000/1" replaces the table's 44100
            // and 2 with 48000 and 1; fields left out keep the table's values.
            if (parts[k].empty() || parts[k].size() > 6) {
                return problem;
            }
            for (char c : parts[k]) {
                if (c < '0' || c > '9') {
                    return problem;
                }
                number = number * 10 + (c - '0');
            }
            (k == 1 ? entry.clockRate : entry.channels) = number;
        }
        (*map)[pt] = entry;
        // Items before a bad one are already in map when the error is returned, and a repeated
        // payload type keeps its last entry.
        start = end + 1;
    }
    return std::nullopt;
}

void RtpStreamStats::Add(uint16_t seq)
{
    ++packets;
    if (haveSeq) {
        // The cast wraps at 65536: from 65535 to 1 is a step of 2, so one packet is counted lost.
        // Half the range or more reads as a step backwards, and lastSeq then stays where it was.
        const uint16_t step = static_cast<uint16_t>(seq - lastSeq);
        if (step == 0 || step >= 0x8000) {
            return; // a duplicate or a late packet
        }
        lost += step - 1u;
    }
    haveSeq = true;
    lastSeq = seq;
}

} // namespace Korzan::Tools

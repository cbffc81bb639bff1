// ffprobe's lists beside a container fixture (made by the fixture's
// script): <name>.streams and <name>.packets, one CSV line per stream and
// per packet, and the comparison of a fixture's records with them.
#pragma once

#include "support/TestData.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Korzan::Testing {

struct ProbeStream {
    int index = -1;
    std::string codecName;
    std::string codecType; // "video" or "audio"
    int width = 0;
    int height = 0;
    int frameRate = 0; // r_frame_rate, rounded down
    int sampleRate = 0;
    int channels = 0;
};

struct ProbePacket {
    int streamIndex = 0;
    int64_t timeMs = 0; // decoding time (presentation time when there is none), whole ms
    uint32_t size = 0;
    uint64_t pos = 0;
    bool key = false;
};

struct ProbeLists {
    std::vector<ProbeStream> streams;
    std::vector<ProbePacket> packets;
    const ProbeStream* Stream(const std::string& codecType) const;
    // The packets of the stream, empty ones left out.
    std::vector<ProbePacket> PacketsOf(const ProbeStream* stream) const;
};

// Reads <base>.streams and <base>.packets under tests/data; the packet lines
// are "stream,pts,pts_time,dts,dts_time,size,pos,flags".
ProbeLists ReadProbeLists(const std::string& base);

// The records of one kind, in order.
std::vector<const CapturedFrame*> RecordsOfKind(const std::vector<CapturedFrame>& frames, int32_t kind);

// The video records against ffprobe's pictures of the video stream: one
// record per picture, I frames at its key pictures, and its time stamps;
// the codec given, the stream's picture size (and, with checkRate, its
// rate) and sequence numbers from 1.  `more` checks what else each format
// promises of a record and its picture.
using PictureCheck = std::function<void(const CapturedFrame&, const ProbePacket&)>;
void ExpectVideoMatchesProbe(const std::vector<CapturedFrame>& frames, const ProbeLists& probe, int32_t encodeType,
    bool checkRate, const PictureCheck& more);

} // namespace Korzan::Testing

/*
 * Derives a display-order key for each picture from the headers of an H.264 or H.265 stream. Read
 * walks the NAL units of one picture, stores the parameter sets it meets, and turns the first
 * slice header into a key. The sets persist between calls, and a slice can be read only when the
 * sets it names are stored. Pictures must be passed in decoding order, because FromLsb extends the
 * few order bits in a slice by comparing them with an earlier picture. The epoch in the key goes
 * up where the count restarts, keeping the pictures before and after apart.
 */
#include "PictureOrder.h"

#include "ESParse/BitReader.h"
#include "ESParse/RbspExtractor.h"
#include "ESParse/StartCodeSearch.h"

#include <algorithm>

namespace Korzan::Tools {

namespace {

using Korzan::StreamParser::BitReader;

// The slice header fields read here lie in the first bytes of a unit.
constexpr size_t kHeaderBytes = 256;
// The largest value the standards allow for both field lengths. The limit also keeps the shift in
// FromLsb and the bit reads in range.
constexpr uint32_t kMaxLog2 = 16;

// H.264 NAL unit types.
constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
// H.265 NAL unit types.
constexpr int kNalBlaFirst = 16;
// Types 16 to 18 are BLA pictures, 19 and 20 IDR, and 21 CRA; the whole range up to 23 is reserved
// for random access pictures.
constexpr int kNalIdrWithLeading = 19;
constexpr int kNalIdrNoLeading = 20;
constexpr int kNalIrapLast = 23;
constexpr int kNalRaslFirst = 8; // RADL 6-7, RASL 8-9
constexpr int kNalRadlFirst = 6;
constexpr int kNalSps265 = 33;
constexpr int kNalPps265 = 34;

// The profiles whose SPS carries chroma format, bit depths and scaling lists. A wrong answer here
// would shift every later field of the set.
bool HighProfile(uint32_t profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// A scaling list has no stated length, so it must be decoded to be passed over. Once next becomes
// 0 no further deltas are coded: a first delta of -8 gives (8 - 8 + 256) % 256 = 0, and the other
// entries take no bits.
void SkipScalingList(BitReader& reader, int size)
{
    int32_t last = 8;
    int32_t next = 8;
    for (int i = 0; i < size && !reader.Overrun(); ++i) {
        if (next != 0) {
            next = (last + reader.ReadSE() + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// H.265 profile_tier_level with the profile present.
void SkipProfileTierLevel(BitReader& reader, uint32_t maxSubLayersMinus1)
{
    // The caller must have limited maxSubLayersMinus1 to 6, since it indexes the arrays below.
    reader.Skip(96); // general profile, tier, flags and level
    std::array<bool, 8> profilePresent {};
    std::array<bool, 8> levelPresent {};
    // All the presence flags come before the data they announce, so they are gathered first and
    // used in a second loop.
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = reader.ReadBit() != 0;
        levelPresent[i] = reader.ReadBit() != 0;
    }
    if (maxSubLayersMinus1 > 0) {
        // The flag pairs are filled up to eight whenever there are sub-layers: with two, 2 * (8 -
        // 2) = 12 bits are skipped.
        reader.Skip(2 * (8 - static_cast<int64_t>(maxSubLayersMinus1)));
    }
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        reader.Skip((profilePresent[i] ? 88 : 0) + (levelPresent[i] ? 8 : 0));
    }
}

} // namespace

// Returns the key of the first slice that is reached, or nothing when the unit has no slice or its
// header cannot be read. Parameter sets met before that slice are kept even then.
std::optional<OrderKey> PictureOrderReader::Read(std::span<const uint8_t> unit)
{
    const size_t size = unit.size();
    size_t i = 0;
    // Each NAL unit: from after its start code to the next start code.
    auto nextStart = [&](size_t from) {
        const int found = Korzan::StreamParser::FindStartCodeInBuffer(
            unit.data(), static_cast<int>(size), static_cast<int>(std::min(from, size)));
        // Finding nothing is turned into the end of the data, so the last NAL unit runs to there
        // and the loop stops.
        return found < 0 ? size : static_cast<size_t>(found);
    };
    for (i = nextStart(0); i < size;) {
        // Steps over the three bytes of the start code, 00 00 01.
        const size_t begin = i + 3;
        const size_t end = nextStart(begin);
        // Set before the checks below, so that each continue still moves on to the next unit.
        i = end;
        if (begin >= end) {
            continue;
        }
        const size_t headerLength = m_h265 ? 2 : 1;
        if (end - begin <= headerLength) {
            continue;
        }
        // Emulation prevention bytes are removed only from this front part, which spares the work
        // on large slices. The NAL header is left out, so the parsers start at the payload's first
        // bit.
        const std::span<const uint8_t> body =
            unit.subspan(begin + headerLength, std::min(end - begin - headerLength, kHeaderBytes));
        m_rbsp.resize(body.size());
        const int length = Korzan::StreamParser::ExtractRbsp(body, m_rbsp).length;
        const std::span<const uint8_t> rbsp(m_rbsp.data(), static_cast<size_t>(length));
        if (m_h265) {
            // The type is in bits 1 to 6 of the first byte, and the second byte's low three bits
            // hold the temporal ID plus one. Bytes 26 01 (hex) give type 19 and temporal ID 0.
            const int type = (unit[begin] >> 1) & 0x3F;
            const int temporalId = (unit[begin + 1] & 7) - 1;
            if (type == kNalSps265) {
                Sps265(rbsp);
            } else if (type == kNalPps265) {
                Pps265(rbsp);
            } else if (type <= kNalIrapLast) {
                // The parameter sets come before the slices: the first
                // slice is the last unit read.
                return Slice265(rbsp, type, temporalId);
            }
        } else {
            // The byte 0x65 gives type 5, an IDR slice, and reference value 3.
            const int type = unit[begin] & 0x1F;
            const int refIdc = (unit[begin] >> 5) & 3;
            if (type == kNalSps) {
                Sps264(rbsp);
            } else if (type == kNalPps) {
                Pps264(rbsp);
            } else if (type == kNalSlice || type == kNalIdr) {
                return Slice264(rbsp, type, refIdc);
            }
        }
    }
    return std::nullopt;
}

// Extends lsb to a full count by choosing the msb that puts it nearest to the previous picture.
// With 4 bits maxLsb is 16: after lsb 14 at msb 0, an lsb of 2 is 12 lower, at least half the
// range, so msb becomes 16 and the count 18. After that 2, an lsb of 14 is 12 higher, so msb falls
// back to 0 and the count is 14.
OrderKey PictureOrderReader::FromLsb(uint32_t lsb, uint32_t log2MaxLsb, bool reset, bool keepAsPrevious)
{
    const int64_t maxLsb = int64_t { 1 } << log2MaxLsb;
    int64_t msb;
    // A stream joined at an ordinary picture also starts from msb 0, but without a new epoch. A
    // reset picture always becomes the reference for the next count.
    if (reset || m_first) {
        if (reset) {
            ++m_epoch;
        }
        m_first = false;
        m_prevMsb = 0;
        m_prevLsb = 0;
        msb = 0;
        if (reset) {
            keepAsPrevious = true;
        }
    } else if (lsb < m_prevLsb && static_cast<int64_t>(m_prevLsb - lsb) >= maxLsb / 2) {
        msb = m_prevMsb + maxLsb;
    } else if (lsb > m_prevLsb && static_cast<int64_t>(lsb - m_prevLsb) > maxLsb / 2) {
        msb = m_prevMsb - maxLsb;
    } else {
        msb = m_prevMsb;
    }
    // Pictures that others do not count from leave the previous values alone, as the decoder's own
    // count ignores them too.
    if (keepAsPrevious) {
        m_prevMsb = msb;
        m_prevLsb = lsb;
    }
    return OrderKey { m_epoch, msb + lsb };
}

// Reads only as far as the slice parser needs. The set is stored after every check has passed;
// otherwise the entry keeps what it held.
void PictureOrderReader::Sps264(std::span<const uint8_t> rbsp)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    const uint32_t profile = reader.Read(8);
    reader.Skip(16); // constraint flags, level
    const uint32_t id = reader.ReadUE();
    if (id >= m_sps.size()) {
        return;
    }
    Sps sps;
    if (HighProfile(profile)) {
        const uint32_t chroma = reader.ReadUE();
        // Only 4:4:4 video has this flag. When it is set, each slice header carries two more bits,
        // which Slice264 must skip.
        if (chroma == 3) {
            sps.separateColourPlane = reader.ReadBit() != 0;
        }
        reader.ReadUE(); // bit depths
        reader.ReadUE();
        reader.Skip(1);
        if (reader.ReadBit() != 0) { // seq_scaling_matrix_present_flag
            // There are 12 lists for 4:4:4 and 8 otherwise; the first six have 16 entries and the
            // rest 64.
            for (int i = 0; i < (chroma == 3 ? 12 : 8) && !reader.Overrun(); ++i) {
                if (reader.ReadBit() != 0) {
                    SkipScalingList(reader, i < 6 ? 16 : 64);
                }
            }
        }
    }
    // The stream codes these lengths less four, so a coded 0 means 4 bits.
    sps.log2MaxFrameNum = reader.ReadUE() + 4;
    sps.pocType = reader.ReadUE();
    if (sps.pocType == 0) {
        sps.log2MaxPocLsb = reader.ReadUE() + 4;
    } else if (sps.pocType == 1) {
        // Counted from frame numbers and offsets: not read here.
        return;
    }
    reader.ReadUE(); // max_num_ref_frames
    reader.Skip(1);
    reader.ReadUE(); // picture size
    reader.ReadUE();
    // When this is false, slice headers contain a field flag, so Slice264 depends on it to stay
    // aligned.
    sps.frameMbsOnly = reader.ReadBit() != 0;
    if (reader.Overrun() || sps.log2MaxFrameNum > kMaxLog2 || sps.log2MaxPocLsb > kMaxLog2 || sps.pocType > 2) {
        return;
    }
    sps.valid = true;
    m_sps[id] = sps;
}

void PictureOrderReader::Pps264(std::span<const uint8_t> rbsp)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    const uint32_t id = reader.ReadUE();
    Pps pps;
    pps.spsId = reader.ReadUE();
    reader.Skip(1); // entropy_coding_mode_flag
    pps.bottomFieldPicOrderPresent = reader.ReadBit() != 0;
    // Checking spsId here lets Slice264 index m_sps with it directly. Whether that SPS has arrived
    // is tested only when a slice uses it.
    if (reader.Overrun() || id >= m_pps.size() || pps.spsId >= m_sps.size()) {
        return;
    }
    pps.valid = true;
    m_pps[id] = pps;
}

std::optional<OrderKey> PictureOrderReader::Slice264(std::span<const uint8_t> rbsp, int nalType, int refIdc)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    reader.ReadUE(); // first_mb_in_slice
    reader.ReadUE(); // slice_type
    const uint32_t ppsId = reader.ReadUE();
    // The order matters: the PPS index is checked before the entry is read, and the entry must be
    // valid before its SPS is looked up.
    if (reader.Overrun() || ppsId >= m_pps.size() || !m_pps[ppsId].valid || !m_sps[m_pps[ppsId].spsId].valid) {
        return std::nullopt;
    }
    const Pps& pps = m_pps[ppsId];
    const Sps& sps = m_sps[pps.spsId];
    if (sps.separateColourPlane) {
        reader.Skip(2);
    }
    // The length comes from the SPS, so using the wrong set would misplace the order bits that
    // follow.
    reader.Skip(sps.log2MaxFrameNum); // frame_num
    if (!sps.frameMbsOnly && reader.ReadBit() != 0) {
        reader.Skip(1); // bottom_field_flag
    }
    const bool idr = nalType == kNalIdr;
    if (idr) {
        reader.ReadUE(); // idr_pic_id
    }
    // This type carries no order bits, so a running number serves as the count. It goes on through
    // IDR pictures, where the epoch alone changes.
    if (sps.pocType == 2) {
        // Shown in decoding order.
        if (idr) {
            ++m_epoch;
        }
        return OrderKey { m_epoch, m_decoded++ };
    }
    const uint32_t lsb = reader.Read(static_cast<int>(sps.log2MaxPocLsb));
    if (reader.Overrun()) {
        return std::nullopt;
    }
    // A nonzero reference value marks a picture that later counts are measured from.
    return FromLsb(lsb, sps.log2MaxPocLsb, idr, refIdc != 0);
}

void PictureOrderReader::Sps265(std::span<const uint8_t> rbsp)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    reader.Skip(4); // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = reader.Read(3);
    reader.Skip(1);
    // Values above 6 are not allowed, and the arrays in SkipProfileTierLevel rely on that.
    if (maxSubLayersMinus1 > 6) {
        return;
    }
    SkipProfileTierLevel(reader, maxSubLayersMinus1);
    const uint32_t id = reader.ReadUE();
    if (id >= 16) {
        return;
    }
    Sps sps;
    if (reader.ReadUE() == 3) { // chroma_format_idc
        sps.separateColourPlane = reader.ReadBit() != 0;
    }
    reader.ReadUE(); // picture size
    reader.ReadUE();
    // The four window offsets are present only when the flag is set; skipping them keeps the
    // following fields aligned.
    if (reader.ReadBit() != 0) { // conformance window
        for (int i = 0; i < 4; ++i) {
            reader.ReadUE();
        }
    }
    reader.ReadUE(); // bit depths
    reader.ReadUE();
    sps.log2MaxPocLsb = reader.ReadUE() + 4;
    if (reader.Overrun() || sps.log2MaxPocLsb > kMaxLog2) {
        return;
    }
    sps.valid = true;
    m_sps[id] = sps;
}

// The fields needed come first in an H.265 PPS, so nothing after them is read. The two flags and
// the bit count tell how the slice header is laid out.
void PictureOrderReader::Pps265(std::span<const uint8_t> rbsp)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    const uint32_t id = reader.ReadUE();
    Pps pps;
    pps.spsId = reader.ReadUE();
    pps.dependentSliceSegments = reader.ReadBit() != 0;
    pps.outputFlagPresent = reader.ReadBit() != 0;
    pps.extraSliceHeaderBits = reader.Read(3);
    if (reader.Overrun() || id >= 64 || pps.spsId >= 16) {
        return;
    }
    pps.valid = true;
    m_pps[id] = pps;
}

// Follows the slice header up to the order bits, using the stored PPS and SPS to know which
// optional fields are there.
std::optional<OrderKey> PictureOrderReader::Slice265(std::span<const uint8_t> rbsp, int nalType, int temporalId)
{
    BitReader reader(rbsp.data(), static_cast<int>(rbsp.size()));
    if (reader.ReadBit() == 0) {
        return std::nullopt; // not the first slice segment: the picture's start was lost
    }
    // Only random access types, 16 to 23, have this bit; reading it for others would spoil the PPS
    // number that follows.
    if (nalType >= kNalBlaFirst && nalType <= kNalIrapLast) {
        reader.Skip(1); // no_output_of_prior_pics_flag
    }
    const uint32_t ppsId = reader.ReadUE();
    if (reader.Overrun() || ppsId >= 64 || !m_pps[ppsId].valid || !m_sps[m_pps[ppsId].spsId].valid) {
        return std::nullopt;
    }
    const Pps& pps = m_pps[ppsId];
    const Sps& sps = m_sps[pps.spsId];
    reader.Skip(pps.extraSliceHeaderBits);
    reader.ReadUE(); // slice_type
    if (pps.outputFlagPresent) {
        reader.Skip(1);
    }
    if (sps.separateColourPlane) {
        reader.Skip(2);
    }
    const bool idr = nalType == kNalIdrWithLeading || nalType == kNalIdrNoLeading;
    const bool bla = nalType >= kNalBlaFirst && nalType < kNalIdrWithLeading;
    uint32_t lsb = 0;
    // An IDR slice carries no order bits, so lsb stays 0.
    if (!idr) {
        lsb = reader.Read(static_cast<int>(sps.log2MaxPocLsb));
    }
    if (reader.Overrun()) {
        return std::nullopt;
    }
    // Sub-layer non-reference pictures and leading pictures do not become
    // the previous picture of the count.
    const bool subLayerNonReference = nalType <= 14 && nalType % 2 == 0;
    // Types 6 to 9 are the leading pictures. The test above covers the even types up to 14, so
    // type 0 is a non-reference picture and type 1 is not.
    const bool leading = nalType >= kNalRadlFirst && nalType <= kNalRaslFirst + 1;
    const bool previous = temporalId == 0 && !subLayerNonReference && !leading;
    // CRA pictures, type 21, are not included: they go through FromLsb and continue the running
    // count.
    if (idr || bla) {
        // The count starts over at lsb (0 for an IDR picture).
        ++m_epoch;
        m_first = false;
        m_prevMsb = 0;
        // A BLA picture keeps its own lsb with msb 0, so the pictures after it are measured from
        // that value.
        m_prevLsb = lsb;
        return OrderKey { m_epoch, lsb };
    }
    return FromLsb(lsb, sps.log2MaxPocLsb, false, previous);
}

} // namespace Korzan::Tools

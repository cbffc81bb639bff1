// FormatDetector: recognises the container format of a stream from its bytes.
//
// A 32-bit window slides over every byte of the stream.  Each window is put
// to the signature tests of about forty formats in a fixed order (several
// formats share markers, so the first test that decides wins): magic words
// at the start of the stream, magic words confirmed by a structure check,
// and markers that only count once they have been met a number of times.
// When no container decides within a block, the MPEG start codes met so far
// may still identify a raw elementary stream.  The evidence gathered (the
// marker counts and the start-code ids) accumulates across blocks but only
// counts while it lies in the last kEvidenceWindow bytes: markers scattered
// thinly over a large file that is no recording never add up.
#pragma once

#include "IFormatDetector.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Korzan::StreamParser {

class CLogicData;

// The two header checks of the Hik private stream that the detector borrows.
// The Hik private stream parser supplies them; while they are missing, the
// Hik test simply fails.
struct HikHeaderTests {
    // 48 bytes of a candidate group header, judged as if no file header had
    // been met.  On success gives the picture size the group implies (0 and
    // 0 when it implies none).
    bool (*isGroupHeader)(const uint8_t* group, int32_t* width, int32_t* height) = nullptr;
    // 20 bytes of a candidate block header, for a picture of that size.
    bool (*isBlockHeader)(const uint8_t* block, int32_t width, int32_t height) = nullptr;
};

class FormatDetector final : public IFormatDetector {
public:
    explicit FormatDetector(HikHeaderTests hikTests = {}) noexcept;

    // A stream-type code, or 0 while nothing is decided.  Keeps everything
    // while fewer than 4096 bytes are buffered; after a scan that decides,
    // keeps the data from the deciding window on; after one that does not,
    // keeps the last 3 bytes (they may begin a window).
    int Detect(CLogicData* data) noexcept override;
    // A short stream at its end: the same tests without waiting for the
    // usual amount of data.
    int DetectAtEnd(CLogicData* data) noexcept override;
    // The same tests as at the end of a stream, with the evidence counted
    // over all the held bytes (but over no more than kHeldEvidenceWindow).
    int DetectBeforeRelease(CLogicData* data, int heldBytes) noexcept override;
    // The last code was not confirmed: forgets the evidence gathered so far
    // and, when a window decided, steps past that window.
    void Dismiss(CLogicData* data) noexcept override;
    bool CodesNeedConfirmation() const noexcept override { return true; }

    // Evidence counts over this many of the most recent bytes: as much as the
    // analyzer keeps of a stream it cannot place yet.
    static constexpr int64_t kEvidenceWindow = 1048576;
    // Held bytes about to be let go count over at most this many bytes: what
    // the analyzer holds plus a block of the usual size, however large the
    // block that brought them.
    static constexpr int64_t kHeldEvidenceWindow = 2 * kEvidenceWindow;
    // An offset no evidence was met at.
    static constexpr int64_t kNever = INT64_MIN / 2;

    // How much of one kind of evidence the last kEvidenceWindow bytes hold:
    // the amounts of the most recent markers, each kept with its offset.
    class RecentCount {
    public:
        // Adds a marker's amount at the stream offset (offsets never
        // decrease); the total over the window that ends there.
        int32_t Add(int32_t amount, int64_t offset) noexcept;
        int32_t Within(int64_t now) const noexcept;
        // The total of the markers met at or after the stream offset.
        int32_t Since(int64_t from) const noexcept;

    private:
        // Every threshold is met by fewer markers than this.
        static constexpr size_t kKept = 16;
        std::array<int64_t, kKept> m_offsets {};
        std::array<int32_t, kKept> m_amounts {};
        size_t m_next = 0;
        size_t m_kept = 0;
    };

    // Markers that only decide once they have been met often enough.
    struct MarkerCounts {
        RecentCount dvr;
        RecentCount jvs;
        RecentCount qel;
        RecentCount f2;
        RecentCount kzpt;
        RecentCount hengYi;
        RecentCount dali;
        RecentCount lvff;
        RecentCount pu80;
        RecentCount star; // "STAR" and "FGGF" together
        RecentCount mp4;
        RecentCount f0;
    };

    // What the raw elementary-stream tests know of the ids that followed
    // 00 00 01 in windows no container test claimed.  Each test walks that
    // list from its start with the previous id initially 0, and every one of
    // them only needs its running state, so the state is kept instead of the
    // list: memory stays constant however long the stream stays undetected.
    // What the walks count is counted over the evidence window.
    class StartCodeIds {
    public:
        // The id of the start code at the stream offset.
        void Append(uint8_t id, int64_t offset) noexcept;
        // The raw elementary-stream code that the ids met at or after the
        // stream offset `from` make out, or 0.
        int Decide(bool atEnd, int64_t from) const noexcept;

    private:
        // H.264 and SVAC: parameter sets (a type-7 id directly followed by a
        // type-8 id) and slices counted together.
        struct NalEvidence {
            RecentCount count;
            int64_t parameterSetsAt = kNever;
        };

        uint8_t m_previous = 0;
        RecentCount m_mpeg4Vops;
        RecentCount m_mpeg2Pairs;
        int64_t m_mpeg2SequenceAt = kNever;
        NalEvidence m_h264;
        NalEvidence m_svac;
        // H.265: VPS, SPS and PPS seen with no other id between them.
        bool m_h265Vps = false;
        bool m_h265Sps = false;
        bool m_h265Pps = false;
        int64_t m_h265ParameterSetsAt = kNever;
    };

    // The program-stream chain test for every start code of one block.  The
    // chain walk resumes scanning wherever a packet length fails to land on a
    // start code, so walking it afresh from each window would cost the rest
    // of the block per window.  Instead the packets of the block are listed
    // once and, walking backwards, each learns how many start codes its walk
    // still meets before it fails; a window passes when that is 4 or more.
    class ProgramStreamChains {
    public:
        // Forgets the previous block.
        void Invalidate() noexcept { m_built = false; }
        // Gives back the lists' memory when detection has ended, or when a
        // huge block made them large.
        void Trim(bool detectionEnded) noexcept;
        // True when the chain walk from the window at pos meets 4 further
        // packet starts.  Positions must not decrease between rebuilds.
        bool PassesFrom(const CLogicData& data, int pos) noexcept;
        // After PassesFrom(pos) failed: whether the walk from the packet
        // start at pos met at least one further packet start before it ran
        // out of data (a chain that is not broken, only not all there yet),
        // and then in *needed how many bytes from pos it needs to go on.
        bool RanOutFrom(int pos, int* needed) const noexcept;

    private:
        bool Build(const CLogicData& data) noexcept;
        // Index of the first packet start at or after pos.
        size_t FirstAtOrAfter(int64_t pos, size_t from) const noexcept;

        bool m_built = false;
        bool m_usable = false;
        std::vector<int32_t> m_packets; // window positions of the packet starts
        std::vector<uint8_t> m_hitsAhead; // start codes met from there, at most 4
        std::vector<int32_t> m_neededEnd; // data size at which a walk from there goes on
        size_t m_cursor = 0;
    };

private:
    int RunWindowTests(const CLogicData& data, int pos, uint32_t window) noexcept;

    HikHeaderTests m_hikTests;
    MarkerCounts m_counts;
    StartCodeIds m_startCodeIds;
    ProgramStreamChains m_programStreamChains;
    bool m_atEnd = false;
    // A program-stream chain that ran out of data waits until the data
    // holds this many bytes (0: nothing waits).
    int m_waitForSize = 0;
    // The stream offset of the data's position 0: what the detector has
    // consumed so far (bytes the analyzer drops unseen are not counted).
    int64_t m_origin = 0;
    // Whether the last code came from a window test (not from the raw
    // elementary-stream tests at the end of a scan).
    bool m_decidedAtWindow = false;
    // While the held bytes are decided on: the stream offset (as m_origin
    // counts) from which their evidence counts.
    int64_t m_heldFrom = INT64_MAX;
};

} // namespace Korzan::StreamParser

// CInputLedger: where the frames a parser delivers lie in the input of a
// player port, so that the consumed count can be reported up to the end of
// each frame, whatever the parser holds back.
//
// Positions count the port's input bytes in the order they were pushed.  A
// parser accounts for every byte it has passed over in the frameLength of
// its records, so the end of a record is the end of the one before plus its
// length.  Two places do not hold to that: format detection may keep or drop
// a prefix it cannot use, and a bare elementary stream drops what lies before
// its first start code.  So the first record of each parser session is
// looked up among the bytes given so far, and the count goes on from where it
// really lies.
#pragma once

#include <StreamParser.h>

#include <cstdint>
#include <vector>

namespace Korzan::Player {

class CInputLedger {
public:
    // How much of a session's first bytes is kept for finding its first
    // record: what detection may hold back, and some more.
    static constexpr uint32_t kAlignWindowBytes = (1u << 20) + (64u << 10);

    // A parser session begins at this input position.
    void StartSession(uint64_t position) noexcept;

    // Bytes handed to the parser.
    void OnGiven(const uint8_t* data, uint32_t length) noexcept;

    // A record the parser delivered: returns the input position of its end,
    // never beyond the bytes given.
    uint64_t OnRecord(const FrameRecord& record) noexcept;

    uint64_t Given() const noexcept { return m_given; }
    uint64_t RecordEnd() const noexcept { return m_recordEnd; }

private:
    void Align(const FrameRecord& record) noexcept;

    uint64_t m_given = 0;
    uint64_t m_recordEnd = 0;
    bool m_aligned = false;
    // The last bytes given before the first record, from m_prefixStart on.
    std::vector<uint8_t> m_prefix;
    uint64_t m_prefixStart = 0;
};

} // namespace Korzan::Player

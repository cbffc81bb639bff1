#include "InputLedger.h"

#include <algorithm>
#include <cstring>

namespace Korzan::Player {

namespace {

// Bytes of a frame's start that are searched for, and how much of it must
// match at a candidate place (a bound that keeps the search short on input
// made to defeat it).
constexpr size_t kProbeBytes = 64;
constexpr size_t kVerifyBytes = 1024;

} // namespace

void CInputLedger::StartSession(uint64_t position) noexcept
{
    m_given = position;
    m_recordEnd = position;
    m_aligned = false;
    m_prefix.clear();
    m_prefixStart = position;
}

void CInputLedger::OnGiven(const uint8_t* data, uint32_t length) noexcept
{
    m_given += length;
    if (m_aligned) {
        return;
    }
    try {
        m_prefix.insert(m_prefix.end(), data, data + length);
    } catch (...) {
        // Without the bytes the first record cannot be looked up: count on.
        m_prefix.clear();
        m_prefix.shrink_to_fit();
        m_aligned = true;
        return;
    }
    if (m_prefix.size() > 2 * static_cast<size_t>(kAlignWindowBytes)) {
        const size_t drop = m_prefix.size() - kAlignWindowBytes;
        m_prefix.erase(m_prefix.begin(), m_prefix.begin() + static_cast<std::ptrdiff_t>(drop));
        m_prefixStart += drop;
    }
}

void CInputLedger::Align(const FrameRecord& record) noexcept
{
    m_aligned = true;
    if (record.frameData != nullptr && record.frameLength > 0 && !m_prefix.empty()) {
        const uint8_t* begin = m_prefix.data();
        const uint8_t* end = begin + m_prefix.size();
        const uint8_t* from = begin;
        if (m_recordEnd > m_prefixStart) {
            from += std::min<uint64_t>(m_recordEnd - m_prefixStart, m_prefix.size());
        }
        const size_t probe = std::min<size_t>(record.frameLength, kProbeBytes);
        const uint8_t* frame = record.frameData;
        // The first place, not before where the count stands, that holds the
        // frame's bytes (as far as they were kept).
        for (const uint8_t* at = from; static_cast<size_t>(end - at) >= probe; ++at) {
            at = std::search(at, end, frame, frame + probe);
            if (static_cast<size_t>(end - at) < probe) {
                break;
            }
            const size_t compare =
                std::min({ static_cast<size_t>(record.frameLength), static_cast<size_t>(end - at), kVerifyBytes });
            if (std::memcmp(at, frame, compare) == 0) {
                m_recordEnd = m_prefixStart + static_cast<uint64_t>(at - begin);
                break;
            }
        }
    }
    m_prefix.clear();
    m_prefix.shrink_to_fit();
}

uint64_t CInputLedger::OnRecord(const FrameRecord& record) noexcept
{
    if (!m_aligned) {
        Align(record);
    }
    m_recordEnd = std::min(m_recordEnd + record.frameLength, m_given);
    return m_recordEnd;
}

} // namespace Korzan::Player

#include "LogicData.h"

#include "common/ByteOrder.h"

#include <StreamParser.h>

namespace Korzan::StreamParser {

int CLogicData::Init(int /*size*/) noexcept
{
    int result = m_carry.Reserve(ByteBuffer::kInitialCapacity);
    if (result != SP_OK) {
        return result;
    }
    return m_keep.Reserve(ByteBuffer::kInitialCapacity);
}

int CLogicData::SetInput(const uint8_t* data, int length) noexcept
{
    if (data == nullptr || length < 0) {
        return SP_ERR_NO_MEMORY;
    }
    // The records of the previous round are dead now, so the carry may move.
    if (m_carryKeepFrom >= static_cast<int>(m_carry.Length())) {
        // Only the bytes collected in m_keep survive: take its block as the
        // new carry instead of copying it.
        m_carry.Clear();
        m_carry.Swap(m_keep);
        m_keep.Clear();
    } else {
        // Consume kept a tail of the carry in place (and appended the block
        // behind it): drop the finished front.
        m_carry.ReleaseOldBlocks();
        m_carry.DropFront(static_cast<uint32_t>(m_carryKeepFrom));
        m_keep.Clear();
        // The kept bytes stay in place; this round's block may have to go
        // behind them.  Room is made now, while no pointer into the carry is
        // alive.
        if (m_carry.MakeRoom(static_cast<uint32_t>(length)) != SP_OK) {
            // Nothing is lost: the kept bytes are the whole carry now, to be
            // kept again by the next SetInput, and no block is attached.
            m_base += static_cast<uint64_t>(m_consumed);
            m_consumed = 0;
            m_carryKeepFrom = 0;
            m_input = nullptr;
            m_inputLength = 0;
            return SP_ERR_NO_MEMORY;
        }
    }
    m_base += static_cast<uint64_t>(m_consumed);
    m_consumed = 0;
    m_carryKeepFrom = kDropAllCarry;
    m_input = data;
    m_inputLength = length;
    return SP_OK;
}

const uint8_t* CLogicData::PointerAt(int pos, int len) noexcept
{
    int size = Size();
    if (m_input == nullptr || pos < 0 || pos >= size || len < 0 || len > size ||
        static_cast<int64_t>(pos) + len > size) {
        return nullptr;
    }
    int carryLength = static_cast<int>(m_carry.Length());
    if (pos >= carryLength) {
        return m_input + (pos - carryLength);
    }
    if (pos + len <= carryLength) {
        return m_carry.Data() + pos;
    }
    // The range straddles the border: move just the missing bytes of the
    // block behind the carry.  Earlier pointers into the carry must survive
    // a growth, so the old block is kept until the next SetInput.
    int missing = pos + len - carryLength;
    if (!m_carry.Fits(static_cast<uint32_t>(missing))) {
        m_keepOldBlock = 1;
    }
    if (m_carry.Append(m_input, static_cast<uint32_t>(missing), true) != SP_OK) {
        return nullptr;
    }
    m_input += missing;
    m_inputLength -= missing;
    return m_carry.Data() + pos;
}

bool CLogicData::ReadBE16(int pos, uint16_t* out) noexcept
{
    const uint8_t* bytes = PointerAt(pos, 2);
    if (bytes == nullptr || out == nullptr) {
        return false;
    }
    *out = static_cast<uint16_t>(LoadBE16(bytes));
    return true;
}

int CLogicData::Consume(int keepFrom) noexcept
{
    if (m_input == nullptr) {
        return SP_ERR_NO_MEMORY;
    }
    m_keep.Clear();
    int size = Size();
    if (keepFrom < 0 || keepFrom >= size) {
        m_consumed = size;
        m_carryKeepFrom = kDropAllCarry;
        return SP_ERR_ARGUMENT;
    }
    m_consumed = keepFrom;
    int carryLength = static_cast<int>(m_carry.Length());
    if (keepFrom >= carryLength) {
        // Only block bytes are kept: copy them out of the caller's memory.
        m_carryKeepFrom = kDropAllCarry;
        int offset = keepFrom - carryLength;
        if (m_keep.Append(m_input + offset, static_cast<uint32_t>(m_inputLength - offset), false) != SP_OK) {
            m_keep.Clear();
            return SP_ERR_NO_MEMORY;
        }
        return SP_OK;
    }
    // A tail of the carry is kept: leave it in place and put the whole block
    // behind it.  Pointers handed out this round stay valid (old blocks are
    // kept alive on growth), and the logical view does not change.
    if (m_carry.Append(m_input, static_cast<uint32_t>(m_inputLength), true) != SP_OK) {
        m_carryKeepFrom = kDropAllCarry;
        return SP_ERR_NO_MEMORY;
    }
    m_input += m_inputLength;
    m_inputLength = 0;
    m_carryKeepFrom = keepFrom;
    return SP_OK;
}

int CLogicData::ConsumeAll() noexcept
{
    if (m_input == nullptr) {
        return SP_ERR_NO_MEMORY;
    }
    m_keep.Clear();
    m_consumed = Size();
    m_carryKeepFrom = kDropAllCarry;
    return SP_OK;
}

void CLogicData::GetPositions(uint64_t* payloadAbs, uint64_t* frameStartAbs) const noexcept
{
    if (payloadAbs != nullptr) {
        *payloadAbs = static_cast<uint64_t>(m_payloadStart) + m_base;
    }
    if (frameStartAbs != nullptr) {
        *frameStartAbs = static_cast<uint64_t>(m_frameStart) + m_base;
    }
}

void CLogicData::Reset() noexcept
{
    m_carry.Clear();
    m_keep.Clear();
    m_base = 0;
    m_consumed = 0;
    m_frameStart = 0;
    m_payloadStart = 0;
    m_input = nullptr;
    m_inputLength = 0;
    m_carryKeepFrom = kDropAllCarry;
}

} // namespace Korzan::StreamParser

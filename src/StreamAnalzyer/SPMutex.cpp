/*
 * Forwards locking to a heap-allocated native lock and skips the call when there is none.
 */
#include "SPMutex.h"

#include "platform/Platform.h"

#include <new>

namespace Korzan::StreamParser {

CSPMutex::CSPMutex() noexcept
    : m_lock(new (std::nothrow) Platform::NativeLock)
{
}

// Defined here because unique_ptr needs the complete NativeLock to delete it.
CSPMutex::~CSPMutex() = default;

void CSPMutex::Lock() noexcept
{
    if (m_lock) {
        m_lock->Lock();
    }
}

void CSPMutex::Unlock() noexcept
{
    if (m_lock) {
        m_lock->Unlock();
    }
}

} // namespace Korzan::StreamParser

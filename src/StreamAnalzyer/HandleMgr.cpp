/*
 * Maps integer handles to analyzer pointers through a fixed array of slots, with a separate lock
 * for each slot. CreateAnalyzer builds an object and Register publishes it with one reference; a
 * user brackets its work with Acquire and Release, and Destroy gives up the creation reference.
 * The slot's pointer is first read without the lock as a cheap test for an empty slot, then read
 * again under the lock because it may have changed in between. The call that brings the count
 * below 1 deletes the object while it holds the slot lock.
 */
#include "HandleMgr.h"

#include "StreamAnalyzer.h"

#include <new>

namespace Korzan::StreamParser {

CHandleMgr::CHandleMgr() noexcept
{
    for (HandleSlot& slot : m_slots) {
        CSPAutoMutexLock guard(slot.lock);
        slot.object.store(nullptr);
        slot.kind = kKindFree;
        slot.refCount = -1;
    }
}

CHandleMgr::~CHandleMgr()
{
    DestroyAll();
}

CHandleMgr& CHandleMgr::Instance() noexcept
{
    // Constructed on first use and destroyed at unload (process exit or
    // library unload), when every analyzer left is deleted.
    static CHandleMgr table;
    return table;
}

int CHandleMgr::Register(CStreamAnalyzer* object, int32_t kind) noexcept
{
    for (int handle = 1; handle < kSlotCount; ++handle) {
        HandleSlot& slot = m_slots[handle];
        if (slot.object.load(std::memory_order_acquire) != nullptr) {
            continue;
        }
        // The unlocked test is a hint: two threads can see the same free slot, and the one that
        // gets the lock second finds it taken and moves on to the next.
        CSPAutoMutexLock guard(slot.lock);
        if (slot.object.load(std::memory_order_relaxed) == nullptr) {
            slot.kind = kind;
            slot.refCount = 1;
            // A non-null pointer marks the slot as used, so it is stored after kind and count.
            slot.object.store(object, std::memory_order_release);
            return handle;
        }
    }
    return -1;
}

CStreamAnalyzer* CHandleMgr::Acquire(int handle) noexcept
{
    if (!InRange(handle)) {
        return nullptr;
    }
    HandleSlot& slot = m_slots[handle];
    if (slot.object.load(std::memory_order_acquire) == nullptr) {
        return nullptr;
    }
    CSPAutoMutexLock guard(slot.lock);
    CStreamAnalyzer* object = slot.object.load(std::memory_order_relaxed);
    if (object == nullptr || slot.kind != kKindAnalyzer || slot.destroyed) {
        return nullptr;
    }
    ++slot.refCount;
    return object;
}

bool CHandleMgr::Release(int handle) noexcept
{
    if (!InRange(handle)) {
        return false;
    }
    HandleSlot& slot = m_slots[handle];
    if (slot.object.load(std::memory_order_acquire) == nullptr) {
        return false;
    }
    CSPAutoMutexLock guard(slot.lock);
    if (slot.object.load(std::memory_order_relaxed) == nullptr) {
        return false;
    }
    --slot.refCount;
    if (slot.refCount < 1) {
        DestroySlot(handle);
    }
    return true;
}

bool CHandleMgr::Destroy(int handle) noexcept
{
    if (!InRange(handle)) {
        return false;
    }
    HandleSlot& slot = m_slots[handle];
    if (slot.object.load(std::memory_order_acquire) == nullptr) {
        return false;
    }
    CSPAutoMutexLock guard(slot.lock);
    if (slot.object.load(std::memory_order_relaxed) == nullptr || slot.destroyed) {
        return false;
    }
    slot.destroyed = true;
    --slot.refCount;
    // With a user active the count is 2: Destroy makes it 1 and the object lives on, then the
    // user's Release makes it 0 and deletes it.
    if (slot.refCount < 1) {
        DestroySlot(handle);
    }
    return true;
}

bool CHandleMgr::DestroySlot(int handle) noexcept
{
    HandleSlot& slot = m_slots[handle];
    CStreamAnalyzer* object = slot.object.load(std::memory_order_relaxed);
    delete object;
    slot.object.store(nullptr, std::memory_order_release);
    slot.kind = kKindFree;
    slot.refCount = -1;
    // Register does not reset this flag; left set, it would make Acquire refuse the next analyzer
    // placed in this slot.
    slot.destroyed = false;
    return true;
}

void CHandleMgr::DestroyAll() noexcept
{
    // Reference counts are ignored here, so no thread may still be using an analyzer when this
    // runs.
    for (int handle = 1; handle < kSlotCount; ++handle) {
        HandleSlot& slot = m_slots[handle];
        CSPAutoMutexLock guard(slot.lock);
        if (slot.object.load(std::memory_order_relaxed) != nullptr) {
            DestroySlot(handle);
        }
    }
}

int CHandleMgr::CreateAnalyzer(uint32_t bufferSize) noexcept
{
    auto* analyzer = new (std::nothrow) CStreamAnalyzer(bufferSize);
    if (analyzer == nullptr) {
        return 0;
    }
    if (analyzer->Init() != SP_OK) {
        delete analyzer;
        return 0;
    }
    int handle = Register(analyzer, kKindAnalyzer);
    if (handle < 0) {
        // A full table has not taken ownership, so the object is still ours to delete.
        delete analyzer;
        return 0;
    }
    return handle;
}

} // namespace Korzan::StreamParser

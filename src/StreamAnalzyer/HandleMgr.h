// CHandleMgr: the process-wide table from integer handles to analyzers.
//
// Each slot counts references, so that an analyzer is never deleted while
// an entry point is still using it: Destroy only drops the creation
// reference, and the last Release deletes.
#pragma once

#include "SPMutex.h"

#include <atomic>
#include <cstdint>

namespace Korzan::StreamParser {

class CStreamAnalyzer;

class CHandleMgr {
public:
    static constexpr int kSlotCount = 4096; // handle 0 is never given out
    static constexpr int32_t kKindAnalyzer = 1;
    static constexpr int32_t kKindFree = -1;

    CHandleMgr() noexcept;
    ~CHandleMgr();
    CHandleMgr(const CHandleMgr&) = delete;
    CHandleMgr& operator=(const CHandleMgr&) = delete;

    // The first free slot from 1 upward, or -1 when the table is full.
    int Register(CStreamAnalyzer* object, int32_t kind) noexcept;
    // The object with one more reference, or null.
    CStreamAnalyzer* Acquire(int handle) noexcept;
    // Drops one reference, deleting the object when none is left.  False
    // for a handle that names nothing.
    bool Release(int handle) noexcept;
    // Drops the reference that Register set, once: a second call for the
    // same handle answers false even while another thread still holds a
    // reference, so that it cannot take that thread's reference away.
    bool Destroy(int handle) noexcept;
    void DestroyAll() noexcept;

    // A new analyzer registered under a fresh handle, or 0.
    int CreateAnalyzer(uint32_t bufferSize) noexcept;

    // The process's one table.
    static CHandleMgr& Instance() noexcept;

private:
    struct HandleSlot {
        CSPMutex lock;
        std::atomic<CStreamAnalyzer*> object { nullptr };
        int32_t kind = kKindFree;
        int32_t refCount = -1;
        // The creation reference was dropped: the handle takes no new users.
        bool destroyed = false;
    };

    static bool InRange(int handle) noexcept { return handle >= 1 && handle < kSlotCount; }
    // Deletes the slot's object and marks the slot free; the slot lock is
    // held by the caller.
    bool DestroySlot(int handle) noexcept;

    HandleSlot m_slots[kSlotCount];
};

} // namespace Korzan::StreamParser

// CSPMutex and CSPAutoMutexLock: the parser library's lock and scoped lock.
#pragma once

#include <memory>

namespace Korzan::Platform {
class NativeLock;
}

namespace Korzan::StreamParser {

// A system lock allocated on the heap; when that allocation fails, locking
// and unlocking do nothing.
class CSPMutex {
public:
    CSPMutex() noexcept;
    ~CSPMutex();
    CSPMutex(const CSPMutex&) = delete;
    CSPMutex& operator=(const CSPMutex&) = delete;

    void Lock() noexcept;
    void Unlock() noexcept;

private:
    std::unique_ptr<Platform::NativeLock> m_lock;
};

class CSPAutoMutexLock {
public:
    explicit CSPAutoMutexLock(CSPMutex& mutex) noexcept
        : m_mutex(mutex)
    {
        m_mutex.Lock();
        m_locked = true;
    }
    ~CSPAutoMutexLock()
    {
        if (m_locked) {
            m_mutex.Unlock();
        }
    }
    CSPAutoMutexLock(const CSPAutoMutexLock&) = delete;
    CSPAutoMutexLock& operator=(const CSPAutoMutexLock&) = delete;

    void Unlock() noexcept
    {
        if (m_locked) {
            m_locked = false;
            m_mutex.Unlock();
        }
    }

private:
    CSPMutex& m_mutex;
    bool m_locked = false;
};

} // namespace Korzan::StreamParser

/*
 * Holds the module's one port table and closes its ports on unload, or in the destructor if no
 * detach was reported; at process exit they are left open.
 */
#include "PortTable.h"

#include "PlayPort.h"

namespace Korzan::Adaptor {

namespace {

// Created when the library is loaded, before any export can run.
CPortTable g_ports;

} // namespace

CPortTable::CPortTable() noexcept
{
    Platform::SetModuleDetachHandler(&OnModuleDetach);
}

CPortTable::~CPortTable()
{
    if (!detached.load()) {
        CloseEveryPort();
    }
}

void CPortTable::CloseEveryPort() noexcept
{
    for (uint32_t port = 0; port < kPortCount; ++port) {
        MutexLock lock(PortLockTable[port]);
        delete PortObjectTable[port];
        PortObjectTable[port] = nullptr;
    }
}

void OnModuleDetach(bool processExit) noexcept
{
    CPortTable& ports = Ports();
    // Keeps the destructor from closing the ports again.
    ports.detached = true;
    if (processExit) {
        return;
    }
    // Set first, so that it already holds while the ports close.
    ports.unloading = true;
    ports.CloseEveryPort();
}

CPortTable& Ports() noexcept
{
    return g_ports;
}

} // namespace Korzan::Adaptor

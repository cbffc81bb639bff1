#include "PortTable.h"

#include "PlayPort.h"

namespace Korzan::Adaptor {

namespace {

// Created when the library is loaded, before any export can run.
CPortTable g_ports;

} // namespace

CPortTable::~CPortTable()
{
    for (uint32_t port = 0; port < kPortCount; ++port) {
        MutexLock lock(PortLockTable[port]);
        delete PortObjectTable[port];
        PortObjectTable[port] = nullptr;
    }
}

CPortTable& Ports() noexcept
{
    return g_ports;
}

} // namespace Korzan::Adaptor

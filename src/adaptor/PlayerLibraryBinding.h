// Which player library the adaptor drives.
//
// By default: on Windows PlayerCore.dll, loaded by the start operation and
// looked up by ordinal; on Linux the project's own player core (or, in a
// build without it, a table whose every operation fails).  Tests may put a
// table of their own in its place before the first port is opened.
#pragma once

#include "playerlib/PlayerLibrary.h"

#include <cstdint>

namespace Korzan::Adaptor {

// What an operation answers when the library or the operation is missing.
constexpr int32_t kPlayerUnavailable = -1;

// The table in use.
const PlayerLibraryOps& Player() noexcept;

// Replaces the default table (null: back to the default).  The table must
// outlive every use.
void UsePlayerLibrary(const PlayerLibraryOps* ops) noexcept;

// The table of this system's player library.
const PlayerLibraryOps& DefaultPlayerLibrary() noexcept;

// The full path of the player library file that the start operation loaded,
// or "" when none has been loaded (not yet, none found, or a build with a
// player core of its own).
const char* LoadedPlayerLibraryPath() noexcept;

// A table whose every operation answers kPlayerUnavailable.
const PlayerLibraryOps& UnavailablePlayerLibrary() noexcept;

} // namespace Korzan::Adaptor

// The player library of builds other than Windows: the project's own player
// core, when the build has it.
#include "PlayerLibraryBinding.h"

#if defined(KZ_ADAPTOR_PLAYER_CORE)
#include "player/PlayerCore.h"
#endif

namespace Korzan::Adaptor {

const PlayerLibraryOps& DefaultPlayerLibrary() noexcept
{
#if defined(KZ_ADAPTOR_PLAYER_CORE)
    return Korzan::Player::PlayerCoreOps();
#else
    return UnavailablePlayerLibrary();
#endif
}

const char* LoadedPlayerLibraryPath() noexcept
{
    // The player core is linked in: no file is loaded.
    return "";
}

} // namespace Korzan::Adaptor

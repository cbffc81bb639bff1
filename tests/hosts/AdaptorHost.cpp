// A host program that loads PlayAdaptor.dll at run time the way a player
// application does, for the unload and search-order tests:
//
//   AdaptorHost play ADAPTOR FILE          plays FILE on a port for a moment,
//                                          closes it, unloads, exits 0 (1 when
//                                          the file could not be played)
//   AdaptorHost exit-playing ADAPTOR FILE  plays FILE and returns from main
//                                          with the port still playing
//
// Both print "player: PATH", the player library the adaptor loaded.
#include "platform/Platform.h"

#include <PlayAdaptor.h>

#include <cstdio>
#include <cstring>

namespace {

template <class Function> Function Find(void* library, const char* name)
{
    return reinterpret_cast<Function>(Korzan::Platform::FindLibrarySymbol(library, name));
}

constexpr int32_t kPort = 3;
constexpr uint32_t kPlayMs = 300;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "play") != 0 && std::strcmp(argv[1], "exit-playing") != 0)) {
        std::fprintf(stderr, "usage: AdaptorHost play|exit-playing ADAPTOR FILE\n");
        return 2;
    }
    void* adaptor = Korzan::Platform::LoadSharedLibrary(argv[2]);
    if (adaptor == nullptr) {
        std::fprintf(stderr, "AdaptorHost: cannot load %s\n", argv[2]);
        return 10;
    }
    auto openFile = Find<decltype(&PA_OpenFile)>(adaptor, "PA_OpenFile");
    auto play = Find<decltype(&PA_Play)>(adaptor, "PA_Play");
    auto closeFile = Find<decltype(&PA_CloseFile)>(adaptor, "PA_CloseFile");
    auto libraryPath = Find<decltype(&PA_GetPlayerLibraryPath)>(adaptor, "PA_GetPlayerLibraryPath");
    if (openFile == nullptr || play == nullptr || closeFile == nullptr || libraryPath == nullptr) {
        std::fprintf(stderr, "AdaptorHost: an export is missing\n");
        return 10;
    }
    const bool playing = openFile(kPort, argv[3]) != 0 && play(kPort, nullptr) != 0;
    char path[1024];
    libraryPath(path, sizeof(path));
    std::printf("player: %s\n", path);
    std::fflush(stdout);
    Korzan::Platform::SleepMs(kPlayMs);
    if (std::strcmp(argv[1], "exit-playing") == 0) {
        // The process ends with the port playing and the adaptor loaded.
        return playing ? 0 : 1;
    }
    if (playing) {
        closeFile(kPort);
    }
    Korzan::Platform::FreeSharedLibrary(adaptor);
    return playing ? 0 : 1;
}

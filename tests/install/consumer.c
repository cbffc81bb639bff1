/* A program that uses the installed libraries: counts the video frames of a
 * recording through the parser's C interface and takes a port of the
 * playback adaptor. */
#include <PlayAdaptor.h>
#include <StreamParser.h>

#include <stdio.h>

int main(int argc, char** argv)
{
    FILE* file = argc > 1 ? fopen(argv[1], "rb") : NULL;
    if (file == NULL) {
        fprintf(stderr, "usage: consumer RECORDING\n");
        return 2;
    }
    StreamParser_Init(NULL);
    int32_t handle = StreamParser_Create(1 << 20);
    uint8_t block[8192];
    size_t length;
    FrameRecord record;
    unsigned video = 0;
    while ((length = fread(block, 1, sizeof block, file)) > 0) {
        StreamParser_InputData(handle, block, (uint32_t)length);
        while (StreamParser_GetFrame(handle, &record) == SP_OK) {
            video += record.frameKind == SP_FRAME_VIDEO;
        }
    }
    StreamParser_Flush(handle);
    while (StreamParser_GetFrame(handle, &record) == SP_OK) {
        video += record.frameKind == SP_FRAME_VIDEO;
    }
    StreamParser_Destroy(handle);
    fclose(file);

    int32_t port = -1;
    PA_BOOL gotPort = PA_GetPort(&port);
    if (gotPort) {
        PA_FreePort(port);
    }
    printf("%u video frames, port %d\n", video, (int)port);
    return video > 0 && gotPort ? 0 : 1;
}

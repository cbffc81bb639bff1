/*
 * PlayAdaptor.h - the playback adaptor's exports for a host player.
 *
 * Every export, every host callback and every call into the player library
 * uses the PA_CALL calling convention (__stdcall on 32-bit Windows).
 *
 * A port is a number from 0 to 159.  A host opens a port for a live stream
 * (PA_OpenStream, then PA_InputData) or for a recording file that the
 * library reads itself (PA_OpenFile), plays, pauses and stops it, asks for
 * position and times, and closes it again.  Every export that takes a port
 * refuses a number above 159 with its failure value.  PA_BOOL results are 1
 * for success and 0 for failure; nothing is logged.
 *
 * Exports may be called from any thread; the exports of one port run one at
 * a time.  Host callbacks run on the library's own threads (the file-end and
 * file-reference callbacks on the port's reading thread, the others on the
 * player library's threads).  A callback must not call an export of its own
 * port: the exports of a port wait for its lock, and closing or stopping it
 * waits for the thread the callback runs on.  From the file-end and
 * file-reference callbacks, PA_Stop, PA_CloseFile and PA_CloseStream of the
 * callback's port fail with 0 at once and leave the port as it is.
 *
 * On 32-bit Windows this is the header of PlayAdaptor.dll, whose exports
 * carry plain names at the ordinals 1 to 36; elsewhere of libPlayAdaptor.
 */
#ifndef KORZAN_PLAY_ADAPTOR_H
#define KORZAN_PLAY_ADAPTOR_H

#include <stdint.h>

#if defined(_WIN32)
#define PA_CALL __stdcall
#else
#define PA_CALL
#endif

#if defined(_WIN32)
/* PlayAdaptor.dll names its exports in its .def file. */
#define PA_API
#elif defined(PA_BUILDING_LIBRARY)
#define PA_API __attribute__((visibility("default")))
#else
#define PA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 1 for success, 0 for failure. */
typedef int32_t PA_BOOL;

/* The number of ports: 0 to PA_PORT_COUNT - 1. */
#define PA_PORT_COUNT 160

/* Picture types of PA_SnapPicture and PA_GetPic. */
#define PA_PICTURE_BMP 0
#define PA_PICTURE_JPEG 1

/* What the decode callback is told about a picture. */
typedef struct DecodedFrameInfo {
    int32_t width;
    int32_t height;
    uint32_t timeStamp; /* milliseconds */
    int32_t pictureType; /* 3: planar 4:2:0 */
    int32_t frameRate; /* 0 */
} DecodedFrameInfo;

/* What the demux callback is told about a KZAV-packed frame: seventeen
 * 32-bit words, all 0 but those named. */
typedef struct DemuxFrameInfo {
    int32_t reserved0[2];
    int32_t codec; /* word 2: the player library's codec byte */
    int32_t reserved3;
    int32_t width; /* word 4 */
    int32_t height; /* word 5 */
    int32_t frameRate; /* word 6: frames per second */
    int32_t reserved7[6];
    uint32_t timeStamp; /* word 13: milliseconds */
    int32_t reserved14[3];
} DemuxFrameInfo;

/* The record PA_QueryPlayInfo writes: six little-endian 32-bit values. */
typedef struct PlayTimeInfo {
    uint32_t year; /* full year */
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
} PlayTimeInfo;

/*
 * The buffer of PA_GetRefValue: a 20-byte header followed by one 24-byte
 * entry per key frame, all little-endian.
 *   header:  0 packed time of the first key frame, 4 packed time of the last
 *            entry written, 8..19 left as the caller had them;
 *   entry:   0 file offset (64-bit), 8 time stamp in milliseconds, 12 frame
 *            number, 16 frame-rate estimate, 20 packed time.
 * A packed time holds, from bit 31 down: 6 bits year - 2000 (modulo 64),
 * 4 month, 5 day, 5 hour, 6 minute, 6 second, in local time.
 */
#define PA_REF_VALUE_HEADER_SIZE 20
#define PA_REF_VALUE_ENTRY_SIZE 24

/* Host callbacks.  The user value is the one given to the setter. */
typedef void(PA_CALL* PA_FileEndCallBack)(int32_t port, void* user);
typedef void(PA_CALL* PA_FileRefCallBack)(int32_t port, void* user);
typedef void(PA_CALL* PA_DecCallBack)(
    int32_t port, const uint8_t* picture, int32_t length, const DecodedFrameInfo* info, void* user, uint32_t timeStamp);
typedef void(PA_CALL* PA_DemuxCallBack)(
    int32_t port, const uint8_t* frame, uint32_t length, const DemuxFrameInfo* info, int32_t reserved, void* user);
typedef void(PA_CALL* PA_DrawFun)(int32_t port, int32_t value, void* user);

/* Ports and live streams.  The three values after the port of
 * PA_OpenStream, and the mode of PA_SetStreamOpenMode, are not used. */
PA_API PA_BOOL PA_CALL PA_OpenStream(int32_t port, uint32_t reserved1, uint32_t reserved2, uint32_t reserved3);
PA_API PA_BOOL PA_CALL PA_SetStreamOpenMode(int32_t port, uint32_t mode);
PA_API PA_BOOL PA_CALL PA_InputData(int32_t port, const uint8_t* data, uint32_t length);
PA_API PA_BOOL PA_CALL PA_CloseStream(int32_t port);

/* Recording files; the path is an 8-bit string. */
PA_API PA_BOOL PA_CALL PA_OpenFile(int32_t port, const char* path);
PA_API PA_BOOL PA_CALL PA_CloseFile(int32_t port);

/* Playing control. */
PA_API PA_BOOL PA_CALL PA_Play(int32_t port, void* window);
PA_API PA_BOOL PA_CALL PA_Stop(int32_t port);
PA_API PA_BOOL PA_CALL PA_Pause(int32_t port, uint32_t pause);
PA_API PA_BOOL PA_CALL PA_Fast(int32_t port);
PA_API PA_BOOL PA_CALL PA_Slow(int32_t port);

/* File-mode notifications: the whole file has been handed to the player
 * (reference), the last picture has been shown (end). */
PA_API PA_BOOL PA_CALL PA_SetFileEndCallBack(int32_t port, PA_FileEndCallBack callback, void* user);
PA_API PA_BOOL PA_CALL PA_SetFileRefCallBack(int32_t port, PA_FileRefCallBack callback, void* user);
PA_API int32_t PA_CALL PA_GetFileHeadLength(void);

/* Position, time and the key-frame index.  *length of PA_GetRefValue: in,
 * the size of the buffer; with a null buffer, out, the size needed. */
PA_API PA_BOOL PA_CALL PA_GetRefValue(int32_t port, uint8_t* buffer, uint32_t* length);
PA_API PA_BOOL PA_CALL PA_QueryPlayInfo(
    int32_t port, int32_t kind, uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength);
PA_API float PA_CALL PA_GetPlayPos(int32_t port);
PA_API uint32_t PA_CALL PA_GetPlayedTime(int32_t port);
PA_API uint32_t PA_CALL PA_GetPlayedTimeEx(int32_t port);

/* Pictures and compressed frames. */
PA_API PA_BOOL PA_CALL PA_SetDecCallBackEx(int32_t port, PA_DecCallBack callback, void* user);
PA_API PA_BOOL PA_CALL PA_SetDemuxCallBack(int32_t port, PA_DemuxCallBack callback, void* user);
PA_API PA_BOOL PA_CALL PA_RegisterDrawFun(int32_t port, PA_DrawFun callback, void* user);
PA_API PA_BOOL PA_CALL PA_SetDisplayBuf(int32_t port, uint32_t code);

/* Sound.  PA_OpenSoundShare is PA_OpenSound under a second name. */
PA_API PA_BOOL PA_CALL PA_OpenSound(int32_t port);
PA_API PA_BOOL PA_CALL PA_OpenSoundShare(int32_t port);
PA_API PA_BOOL PA_CALL PA_CloseSound(void);
PA_API PA_BOOL PA_CALL PA_CloseSoundShare(int32_t port);
PA_API PA_BOOL PA_CALL PA_SetVolume(int32_t port, uint16_t volume);
PA_API uint16_t PA_CALL PA_GetVolume(int32_t port);

/* Snapshots of the last picture, and YUV pictures of the host's own. */
PA_API PA_BOOL PA_CALL PA_SnapPicture(int32_t port, const char* path, int32_t type);
PA_API PA_BOOL PA_CALL PA_GetPic(
    int32_t port, uint8_t* buffer, uint32_t bufferSize, uint32_t* returnedLength, int32_t type);
PA_API PA_BOOL PA_CALL PA_GetPictureSize(int32_t port, int32_t* width, int32_t* height);
PA_API PA_BOOL PA_CALL PA_ConvertToBmpFile(
    const uint8_t* yuv, uint32_t size, int32_t width, int32_t height, int32_t type, const char* path);
PA_API PA_BOOL PA_CALL PA_ConvertToJpegFile(const uint8_t* yuv, uint32_t size, int32_t width, int32_t height,
    int32_t yuvType, int32_t quality, const char* path);

/* Port numbers handed out and given back; they open nothing. */
PA_API PA_BOOL PA_CALL PA_GetPort(int32_t* port);
PA_API PA_BOOL PA_CALL PA_FreePort(int32_t port);

/* Host extension, beyond the 36 exports (ordinal 37 on Windows): copies the
   full path of the player library file that the adaptor loaded, NUL ended,
   into buffer (at most size bytes, cut if longer) and returns the path's
   length; 0 when no file has been loaded (before the first port is created,
   when none was found, or in a build with a player core of its own).  The
   adaptor loads PlayerCore.dll from its own folder first, then from the
   program's and the system's folders, never from the current directory.

   Unloading: a host may unload the adaptor (FreeLibrary) with ports still
   open.  Every open port is then closed as by PA_CloseFile or
   PA_CloseStream, its player port included, and every reading thread is
   ended; the call returns within about two seconds even when a thread is
   held in one of the host's callbacks (that thread is ended where it
   stands).  No callback runs after the unload.  At process exit the
   adaptor calls nothing and waits for nothing. */
PA_API uint32_t PA_CALL PA_GetPlayerLibraryPath(char* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* KORZAN_PLAY_ADAPTOR_H */

// The project's own player core: the player library of the Linux build.
//
// PlayerCoreOps() returns the operation table through which the adaptor
// drives it (Korzan::Adaptor::PlayerLibraryOps).  It cuts pushed data into
// frames with the project's stream parser (format detection included, so a
// host may push a container stream or the bare payloads of its frames),
// decodes video with libavcodec and reports through the three callbacks.
// Bare Motion JPEG and FLV1 (Sorenson H.263) pictures, which the parser
// knows only inside their containers, are cut by the port itself
// (PictureSniffer.h) from the first piece that begins with one, as long as
// the parser has given no video frame.  RealVideo is not decoded: its
// decoder needs the codec data of the file's header and the frame's slice
// table, which bare payloads do not carry.
//
// Ports 0 to 159, each independent of the others.  Every operation returns 0
// (kPlayerOk) for success and one of the kPlayer* codes below otherwise.
//
// Operations, in the order of the table:
//   start()                    One-time start: quietens libavcodec's log.
//                              Optional (open does the same); always 0.
//   openStream(port, bufferSize, reserved, pieceSize)
//                              Opens the port for pushed data and starts its
//                              worker thread.  bufferSize is the input buffer
//                              in bytes, 0 (or less) for the default 4 MiB
//                              (clamped to 64 KiB .. 64 MiB); reserved and
//                              pieceSize (the size of the host's pieces, 188
//                              from the adaptor) are not used.
//                              kPlayerErrState when the port is open already.
//   inputData(port, data, length)
//                              Copies the bytes into the port's input buffer
//                              as one piece.  kPlayerErrFull ("not now") when
//                              they do not fit at the moment: the host offers
//                              them again later.  A piece that can never fit
//                              (longer than the buffer less 4 bytes) gives
//                              kPlayerErrTooLarge.  Length 0 is accepted and
//                              ignored.
//   closeStream(port)          Ends the worker and frees the port.  Waits for
//                              a callback that is running to return (also on
//                              another port's thread); called from inside one
//                              of the port's own callbacks it does not wait:
//                              the worker then ends as soon as that callback
//                              returns, and no further callback is made.
//   setDisplayBufferMode(port, mode)
//                              kDisplayPaced (0), kDisplayPacedDeep (1) or
//                              kDisplayFreeRunning (2), see below.
//   setConsumedCallback, setDecodedCallback, setDemuxCallback
//                    (port, callback, flag, user)
//                              Register (a null callback unregisters).  The
//                              flag is not looked at.  A registration made
//                              while a callback of the port runs waits until
//                              it returns (from inside a callback of the same
//                              port it does not wait).
//   setWindow(port, handle)    The handle is kept and never used: there is no
//                              display on Linux.
//   play(port)                 Starts presentation.  pause/resume hold and
//                              release it.  stop(port) ends presentation,
//                              see "Stop" below.
//   openSound(port), closeSound(port)
//                              Kept per port.  There is no audio device here:
//                              audio frames are parsed and reported consumed,
//                              never decoded or played.  closeSound of a port
//                              that is not open (the adaptor passes
//                              0xFFFFFFFF before any open) is kPlayerErrPort.
//   setVolume(volume), getVolume(&volume)
//                              One process-wide 16-bit volume (no port),
//                              0xFFFF at start; values above 0xFFFF are
//                              kPlayerErrArgument.  It drives nothing.
//
// Port operations on a port that is not open give kPlayerErrPort.
//
// Threads.  Operations may be called from any thread.  Each open port has
// one worker thread (std::thread); all three callbacks of a port run on it,
// one at a time, and no lock of the core's is held across a callback but the
// port's own registration lock.  So a callback may call any operation for its
// own port (a close from there ends the port once the callback returns).  A
// callback that registers a callback of, or closes, another port waits for
// that port's running callback: two ports must not do that to each other
// from their callbacks at the same time.
//
// The consumed callback: (port, 0, bytes, 0, user, 0), bytes > 0 being the
// count consumed since the last call.  The running total counts bytes of the
// port's input in the order they were pushed:
//   - before the demuxed-frame callback of a frame, the total reaches the end
//     of that frame's bytes in the input and no further than the bytes the
//     worker has taken so far, which is at most the piece that let the parser
//     see the frame end.  Where the parser holds frames back (format
//     detection), the total still stops at the frame's end, not at the bytes
//     taken;
//   - when no new input arrives for kIdleFlushMs, the worker lets the parser
//     deliver the frame it holds (the last access unit of a bare stream).
//     While the port plays and is not paused, the pictures that the decoder
//     holds back (for reordering B frames, or in its frame threads, below)
//     are handed out then; a stream that goes on after such a pause decodes
//     well again from its next key frame.  Then it reports every byte pushed
//     so far, the tail that never completes a frame included: a host that
//     waits for "all consumed" is never left waiting;
//   - stop reports every byte it discards.
//
// The demuxed-frame callback: once per good video frame (status 0) in input
// order, before the frame is decoded: data and length of its payload, frame
// type (kFrameTypeKey, kFrameTypeP or kFrameTypeB), the codec byte below,
// picture size (from the record, else the last decoded picture, else 0) and
// time stamp.  It is called whether or not the port is playing.  The data is
// valid during the call only.
//
// Codec bytes (DemuxFrameDesc::codec).  They are the video codec bytes of the
// KZAV container, so that a frame that the adaptor packs into a KZAV frame
// parses back to the same codec:
//   kCodecMpeg4 1 (MPEG-4 Part 2), kCodecH264 2, kCodecMjpeg 5 (Motion
//   JPEG), kCodecMpeg2 9 (MPEG-2 video), kCodecSvac 11 (reported, not
//   decoded), kCodecH265 12; kCodecUnknown 0 for any other (not decoded,
//   but for bare FLV1 pictures, which the container has no byte for).
//
// The decoded-picture callback: once per decoded picture, planar 4:2:0
// without row padding (U and V are width/2 by height/2, 8 bits), converted
// with libswscale when the decoder gives another layout (full-range JPEG
// pictures stay full range).  The time stamp is that of the picture's own
// compressed frame (pictures leave a decoder with B frames in display order,
// each with its frame's time stamp).  Pictures of odd width or height lose
// their last column or row, so that the planes keep that layout.  The planes
// are valid during the call only.
//
// Time stamps (milliseconds): where the container gives them (KZAV and its
// ZLAV twin, 16-bit milliseconds; AVI and FLV, 32-bit milliseconds; program,
// transport and RTP streams, the 90 kHz clock in milliseconds), from the
// record, a clock that wraps unwrapped into a steadily rising count that
// starts at the first frame's value.  Otherwise (bare elementary streams)
// counted from the frame rate of the records, 25 per second when they give
// none: 0, 40, 80, ...
//
// Input and decoding.  A worker that waits for input is woken by a whole
// batch of pushed bytes (64 KiB), by a piece shorter than the one before it
// (the end of a frame that a host pushes in pieces of one size, as the
// adaptor does in 188-byte pieces), or 2 ms after the first piece it has not
// taken: never once for every small piece.  The decoder (libavcodec) uses
// slice threads, which add no delay, on a paced port (a live stream, or a
// file at its time stamps: one thread keeps far ahead of the clock), and
// frame threads, up to the core count, on a free-running port (a file played
// as fast as it decodes).  Frame threads hold a few pictures back until
// later frames come, so the pictures of a frame may come
// a few frames after its demuxed-frame callback and its consumed count; the
// order of pictures, their time stamps and one picture per decoded frame are
// as with one thread.  The mode changes at key frames, after the pictures
// held are out.  The planes of a picture are laid out or converted only for
// a decoded-picture callback that is registered.
//
// Presentation.  Pictures are handed to the decoded-picture callback only
// while the port is playing and not paused.  The worker decodes ahead as far
// as one picture: while it holds a picture it takes no input, so the input
// buffer fills and inputData answers "not now".  Display-buffer modes:
//   kDisplayPaced (0, the default): each picture at its time stamp, measured
//     from the first picture presented.  A picture more than kMaxLateMs late,
//     a time stamp that goes back or leaps more than kMaxLeapMs ahead, a
//     resume and a play restart that measure.
//   kDisplayPacedDeep (1): the same pacing.  (The adaptor passes it for a
//     deeper display buffer; this core presents each picture as it decodes,
//     so there is no buffer to deepen.)
//   kDisplayFreeRunning (2): every picture as soon as it is decoded, with no
//     pacing: for a headless host that takes stills or builds an index of a
//     long recording.  Through the adaptor this is PA_SetDisplayBuf with the
//     code that maps to mode 2 (a small display buffer).
//
// Stop: presentation ends at once (a picture whose callback already began
// finishes; stop does not wait for it).  Buffered input is discarded and
// reported consumed, the parser and decoder start again, and the port is as
// after open: later input is held at its first picture until play.
//
// Bad or undecodable data never stops the worker: a damaged record is
// reported consumed and skipped, a frame the decoder refuses gives no
// picture, and the next good frame decodes.
#pragma once

#include "playerlib/PlayerLibrary.h"

#include <cstdint>

namespace Korzan::Player {

// Result codes.
constexpr int32_t kPlayerOk = 0;
constexpr int32_t kPlayerErrFull = 1; // "not now": the input does not fit at the moment
constexpr int32_t kPlayerErrPort = 2; // port number out of range, or the port is not open
constexpr int32_t kPlayerErrArgument = 3;
constexpr int32_t kPlayerErrState = 4; // the port is open already
constexpr int32_t kPlayerErrNoMemory = 5;
constexpr int32_t kPlayerErrTooLarge = 6; // a piece longer than the input buffer can ever hold

constexpr int32_t kPortCount = 160;

// Codec bytes of DemuxFrameDesc::codec (the KZAV container's video codec bytes).
constexpr int32_t kCodecUnknown = 0;
constexpr int32_t kCodecMpeg4 = 1;
constexpr int32_t kCodecH264 = 2;
constexpr int32_t kCodecMjpeg = 5;
constexpr int32_t kCodecMpeg2 = 9;
constexpr int32_t kCodecSvac = 11;
constexpr int32_t kCodecH265 = 12;
// Not a codec byte: the decoder's code for bare Sorenson H.263 (FLV1)
// pictures, which go to the demuxed-frame callback as kCodecUnknown.
constexpr int32_t kDecoderCodecFlv1 = 0x100;

// Frame types of DemuxFrameDesc::frameType.
constexpr int32_t kFrameTypeKey = 0;
constexpr int32_t kFrameTypeP = 1; // also any frame the parser could not classify
constexpr int32_t kFrameTypeB = 2;

// Display-buffer modes.
constexpr int32_t kDisplayPaced = 0;
constexpr int32_t kDisplayPacedDeep = 1;
constexpr int32_t kDisplayFreeRunning = 2;

constexpr uint32_t kDefaultInputBufferBytes = 4u << 20;
constexpr uint32_t kMinInputBufferBytes = 64u << 10;
constexpr uint32_t kMaxInputBufferBytes = 64u << 20;

// No input for this long: the parser delivers what it holds and every pushed
// byte is reported consumed.
constexpr uint32_t kIdleFlushMs = 200;
// Pacing restarts when a picture is this late, or its time stamp leaps this
// far ahead of the last one.
constexpr uint32_t kMaxLateMs = 500;
constexpr uint32_t kMaxLeapMs = 2000;

// The operation table of the player core; the same table on every call.
const Korzan::Adaptor::PlayerLibraryOps& PlayerCoreOps() noexcept;

} // namespace Korzan::Player

// A scripted fake of the player library for the adaptor's tests.
//
// It records every call with its arguments, answers with scripted results
// (0 by default), keeps the bytes each port accepted, and calls the
// registered callbacks from a worker thread of its own when a test fires
// them.  Like the real library it refuses the operations of a port that is
// not open, and its close waits for a callback of that port that is
// running on the worker.
//
// On Windows it is built as PlayerCore.dll, whose operations are exported
// by the library's ordinals (windows/FakePlayerCore.def), so that the
// adaptor loads it as it loads the real one; the tests reach its controls
// below through the import library.  Elsewhere it is a static library, and
// FakePlayerOps() is the table the tests hand to the adaptor.
#pragma once

#include "playerlib/PlayerLibrary.h"

#include <cstdint>

// A call's arguments: port is the first argument of the operations that
// take one (kFakeNoPort otherwise), args the following ones widened to 64
// bits (pointers included); for setVolume args[0] is the volume.
struct FakeCall {
    int32_t ordinal;
    int32_t port;
    int64_t args[3];
    int32_t result;
};

constexpr int32_t kFakeNoPort = INT32_MIN;
constexpr int32_t kFakeAnyPort = INT32_MIN;
// What an operation on a port that is not open answers.
constexpr int32_t kFakePortNotOpen = 2;

extern "C" {

// Forgets calls, scripted results and accepted bytes; the open ports and
// their registrations stay.
void FakePlayer_Reset(void);

// The answer of every later call of an ordinal on a port (kFakeAnyPort: on
// any port without an answer of its own).
void FakePlayer_SetResult(int32_t ordinal, int32_t port, int32_t result);
// Answers for the next calls of an ordinal on a port, before the lasting one.
void FakePlayer_QueueResults(int32_t ordinal, int32_t port, const int32_t* results, uint32_t count);

uint32_t FakePlayer_CallCount(void);
// 1 and the call, or 0 when there is no call with that index.
int32_t FakePlayer_GetCall(uint32_t index, FakeCall* call);

// The bytes a port accepted since it was opened: copies up to size of them
// and returns how many there are.
uint32_t FakePlayer_AcceptedBytes(int32_t port, uint8_t* buffer, uint32_t size);
// Whether the port is open now.
int32_t FakePlayer_IsOpen(int32_t port);

// With auto-consume, every accepted piece is reported consumed from the
// worker (whole, in the order accepted).
void FakePlayer_SetAutoConsume(int32_t port, int32_t enabled);

// Calls the port's registered callback on the worker.  wait != 0 waits for
// it and answers 1 when the callback ran, 0 when the port had none; wait 0
// answers 1 at once.  The descriptions are copied; the data they point to
// must live until the callback has run.
int32_t FakePlayer_FireConsumed(int32_t port, int32_t byteCount, int32_t wait);
int32_t FakePlayer_FireDemux(int32_t port, const Korzan::Adaptor::DemuxFrameDesc* frame, int32_t wait);
int32_t FakePlayer_FireDecoded(int32_t port, const Korzan::Adaptor::DecodedFrameDesc* frame, int32_t wait);

// 1 when the worker has run everything fired so far, within timeoutMs.
int32_t FakePlayer_WaitIdle(uint32_t timeoutMs);

} // extern "C"

namespace Korzan::Testing {

// The fake's operation table (the same on every call).
const Korzan::Adaptor::PlayerLibraryOps& FakePlayerOps() noexcept;

} // namespace Korzan::Testing

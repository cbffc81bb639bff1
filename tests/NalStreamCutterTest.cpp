// The NAL cutter under the bare H.264, H.265 and SVAC streams: what it keeps
// of the input between blocks.
#include "ESParse/RawH264Stream.h"
#include "ESParse/RawH265Stream.h"
#include "ESParse/RawSvacStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace Korzan::StreamParser;

namespace {

class CCountingSink : public IFrameCallBack {
public:
    int OnFrame(FrameRecord*) override
    {
        ++frames;
        return 0;
    }
    int frames = 0;
};

struct Cutter {
    const char* name;
    std::function<std::unique_ptr<CStreamParseBase>()> make;
};

const Cutter kCutters[] = {
    { "H.264", [] { return std::make_unique<CRawH264Stream>(); } },
    { "H.265", [] { return std::make_unique<CRawH265Stream>(); } },
    { "SVAC", [] { return std::make_unique<CRawSvacStream>(); } },
};

} // namespace

// Input without any start code is never part of a frame: only the bytes that
// may begin one are kept, however long the stretch grows.
TEST(NalStreamCutter, KeepsOnlyTheBytesThatMayBeginAStartCode)
{
    const std::vector<uint8_t> block(65536, 0x5A);
    for (const Cutter& cutter : kCutters) {
        SCOPED_TRACE(cutter.name);
        auto parser = cutter.make();
        CLogicData data;
        ASSERT_EQ(data.Init(0), 0);
        CCountingSink sink;
        for (int round = 0; round < 16; ++round) {
            ASSERT_EQ(data.SetInput(block.data(), static_cast<int>(block.size())), 0);
            ASSERT_LE(data.Size(), static_cast<int>(block.size()) + 4) << "round " << round;
            parser->ParseData(&data, &sink);
        }
        EXPECT_EQ(sink.frames, 0);
    }
}

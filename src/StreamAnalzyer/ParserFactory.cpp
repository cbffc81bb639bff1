#include "ParserFactory.h"

#include "AVIStream/AVIStream.h"
#include "DaliStream.h"
#include "DvrStream.h"
#include "ESParse/RawH264Stream.h"
#include "ESParse/RawH265Stream.h"
#include "ESParse/RawMPEG2Stream.h"
#include "ESParse/RawMPEG4Stream.h"
#include "ESParse/RawSvacStream.h"
#include "FlvStream.h"
#include "HengYiStream.h"
#include "HuangHeStream.h"
#include "IfvStream.h"
#include "KZAVStream.h"
#include "KZOldStream.h"
#include "KaerStream.h"
#include "LangChiStream.h"
#include "LiyuanStream.h"
#include "LvffStream.h"
#include "MPEG-2/HikPrivateStream.h"
#include "MPEG-2/HikPsStream.h"
#include "MPEG-2/PSStream.h"
#include "MPEG-2/RTPStream.h"
#include "MPEG-2/TSStream.h"
#include "MPEG-2/VOBStream.h"
#include "MdvrxStream.h"
#include "Pu8000Stream.h"
#include "QelStream.h"
#include "RMStream.h"
#include "SanliStream.h"
#include "SsavStream.h"
#include "StarStream.h"
#include "TdwyStream.h"
#include "WavStream.h"
#include "ZLAVStream.h"
#include "ZwsjStream.h"

#include <cstddef>
#include <iterator>

namespace Korzan::StreamParser {

namespace {

template <class Parser> std::unique_ptr<IStreamAnalzyer> Make()
{
    return std::unique_ptr<IStreamAnalzyer>(new Parser);
}

// What the library knows of one stream-type code.
struct StreamFormatRow {
    int streamType;
    // Null while the format has no parser: the code is then not a known
    // stream type, and the row only gives its clock.
    std::unique_ptr<IStreamAnalzyer> (*create)();
    StreamClock clock;
};

// One row per stream-type code that has a parser or a clock, in code order.
// A new parser fills in its row's create function, or adds its row with the
// clock its records' time stamps follow.  A code without a row is counted at
// its frame rate, which is right for formats whose records leave the time
// stamp 0.
constexpr StreamFormatRow kFormats[] = {
    { SP_STREAM_RAW_MPEG4_ALIAS, &Make<CRawMPEG4Stream>, kFrameCountClock },
    { SP_STREAM_PS, &Make<CPSStream>, kPts90kHzClock },
    { SP_STREAM_KZAV, &Make<CKZAVStream>, k16BitMsClock },
    { SP_STREAM_TS, &Make<CTSStream>, k32BitMsClock }, // PTS / 90, carried over its wraps
    { SP_STREAM_KZAV_TAG94, nullptr, k16BitMsClock }, // KZAV records with the 0x94 tag, from CKZAVStream
    { SP_STREAM_AVI, &Make<CAVIStream>, k32BitMsClock },
    { SP_STREAM_WAV, &Make<CWavStream>, k32BitMsClock },
    { SP_STREAM_FLV, &Make<CFlvStream>, k32BitMsClock },
    { SP_STREAM_RTP, &Make<CRTPStream>, k32BitMsClock }, // since each stream's first packet
    { SP_STREAM_RAW_MPEG4, &Make<CRawMPEG4Stream>, kFrameCountClock },
    { SP_STREAM_RAW_H264, &Make<CRawH264Stream>, kFrameCountClock },
    { SP_STREAM_RAW_H265, &Make<CRawH265Stream>, kFrameCountClock },
    { SP_STREAM_RAW_MPEG2, &Make<CRawMPEG2Stream>, kFrameCountClock },
    { SP_STREAM_RAW_SVAC, &Make<CRawSvacStream>, kFrameCountClock },
    { SP_STREAM_VOB, &Make<CVOBStream>, kPts90kHzClock },
    { SP_STREAM_RM, &Make<CRMStream>, k32BitMsClock },
    { SP_STREAM_PS_KZES, &Make<CPSStream>, kPts90kHzClock },
    // The vendor header formats: their time stamps are in units the formats
    // do not state (or wrap within seconds), so a player counts frames.
    { SP_STREAM_HENGYI, &Make<CHengYiStream>, kFrameCountClock },
    { SP_STREAM_HUANGHE, &Make<CHuangHeStream>, kFrameCountClock },
    { SP_STREAM_LANGCHI, &Make<CLangChiStream>, kFrameCountClock },
    { SP_STREAM_TDWY, &Make<CTdwyStream>, kFrameCountClock },
    { SP_STREAM_DALI, &Make<CDaliStream>, kFrameCountClock },
    { SP_STREAM_LVFF, &Make<CLvffStream>, kFrameCountClock },
    { SP_STREAM_QEL, &Make<CQelStream>, kFrameCountClock },
    { SP_STREAM_MDVRX, &Make<CMdvrxStream>, kFrameCountClock },
    { SP_STREAM_PU8000, &Make<CPu8000Stream>, kFrameCountClock },
    { SP_STREAM_DVR, &Make<CDvrStream>, kFrameCountClock },
    { SP_STREAM_IFV, &Make<CIfvStream>, kFrameCountClock },
    { SP_STREAM_ZWSJ, &Make<CZwsjStream>, kFrameCountClock },
    { SP_STREAM_SANLI, &Make<CSanliStream>, kFrameCountClock },
    { SP_STREAM_HIK_PRIVATE, &Make<CHikPrivateStream>, kFrameCountClock }, // the groups' times, no stamps
    { SP_STREAM_HIK_PS, &Make<CHikPsStream>, kPts90kHzClock },
    // The index's millisecond times added to each header's time base.
    { SP_STREAM_STAR, &Make<CStarStream>, k32BitMsClock },
    // Liyuan's and Kaer's time stamps: none, and hundredths of a second that
    // wrap each second.
    { SP_STREAM_LIYUAN, &Make<CLiyuanStream>, kFrameCountClock },
    { SP_STREAM_KAER, &Make<CKaerStream>, kFrameCountClock },
    // SSAV's own records carry no time; the relayed Hik frames keep their
    // stream types, and so their clocks.
    { SP_STREAM_SSAV, &Make<CSsavStream>, kFrameCountClock },
    { SP_STREAM_ZLAV, &Make<CZLAVStream>, k16BitMsClock },
    // The older formats carry no time stamps (KZPT frames a time of day at
    // most): a player counts frames.
    { SP_STREAM_KZ_OLD, &Make<CKZOldStream>, kFrameCountClock },
};

// Lookups take the first row of a code; a second one would be dead.
constexpr bool EachCodeOnce()
{
    for (size_t i = 0; i < std::size(kFormats); ++i) {
        for (size_t j = i + 1; j < std::size(kFormats); ++j) {
            if (kFormats[i].streamType == kFormats[j].streamType) {
                return false;
            }
        }
    }
    return true;
}
static_assert(EachCodeOnce(), "a stream-type code has two rows in the factory table");

const StreamFormatRow* FindRow(int streamType) noexcept
{
    for (const StreamFormatRow& row : kFormats) {
        if (row.streamType == streamType) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

std::unique_ptr<IStreamAnalzyer> CreateParser(int streamType)
{
    const StreamFormatRow* row = FindRow(streamType);
    // A clock-only row has no parser yet.
    return row != nullptr && row->create != nullptr ? row->create() : nullptr;
}

bool IsKnownStreamType(int streamType)
{
    const StreamFormatRow* row = FindRow(streamType);
    return row != nullptr && row->create != nullptr;
}

StreamClock StreamClockOf(int streamType) noexcept
{
    const StreamFormatRow* row = FindRow(streamType);
    return row != nullptr ? row->clock : kFrameCountClock;
}

} // namespace Korzan::StreamParser

/*
 * For each start code, the byte after 00 00 01 is compared with whole MPEG code values, then read
 * as an H.264 and last as an H.265 NAL header; the first match ends the scan.
 */
#include "ProbeVideoCodec.h"

#include "StartCodeSearch.h"

namespace Korzan::StreamParser {

namespace {

constexpr int kCodecMpeg4 = 0;
constexpr int kCodecH264 = 1;
constexpr int kCodecH265 = 2;
constexpr int kCodecMpeg2 = 3;
constexpr int kCodecUnknown = -1;

constexpr uint8_t kMpeg4VisualObjectSequence = 0xB0;
constexpr uint8_t kMpeg4Vop = 0xB6;
constexpr uint8_t kMpeg2GroupOfPictures = 0xB8;
constexpr uint8_t kMpeg2SequenceHeader = 0xB3;
constexpr uint8_t kMpeg2Extension = 0xB5;
constexpr uint8_t kH264NalTypeMask = 0x1F;
constexpr uint8_t kH264Sps = 7;
constexpr uint8_t kH264Slice = 1;
constexpr uint8_t kH265ForbiddenBit = 0x80;
constexpr int kH265Vps = 32;
constexpr int kH265Pps = 34;

} // namespace

int ProbeVideoCodec(const uint8_t* data, int length) noexcept
{
    if (data == nullptr || length < 4) {
        return kCodecUnknown;
    }
    for (int i = FindStartCodeUnit(data, length, 0); i >= 0; i = FindStartCodeUnit(data, length, i + 1)) {
        const uint8_t c = data[i + 3];
        if (c == kMpeg4VisualObjectSequence || c == kMpeg4Vop) {
            return kCodecMpeg4;
        }
        if (c == kMpeg2GroupOfPictures || c == kMpeg2SequenceHeader || c == kMpeg2Extension) {
            return kCodecMpeg2;
        }
        // The mask drops the top three bits, so 0x67 and 0x27 both give type 7. 0x41 fits H.264
        // type 1 and H.265 type 32 alike; tested here first, it counts as H.264.
        if ((c & kH264NalTypeMask) == kH264Sps || (c & kH264NalTypeMask) == kH264Slice) {
            return kCodecH264;
        }
        // The type sits in bits 1 to 6: 0x40 gives 32, 0x42 gives 33.
        const int hevcType = (c >> 1) & 0x3F;
        if (c < kH265ForbiddenBit && hevcType >= kH265Vps && hevcType <= kH265Pps) {
            return kCodecH265;
        }
    }
    return kCodecUnknown;
}

} // namespace Korzan::StreamParser

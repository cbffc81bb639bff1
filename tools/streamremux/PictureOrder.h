// The display order of H.264 and H.265 pictures of a bare stream, which
// gives no time stamps: each picture's order count read from its first
// slice header, with the parameter sets it needs from the stream itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace Korzan::Tools {

// Pictures sort by (epoch, count): the epoch starts over at each picture
// that resets the count (IDR, BLA).
struct OrderKey {
    int64_t epoch = 0;
    int64_t count = 0;
    bool operator<(const OrderKey& other) const
    {
        return epoch != other.epoch ? epoch < other.epoch : count < other.count;
    }
};

class PictureOrderReader {
public:
    explicit PictureOrderReader(bool h265)
        : m_h265(h265)
    {
    }
    // The order key of one access unit (a whole picture, Annex B), or
    // nothing when the stream's order cannot be read (a parameter set
    // missing or of a kind not read here).
    std::optional<OrderKey> Read(std::span<const uint8_t> accessUnit);

private:
    struct Sps {
        bool valid = false;
        uint32_t log2MaxFrameNum = 4;
        uint32_t pocType = 0;
        uint32_t log2MaxPocLsb = 4;
        bool frameMbsOnly = true;
        bool separateColourPlane = false;
    };
    struct Pps {
        bool valid = false;
        uint32_t spsId = 0;
        bool bottomFieldPicOrderPresent = false; // H.264
        bool outputFlagPresent = false; // H.265
        uint32_t extraSliceHeaderBits = 0; // H.265
        bool dependentSliceSegments = false; // H.265
    };

    std::optional<OrderKey> Slice264(std::span<const uint8_t> rbsp, int nalType, int refIdc);
    std::optional<OrderKey> Slice265(std::span<const uint8_t> rbsp, int nalType, int temporalId);
    void Sps264(std::span<const uint8_t> rbsp);
    void Pps264(std::span<const uint8_t> rbsp);
    void Sps265(std::span<const uint8_t> rbsp);
    void Pps265(std::span<const uint8_t> rbsp);
    OrderKey FromLsb(uint32_t lsb, uint32_t log2MaxLsb, bool reset, bool keepAsPrevious);

    bool m_h265;
    std::array<Sps, 32> m_sps {};
    std::array<Pps, 256> m_pps {};
    std::vector<uint8_t> m_rbsp;
    int64_t m_epoch = 0;
    int64_t m_prevMsb = 0;
    uint32_t m_prevLsb = 0;
    int64_t m_decoded = 0; // H.264 order-count type 2: display order is decoding order
    bool m_first = true;
};

} // namespace Korzan::Tools

// jpeg_encode: how fast the snapshot encoder and the YUV conversion run.
//
//   jpeg_encode [--seconds S]
//
// Encodes a synthetic 4:2:0 picture (type 3) of 352 x 288 and of 1920 x
// 1080 at quality 80, and the 1920 x 1080 one at 100 and 75, each repeated
// for at least S seconds (0.5 by default), and prints the time of the
// fastest run.
// Beside each it prints libjpeg-turbo on the same job, when the benchmark
// was built with it: the same raw planes in memory through
// jpeg_write_raw_data, the accurate integer DCT, the typical Huffman
// tables, a restart marker after every MCU row; and the ratio of the two
// times.  Our time is also given through PA_ConvertToJpegFile's path (into
// a file, "file ms"), and for the plain code (the reference that the
// vector code must equal) in the column "plain ms".  It then times the
// conversion to 32-bit BGR against libswscale, when the benchmark was built
// with it, with a line for each form of our conversion that runs here.
#include "picture/JpegEncoder.h"
#include "picture/Snapshot.h"
#include "picture/YuvConvert.h"

#if defined(BENCH_HAVE_LIBJPEG)
#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>
#endif

#if defined(BENCH_HAVE_SWSCALE)
extern "C" {
#include <libswscale/swscale.h>
}
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace Korzan::Picture;

struct Yuv420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes; // type 3: Y, U, V, rows padded to a multiple of 4 (none here)
};

// Camera-like content: smooth shading, a few hard edges and some sensor
// noise, so that the entropy coder has about the work of a real scene.
Yuv420 MakePicture(int width, int height)
{
    Yuv420 p;
    p.width = width;
    p.height = height;
    const size_t luma = static_cast<size_t>(width) * height;
    p.bytes.resize(luma + 2 * (luma / 4));
    std::minstd_rand noise(42);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int value = 60 + (x * 120) / width + (y * 50) / height;
            if (((x / (width / 8 + 1)) + (y / (height / 6 + 1))) % 3 == 0) {
                value += 40; // blocks of a brighter surface
            }
            value += static_cast<int>(noise() % 7) - 3;
            p.bytes[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
        }
    }
    uint8_t* u = p.bytes.data() + luma;
    uint8_t* v = u + luma / 4;
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            u[static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(110 + (x * 30) / width);
            v[static_cast<size_t>(y) * (width / 2) + x] = static_cast<uint8_t>(140 - (y * 40) / height);
        }
    }
    return p;
}

// The time of the fastest run, of runs repeated for at least minimumSeconds
// (the machine may be shared with other work: the fastest run is the
// steadiest figure, for ours and for the peer's alike).
template <typename Work> double SecondsPerRun(double minimumSeconds, Work&& work)
{
    work(); // warm up
    double fastest = 1e9;
    int runs = 0;
    const Clock::time_point start = Clock::now();
    do {
        const Clock::time_point before = Clock::now();
        work();
        fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - before).count());
        ++runs;
    } while (std::chrono::duration<double>(Clock::now() - start).count() < minimumSeconds || runs < 3);
    return fastest;
}

#if defined(BENCH_HAVE_LIBJPEG)
// libjpeg-turbo on the same job: the raw planes in memory (no colour
// conversion, no down-sampling), 4:2:0, the accurate integer DCT, the
// typical Huffman tables, a restart marker after every MCU row, into a
// buffer in memory.  The compressor is made and destroyed per picture, as
// ours does its set-up per picture.  Its planes are ours before the luma
// expansion, which libjpeg-turbo does not do: the work differs by that step
// only, which ours does and it does not.  Returns the stream length, 0 on
// failure.
size_t TurboEncode(const Yuv420& p, int quality, std::vector<uint8_t>& out)
{
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr error {};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = out.data();
    unsigned long size = static_cast<unsigned long>(out.size());
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(p.width);
    cinfo.image_height = static_cast<JDIMENSION>(p.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.raw_data_in = TRUE;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.restart_in_rows = 1;
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const size_t luma = static_cast<size_t>(p.width) * p.height;
    const int chromaWidth = p.width / 2;
    const int chromaHeight = p.height / 2;
    const uint8_t* planeY = p.bytes.data();
    const uint8_t* planeU = planeY + luma;
    const uint8_t* planeV = planeU + luma / 4;
    JSAMPROW rowsY[16];
    JSAMPROW rowsU[8];
    JSAMPROW rowsV[8];
    JSAMPARRAY planes[3] = { rowsY, rowsU, rowsV };
    while (cinfo.next_scanline < cinfo.image_height) {
        const int top = static_cast<int>(cinfo.next_scanline);
        // Rows past the bottom repeat the last one, as ours pads.
        for (int i = 0; i < 16; ++i) {
            const int row = std::min(top + i, p.height - 1);
            rowsY[i] = const_cast<JSAMPROW>(planeY + static_cast<size_t>(row) * p.width);
        }
        for (int i = 0; i < 8; ++i) {
            const int row = std::min(top / 2 + i, chromaHeight - 1);
            rowsU[i] = const_cast<JSAMPROW>(planeU + static_cast<size_t>(row) * chromaWidth);
            rowsV[i] = const_cast<JSAMPROW>(planeV + static_cast<size_t>(row) * chromaWidth);
        }
        jpeg_write_raw_data(&cinfo, planes, 16);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (buffer != out.data()) {
        // It did not fit and libjpeg-turbo made a buffer of its own.
        std::free(buffer);
        return 0;
    }
    return size;
}
#endif

} // namespace

int main(int argc, char** argv)
{
    double seconds = 0.5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: jpeg_encode [--seconds S]\n");
            return 2;
        }
    }

    struct Run {
        int width, height, quality;
    };
    const Run runs[] = { { 352, 288, 80 }, { 1920, 1080, 80 }, { 1920, 1080, 100 }, { 1920, 1080, 75 } };
    std::printf(
        "JPEG encoding, 4:2:0 input (type 3), %u hardware threads, one used\n", std::thread::hardware_concurrency());
    const std::string jpegPath = (std::filesystem::temp_directory_path() /
        ("korzan-jpeg-bench-" + std::to_string(std::random_device {}()) + ".jpg"))
                                     .string();
    std::printf("%-10s %4s  %9s %9s  %9s %9s  %8s  %9s %8s  %9s\n", "size", "q", "ours ms", "bytes", "turbo ms",
        "bytes", "ratio", "file ms", "ratio", "plain ms");
    for (const Run& run : runs) {
        const Yuv420 picture = MakePicture(run.width, run.height);
        std::vector<uint8_t> out(JpegOutputBound(kYuvPlanar420, run.width, run.height));
        uint32_t length = 0;
        const double ours = SecondsPerRun(seconds, [&] {
            EncodeJpegImage(picture.bytes.data(), picture.bytes.size(), kYuvPlanar420, run.width, run.height,
                run.quality, out.data(), out.size(), &length);
        });
        // The same through PA_ConvertToJpegFile's path, to a file.
        const double file = SecondsPerRun(seconds, [&] {
            ConvertToJpegFile(picture.bytes.data(), static_cast<uint32_t>(picture.bytes.size()), run.width, run.height,
                kYuvPlanar420, run.quality, jpegPath.c_str());
        });
        JpegUsePlainCode(true);
        const double plain = SecondsPerRun(seconds, [&] {
            EncodeJpegImage(picture.bytes.data(), picture.bytes.size(), kYuvPlanar420, run.width, run.height,
                run.quality, out.data(), out.size(), &length);
        });
        JpegUsePlainCode(false);
        char size[32];
        std::snprintf(size, sizeof(size), "%dx%d", run.width, run.height);
        std::printf("%-10s %4d  %9.3f %9u  ", size, run.quality, ours * 1e3, length);
#if defined(BENCH_HAVE_LIBJPEG)
        size_t turboLength = 0;
        const double turbo = SecondsPerRun(seconds, [&] { turboLength = TurboEncode(picture, run.quality, out); });
        std::printf(
            "%9.3f %9zu  %7.2fx  %9.3f %7.2fx  ", turbo * 1e3, turboLength, ours / turbo, file * 1e3, file / turbo);
#else
        std::printf("%9s %9s  %8s  %9.3f %8s  ", "-", "-", "-", file * 1e3, "-");
#endif
        std::printf("%9.3f\n", plain * 1e3);
    }
    std::error_code ignored;
    std::filesystem::remove(jpegPath, ignored);
    std::printf("(turbo: libjpeg-turbo from the same raw planes into memory, integer DCT, a restart marker every MCU\n"
                " row; file: ours through PA_ConvertToJpegFile's path, into a file; ratio: that time over\n"
                " libjpeg-turbo's; plain: our reference code without vectors, into memory)\n\n");

    // The conversion of a 1920 x 1080 picture to 32-bit BGR.
    const Yuv420 picture = MakePicture(1920, 1080);
    const int width = picture.width;
    const int height = picture.height;
    const size_t luma = static_cast<size_t>(width) * height;
    const uint8_t* y = picture.bytes.data();
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 4;
    std::vector<uint8_t> bgr32(4 * luma);
    const double ours = SecondsPerRun(
        seconds, [&] { ConvertYuv420ToBgr32(bgr32.data(), 4 * width, y, u, v, width, width / 2, width, height); });
    std::printf("YUV 4:2:0 to 32-bit BGR, 1920x1080\n");
    std::printf("ours        %8.3f ms  %8.1f MP/s\n", ours * 1e3, luma / ours / 1e6);
    const struct {
        YuvConvertCode code;
        const char* name;
    } forms[] = { { YuvConvertCode::kPlain, "plain" }, { YuvConvertCode::kSse2, "SSE2" },
        { YuvConvertCode::kAvx2, "AVX2" } };
    for (const auto& form : forms) {
        if (!YuvUseConvertCode(form.code)) {
            continue;
        }
        const double time = SecondsPerRun(
            seconds, [&] { ConvertYuv420ToBgr32(bgr32.data(), 4 * width, y, u, v, width, width / 2, width, height); });
        std::printf("  %-9s %8.3f ms  %8.1f MP/s\n", form.name, time * 1e3, luma / time / 1e6);
    }
    YuvUseConvertCode(YuvConvertCode::kFastest);
#if defined(BENCH_HAVE_SWSCALE)
    SwsContext* context = sws_getContext(
        width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
    if (context != nullptr) {
        const uint8_t* const source[3] = { y, u, v };
        const int sourceStrides[3] = { width, width / 2, width / 2 };
        uint8_t* const destination[1] = { bgr32.data() };
        const int destinationStrides[1] = { 4 * width };
        const double swscale = SecondsPerRun(
            seconds, [&] { sws_scale(context, source, sourceStrides, 0, height, destination, destinationStrides); });
        std::printf("libswscale  %8.3f ms  %8.1f MP/s\nratio       %8.2fx (our time over libswscale's)\n",
            swscale * 1e3, luma / swscale / 1e6, ours / swscale);
        sws_freeContext(context);
    }
#else
    std::printf("libswscale  (not built with it)\n");
#endif
    return 0;
}

// jpeg_encode: how fast the snapshot encoder and the YUV conversion run.
//
//   jpeg_encode [--seconds S] [--no-external]
//
// Encodes a synthetic 4:2:0 picture (type 3) of 352 x 288 and of 1920 x
// 1080 at quality 80, and the 1920 x 1080 one at 100 and 75, each repeated
// for at least S seconds (0.5 by default), and prints megapixels per second
// with the time per picture.  Beside each it prints libjpeg-turbo on the
// same picture when its tools are installed:
//   - tjbench: compression from the same planar YUV in memory, accurate
//     integer DCT, 4:2:0 (the fair comparison);
//   - cjpeg: the whole program on a PPM of the picture, per run (start-up,
//     reading and colour conversion included).
// Our time is also given for the plain code (the reference that the vector
// code must equal) in the column "plain ms".  It then times the conversion
// to 32-bit BGR against libswscale, when the benchmark was built with it,
// with a line for each form of our conversion that runs here.
#include "picture/JpegEncoder.h"
#include "picture/YuvConvert.h"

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
#include <fstream>
#include <random>
#include <sstream>
#include <string>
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

template <typename Work> double SecondsPerRun(double minimumSeconds, Work&& work)
{
    work(); // warm up
    int runs = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
        work();
        ++runs;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < minimumSeconds);
    return elapsed / runs;
}

bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string CommandOutput(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t length;
        while ((length = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            text.append(buffer, length);
        }
        pclose(pipe);
    }
    return text;
}

// The picture as an 8-bit RGB PPM (through our own conversion), the input
// both libjpeg-turbo tools read.
void WritePpm(const Yuv420& p, const std::filesystem::path& path)
{
    const size_t luma = static_cast<size_t>(p.width) * p.height;
    std::vector<uint8_t> bgr32(4 * luma);
    ConvertYuv420ToBgr32(bgr32.data(), 4 * p.width, p.bytes.data(), p.bytes.data() + luma,
        p.bytes.data() + luma + luma / 4, p.width, p.width / 2, p.width, p.height);
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << p.width << " " << p.height << "\n255\n";
    for (size_t i = 0; i < luma; ++i) {
        const char rgb[3] = { static_cast<char>(bgr32[4 * i + 2]), static_cast<char>(bgr32[4 * i + 1]),
            static_cast<char>(bgr32[4 * i]) };
        file.write(rgb, 3);
    }
}

// tjbench's compression rate from planar YUV (megapixels per second), or 0.
double TjbenchMegapixels(const std::filesystem::path& ppm, int quality)
{
    std::ostringstream command;
    command << "tjbench '" << ppm.string() << "' " << quality
            << " -yuv -subsamp 420 -accuratedct -componly -nowrite -quiet -benchtime 1 -warmup 0.2 2>/dev/null";
    std::istringstream lines(CommandOutput(command.str()));
    std::string line;
    while (std::getline(lines, line)) {
        // "BGR  (TD)  4:2:0    80    1920   1080    1838    679.7   ..."
        std::istringstream fields(line);
        std::string format, order, subsampling;
        int q = 0, width = 0, height = 0;
        double encodeYuv = 0, compress = 0;
        if ((fields >> format >> order >> subsampling >> q >> width >> height >> encodeYuv >> compress) &&
            order == "(TD)" && q == quality) {
            return compress;
        }
    }
    return 0;
}

// The time of one cjpeg run on the PPM, best of a few.
double CjpegSeconds(const std::filesystem::path& ppm, const std::filesystem::path& out, int quality)
{
    const std::string command = "cjpeg -quality " + std::to_string(quality) + " -sample 2x2 -dct int -outfile '" +
        out.string() + "' '" + ppm.string() + "'";
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const Clock::time_point start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            return 0;
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 0.5;
    bool external = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--no-external") == 0) {
            external = false;
        } else {
            std::fprintf(stderr, "usage: jpeg_encode [--seconds S] [--no-external]\n");
            return 2;
        }
    }
    const bool haveTjbench = external && HaveTool("tjbench");
    const bool haveCjpeg = external && HaveTool("cjpeg");
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("korzan-jpeg-bench-" + std::to_string(std::random_device {}()));
    std::filesystem::create_directories(folder);

    struct Run {
        int width, height, quality;
    };
    const Run runs[] = { { 352, 288, 80 }, { 1920, 1080, 80 }, { 1920, 1080, 100 }, { 1920, 1080, 75 } };
    std::printf("JPEG encoding, 4:2:0 input (type 3)\n");
    std::printf("%-10s %4s  %10s %9s %9s  %14s %9s  %12s  %9s\n", "size", "q", "ours MP/s", "ms", "bytes",
        "tjbench MP/s", "ratio", "cjpeg ms/run", "plain ms");
    for (const Run& run : runs) {
        const Yuv420 picture = MakePicture(run.width, run.height);
        std::vector<uint8_t> out(JpegOutputBound(kYuvPlanar420, run.width, run.height));
        uint32_t length = 0;
        const double perPicture = SecondsPerRun(seconds, [&] {
            EncodeJpegImage(picture.bytes.data(), picture.bytes.size(), kYuvPlanar420, run.width, run.height,
                run.quality, out.data(), out.size(), &length);
        });
        JpegUsePlainCode(true);
        const double plainPerPicture = SecondsPerRun(seconds, [&] {
            EncodeJpegImage(picture.bytes.data(), picture.bytes.size(), kYuvPlanar420, run.width, run.height,
                run.quality, out.data(), out.size(), &length);
        });
        JpegUsePlainCode(false);
        const double megapixels = run.width * static_cast<double>(run.height) / 1e6;
        const double ours = megapixels / perPicture;
        double tjbench = 0;
        double cjpeg = 0;
        if (haveTjbench || haveCjpeg) {
            const std::filesystem::path ppm = folder / "picture.ppm";
            WritePpm(picture, ppm);
            tjbench = haveTjbench ? TjbenchMegapixels(ppm, run.quality) : 0;
            cjpeg = haveCjpeg ? CjpegSeconds(ppm, folder / "cjpeg.jpg", run.quality) : 0;
        }
        char size[32];
        std::snprintf(size, sizeof(size), "%dx%d", run.width, run.height);
        std::printf("%-10s %4d  %10.1f %9.3f %9u  ", size, run.quality, ours, perPicture * 1e3, length);
        if (tjbench > 0) {
            std::printf("%14.1f %8.2fx  ", tjbench, tjbench / ours);
        } else {
            std::printf("%14s %9s  ", "-", "-");
        }
        if (cjpeg > 0) {
            std::printf("%12.3f  ", cjpeg * 1e3);
        } else {
            std::printf("%12s  ", "-");
        }
        std::printf("%9.3f\n", plainPerPicture * 1e3);
    }
    std::printf("(ratio: our time over libjpeg-turbo's)\n\n");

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
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

// Snapshots: the kept copy of the last picture, the images of PA_GetPic with
// their buffer rules, the BMP and JPEG files with their free-space check and
// directories, and pictures whose width is not a multiple of 4.
#include "picture/Snapshot.h"

#include "picture/BmpWriter.h"
#include "picture/JpegEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace Korzan::Picture;

namespace {

namespace fs = std::filesystem;

// A picture in the kept layout: Y (w x h), then U and V of (w / 2) x (h / 2)
// samples at offsets w x h and (w x h x 5) / 4, (w x h x 3) / 2 bytes in all.
struct Picture420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> block;

    size_t LumaBytes() const { return static_cast<size_t>(width) * height; }
    int ChromaWidth() const { return width / 2; }
    int ChromaHeight() const { return height / 2; }
    const uint8_t* Y() const { return block.data(); }
    const uint8_t* U() const { return block.data() + LumaBytes(); }
    const uint8_t* V() const { return block.data() + LumaBytes() * 5 / 4; }
    uint8_t LumaAt(int x, int y) const { return Y()[static_cast<size_t>(y) * width + x]; }
    uint8_t UAt(int x, int y) const { return U()[static_cast<size_t>(y) * ChromaWidth() + x]; }
    uint8_t VAt(int x, int y) const { return V()[static_cast<size_t>(y) * ChromaWidth() + x]; }
};

// Ramps in both directions with noise, so that rows or chroma samples read
// from the wrong place stand out.  noise: the amplitude added to every sample.
Picture420 MakePicture(int width, int height, uint32_t seed, int noise = 6)
{
    Picture420 p;
    p.width = width;
    p.height = height;
    p.block.assign(static_cast<size_t>(width) * height * 3 / 2, 128);
    std::minstd_rand random(seed);
    auto jitter = [&]() {
        return noise == 0 ? 0 : static_cast<int>(random() % static_cast<uint32_t>(2 * noise + 1)) - noise;
    };
    auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 16, 235)); };
    uint8_t* y = p.block.data();
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            y[static_cast<size_t>(row) * width + x] = clamp(30 + (x * 3 + row * 2) % 190 + jitter());
        }
    }
    uint8_t* u = p.block.data() + p.LumaBytes();
    uint8_t* v = p.block.data() + p.LumaBytes() * 5 / 4;
    for (int row = 0; row < p.ChromaHeight(); ++row) {
        for (int x = 0; x < p.ChromaWidth(); ++x) {
            const size_t i = static_cast<size_t>(row) * p.ChromaWidth() + x;
            u[i] = clamp(60 + (x * 5) % 140 + jitter());
            v[i] = clamp(60 + (row * 7 + x) % 140 + jitter());
        }
    }
    return p;
}

// Keeps a picture from one block of exactly its size, so that a capture
// reading past the copy's planes is seen by the sanitizer.
void KeepPicture(CSnapshot* snapshot, const Picture420& p)
{
    snapshot->Keep(p.Y(), p.U(), p.V(), p.width, p.height);
}

std::vector<uint8_t> BmpOf(const Picture420& p)
{
    std::vector<uint8_t> image(BmpImageSize(p.width, p.height));
    uint32_t length = 0;
    EXPECT_TRUE(BuildBmpImage(image.data(), image.size(), &length, p.block.data(), p.width, p.height));
    return image;
}

std::vector<uint8_t> GetPic(CSnapshot* snapshot, int32_t type, uint32_t bufferSize, int32_t* result)
{
    std::vector<uint8_t> buffer(bufferSize, 0xAA);
    uint32_t length = 0xDEADBEEF;
    *result = snapshot->GetPic(buffer.data(), bufferSize, &length, type);
    if (*result != 1) {
        EXPECT_EQ(length, 0xDEADBEEFu) << "a failed GetPic reports no length";
        return {};
    }
    EXPECT_LE(length, bufferSize);
    // Everything after the image is zero: the whole buffer was cleared.
    EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](uint8_t b) { return b == 0; }));
    buffer.resize(length);
    return buffer;
}

bool IsCompleteJpeg(const std::vector<uint8_t>& s)
{
    return s.size() >= kJpegHeaderSize + 2 && s[0] == 0xFF && s[1] == 0xD8 && s[s.size() - 2] == 0xFF &&
        s.back() == 0xD9;
}

std::vector<uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A scripted free-space query: how much is free (or that nothing is known),
// and the directories it was asked about.
struct FreeSpaceScript {
    bool known = true;
    uint64_t bytes = 0;
    std::vector<std::string> asked;
};
FreeSpaceScript g_freeSpace;

bool ScriptedFreeSpace(const char* directory, uint64_t* bytes) noexcept
{
    g_freeSpace.asked.emplace_back(directory);
    if (!g_freeSpace.known) {
        return false;
    }
    *bytes = g_freeSpace.bytes;
    return true;
}

class SnapshotFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("korzan-snapshot-" + std::to_string(std::random_device {}()));
        fs::create_directories(m_folder);
        g_freeSpace = FreeSpaceScript {};
    }

    void TearDown() override
    {
        SetFreeSpaceQuery(nullptr);
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Plenty of room, and the query records where it was asked.
    void ScriptFreeSpace(bool known, uint64_t bytes)
    {
        g_freeSpace = FreeSpaceScript {};
        g_freeSpace.known = known;
        g_freeSpace.bytes = bytes;
        SetFreeSpaceQuery(&ScriptedFreeSpace);
    }

    // What the check must ask about for a file in a directory that does not
    // exist yet below the folder: the drive on Windows, the folder itself
    // (the nearest existing parent) elsewhere.
    std::string ExpectedQueryFor() const
    {
#if defined(_WIN32)
        const std::string folder = m_folder.string();
        return folder.substr(0, folder.find(':') + 1);
#else
        return m_folder.string();
#endif
    }

    fs::path m_folder;
};

// ---------------------------------------------------------------------------
// The kept copy and the memory images

TEST(Snapshot, BeforeAnyPictureThereIsNothingToSnapButEmptyImages)
{
    CSnapshot snapshot;
    int32_t width = -7;
    int32_t height = -9;
    EXPECT_EQ(snapshot.GetPictureSize(&width, &height), 0);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -9);
    EXPECT_EQ(snapshot.SnapPicture("never-written.bmp", kPictureTypeBmp), 0);
    EXPECT_EQ(snapshot.SnapPicture("never-written.jpg", kPictureTypeJpeg), 0);
    EXPECT_FALSE(fs::exists("never-written.bmp"));
    EXPECT_FALSE(fs::exists("never-written.jpg"));

    int32_t result = 0;
    const std::vector<uint8_t> bmp = GetPic(&snapshot, kPictureTypeBmp, 100, &result);
    ASSERT_EQ(result, 1);
    ASSERT_EQ(bmp.size(), kBmpHeaderSize);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    const std::vector<uint8_t> jpeg = GetPic(&snapshot, kPictureTypeJpeg, 4096, &result);
    ASSERT_EQ(result, 1);
    EXPECT_TRUE(IsCompleteJpeg(jpeg)) << "a header-only stream";
}

TEST(Snapshot, GetPicBufferRules)
{
    CSnapshot snapshot;
    const Picture420 picture = MakePicture(352, 288, 1);
    KeepPicture(&snapshot, picture);
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(snapshot.GetPictureSize(&width, &height), 1);
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 288);

    struct Case {
        int32_t type;
        uint32_t bufferSize;
        int32_t expected;
    };
    const Case cases[] = {
        { kPictureTypeBmp, 405557, 0 },
        { kPictureTypeBmp, 405558, 1 },
        { kPictureTypeBmp, 405600, 1 },
        { kPictureTypeJpeg, 352 * 288 * 3 / 2 - 1, 0 },
        { kPictureTypeJpeg, 352 * 288 * 3 / 2, 1 },
        { 2, 1000000, 0 },
        { -1, 1000000, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.bufferSize << " bytes");
        int32_t result = -1;
        const std::vector<uint8_t> image = GetPic(&snapshot, c.type, c.bufferSize, &result);
        EXPECT_EQ(result, c.expected);
        if (result == 1 && c.type == kPictureTypeBmp) {
            EXPECT_EQ(image.size(), 405558u);
            EXPECT_EQ(image, BmpOf(picture));
        }
        if (result == 1 && c.type == kPictureTypeJpeg) {
            EXPECT_TRUE(IsCompleteJpeg(image));
        }
    }

    std::vector<uint8_t> buffer(405558);
    uint32_t length = 0;
    EXPECT_EQ(snapshot.GetPic(nullptr, 405558, &length, kPictureTypeBmp), 0);
    EXPECT_EQ(snapshot.GetPic(buffer.data(), 0, &length, kPictureTypeBmp), 0);
    EXPECT_EQ(snapshot.GetPic(buffer.data(), 405558, nullptr, kPictureTypeBmp), 0);
}

// A JPEG that needs more than the host's buffer fails instead of running
// past it (the buffer is exactly its size, for the sanitizer to see).
TEST(Snapshot, JpegLargerThanTheBufferFails)
{
    CSnapshot snapshot;
    const Picture420 picture = MakePicture(64, 48, 2, 100);
    KeepPicture(&snapshot, picture);
    const uint32_t minimum = 64 * 48 * 3 / 2;

    // Noise at quality 100 takes more than 1.5 bytes a pixel.
    JpegPlanes420 planes;
    planes.y = picture.Y();
    planes.u = picture.U();
    planes.v = picture.V();
    planes.yStride = 64;
    planes.chromaStride = planes.chromaWidth = 32;
    planes.chromaHeight = 24;
    std::vector<uint8_t> whole(JpegOutputBound(kYuvPlanar420, 64, 48));
    uint32_t needed = 0;
    {
        std::lock_guard<std::mutex> lock(JpegEncoderMutex());
        ASSERT_EQ(JpegPreparePlanes(planes, 64, 48), 0);
        ASSERT_EQ(JpegEncode(whole.data(), whole.size(), &needed, 64, 48, 100), 1);
    }
    ASSERT_GT(needed, minimum);

    int32_t result = -1;
    GetPic(&snapshot, kPictureTypeJpeg, minimum, &result);
    EXPECT_EQ(result, 0);
    GetPic(&snapshot, kPictureTypeJpeg, needed - 1, &result);
    EXPECT_EQ(result, 0);
    const std::vector<uint8_t> image = GetPic(&snapshot, kPictureTypeJpeg, needed, &result);
    EXPECT_EQ(result, 1);
    whole.resize(needed);
    EXPECT_EQ(image, whole);
}

// Planes in one block and planes apart keep the same copy; a new size
// replaces it; unusable pictures are ignored.
TEST(Snapshot, KeepCopiesThePictureOfTheLatestSize)
{
    for (const int width : { 352, 353 }) {
        SCOPED_TRACE(::testing::Message() << "width " << width);
        const Picture420 picture = MakePicture(width, 287, 3);
        std::vector<uint8_t> y(picture.Y(), picture.Y() + picture.LumaBytes());
        const size_t chroma = static_cast<size_t>(picture.ChromaWidth()) * picture.ChromaHeight();
        std::vector<uint8_t> u(picture.U(), picture.U() + chroma);
        std::vector<uint8_t> v(picture.V(), picture.V() + chroma);

        CSnapshot apart;
        apart.Keep(y.data(), u.data(), v.data(), width, 287);
        CSnapshot together;
        KeepPicture(&together, picture);
        int32_t result = 0;
        const std::vector<uint8_t> fromApart = GetPic(&apart, kPictureTypeBmp, 500000, &result);
        ASSERT_EQ(result, 1);
        const std::vector<uint8_t> fromTogether = GetPic(&together, kPictureTypeBmp, 500000, &result);
        ASSERT_EQ(result, 1);
        EXPECT_EQ(fromApart, fromTogether);
        EXPECT_EQ(fromTogether, BmpOf(picture));
    }

    CSnapshot snapshot;
    KeepPicture(&snapshot, MakePicture(64, 48, 4));
    const Picture420 smaller = MakePicture(32, 16, 5);
    KeepPicture(&snapshot, smaller);
    const uint8_t dummy[8] = {};
    snapshot.Keep(nullptr, dummy, dummy, 2, 2);
    snapshot.Keep(dummy, dummy, dummy, 0, 2);
    snapshot.Keep(dummy, dummy, dummy, 2, -2);
    int32_t width = 0;
    int32_t height = 0;
    ASSERT_EQ(snapshot.GetPictureSize(&width, &height), 1);
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 16);
    int32_t result = 0;
    EXPECT_EQ(GetPic(&snapshot, kPictureTypeBmp, 100000, &result), BmpOf(smaller));
}

// ---------------------------------------------------------------------------
// Files

TEST_F(SnapshotFiles, SnapPictureWritesTheImagesAndCreatesTheDirectories)
{
    CSnapshot snapshot;
    KeepPicture(&snapshot, MakePicture(176, 144, 6));
    int32_t result = 0;
    const std::vector<uint8_t> bmp = GetPic(&snapshot, kPictureTypeBmp, 200000, &result);
    const std::vector<uint8_t> jpeg = GetPic(&snapshot, kPictureTypeJpeg, 200000, &result);

    const fs::path bmpPath = m_folder / "shots" / "day1" / "a.bmp";
    const fs::path jpegPath = m_folder / "shots" / "day2" / "deeper" / "b.jpg";
    ASSERT_EQ(snapshot.SnapPicture(bmpPath.string().c_str(), kPictureTypeBmp), 1);
    ASSERT_EQ(snapshot.SnapPicture(jpegPath.string().c_str(), kPictureTypeJpeg), 1);
    EXPECT_EQ(ReadFile(bmpPath), bmp);
    EXPECT_EQ(ReadFile(jpegPath), jpeg);

    // The name is used as given, without an extension of its own; an
    // existing file is replaced.
    const fs::path plain = m_folder / "shots" / "no-extension";
    WriteFile(plain, std::vector<uint8_t>(1000000, 1));
    ASSERT_EQ(snapshot.SnapPicture(plain.string().c_str(), kPictureTypeJpeg), 1);
    EXPECT_EQ(ReadFile(plain), jpeg);

    EXPECT_EQ(snapshot.SnapPicture((m_folder / "c.png").string().c_str(), 2), 0);
    EXPECT_FALSE(fs::exists(m_folder / "c.png"));
    // A path that names a directory cannot be created as a file.
    EXPECT_EQ(snapshot.SnapPicture((m_folder / "shots").string().c_str(), kPictureTypeBmp), 0);
    EXPECT_EQ(snapshot.SnapPicture(nullptr, kPictureTypeJpeg), 0);
}

// The free-space check: more than 5 bytes per sample must be free; with
// less nothing is written and no directory is made.  Every writer does it.
TEST_F(SnapshotFiles, FreeSpaceCheckRefusesAFullFileSystem)
{
    CSnapshot snapshot;
    const Picture420 picture = MakePicture(40, 30, 7);
    KeepPicture(&snapshot, picture);
    const uint64_t limit = 5 * 40 * 30;

    using Writer = int32_t (*)(CSnapshot*, const Picture420&, const char*);
    struct WriterCase {
        const char* name;
        Writer write;
    };
    const WriterCase writers[] = {
        { "snap BMP",
            [](CSnapshot* s, const Picture420&, const char* path) { return s->SnapPicture(path, kPictureTypeBmp); } },
        { "snap JPEG",
            [](CSnapshot* s, const Picture420&, const char* path) { return s->SnapPicture(path, kPictureTypeJpeg); } },
        { "convert BMP",
            [](CSnapshot*, const Picture420& p, const char* path) {
                return ConvertToBmpFile(
                    p.block.data(), static_cast<uint32_t>(p.block.size()), p.width, p.height, 0, path);
            } },
        { "convert JPEG",
            [](CSnapshot*, const Picture420& p, const char* path) {
                // 40 is a multiple of 4, so the kept layout is type 3's.
                return ConvertToJpegFile(p.block.data(), 0, p.width, p.height, kYuvPlanar420, 90, path);
            } },
    };
    struct SpaceCase {
        bool known;
        uint64_t bytes;
        int32_t expected;
    };
    const SpaceCase spaces[] = {
        { true, 0, 0 }, { true, limit, 0 }, { true, limit + 1, 1 },
        { false, 0, 1 }, // the system cannot tell: the write goes ahead
    };
    int index = 0;
    for (const WriterCase& writer : writers) {
        for (const SpaceCase& space : spaces) {
            SCOPED_TRACE(::testing::Message()
                << writer.name << ", " << space.bytes << " bytes free" << (space.known ? "" : " (unknown)"));
            const fs::path directory = m_folder / ("case" + std::to_string(index++));
            const fs::path path = directory / "sub" / "picture";
            ScriptFreeSpace(space.known, space.bytes);
            EXPECT_EQ(writer.write(&snapshot, picture, path.string().c_str()), space.expected);
            ASSERT_EQ(g_freeSpace.asked.size(), 1u);
            EXPECT_EQ(g_freeSpace.asked[0], ExpectedQueryFor());
            EXPECT_EQ(fs::exists(path), space.expected == 1);
            EXPECT_EQ(fs::exists(directory), space.expected == 1) << "no directory before the check passed";
            if (space.expected == 1) {
                EXPECT_GT(fs::file_size(path), 0u);
            }
        }
    }
}

// A bare file name creates nothing; on POSIX its free space is that of the
// current directory, on Windows (no drive) it is not checked.
TEST_F(SnapshotFiles, BareFileNameIsWrittenWhereTheProcessStands)
{
    CSnapshot snapshot;
    KeepPicture(&snapshot, MakePicture(16, 16, 8));
    const fs::path before = fs::current_path();
    fs::current_path(m_folder);
    ScriptFreeSpace(true, 1u << 30);
    const int32_t result = snapshot.SnapPicture("pic.bmp", kPictureTypeBmp);
    fs::current_path(before);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(fs::file_size(m_folder / "pic.bmp"), BmpImageSize(16, 16));
#if defined(_WIN32)
    EXPECT_TRUE(g_freeSpace.asked.empty());
#else
    EXPECT_EQ(g_freeSpace.asked, std::vector<std::string> { "." });
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator {}), 1);
}

TEST_F(SnapshotFiles, TheSystemTellsTheFreeSpace)
{
    CSnapshot snapshot;
    KeepPicture(&snapshot, MakePicture(8, 8, 9));
    const fs::path path = m_folder / "new" / "real.jpg";
    EXPECT_EQ(snapshot.SnapPicture(path.string().c_str(), kPictureTypeJpeg), 1);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(SnapshotFiles, ConvertToBmpFile)
{
    const Picture420 picture = MakePicture(38, 22, 10);
    const uint8_t* yuv = picture.block.data();
    const uint32_t size = static_cast<uint32_t>(picture.block.size());
    const std::string path = (m_folder / "out" / "convert.bmp").string();
    struct Case {
        const char* name;
        const uint8_t* yuv;
        uint32_t size;
        int32_t width;
        int32_t height;
        const char* path;
    };
    const Case refused[] = {
        { "null picture", nullptr, size, 38, 22, path.c_str() },
        { "null path", yuv, size, 38, 22, nullptr },
        { "size 0", yuv, 0, 38, 22, path.c_str() },
        { "width 0", yuv, size, 0, 22, path.c_str() },
        { "height 0", yuv, size, 38, 0, path.c_str() },
        { "negative width", yuv, size, -38, 22, path.c_str() },
        { "size short of the picture", yuv, size - 1, 38, 22, path.c_str() },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConvertToBmpFile(c.yuv, c.size, c.width, c.height, 0, c.path), 0);
        EXPECT_FALSE(fs::exists(path));
    }
    ASSERT_EQ(ConvertToBmpFile(yuv, size, 38, 22, 12345, path.c_str()), 1);
    EXPECT_EQ(ReadFile(path), BmpOf(picture));
}

TEST_F(SnapshotFiles, ConvertToJpegFile)
{
    // Type 3 rows are 4-aligned: a 38-pixel picture has rows of 40 and 20.
    const int width = 38;
    const int height = 22;
    const size_t inputSize = JpegInputSize(kYuvPlanar420, width, height);
    std::vector<uint8_t> input(inputSize);
    std::minstd_rand random(11);
    for (uint8_t& b : input) {
        b = static_cast<uint8_t>(16 + random() % 220);
    }
    for (const int quality : { 100, 50 }) {
        SCOPED_TRACE(::testing::Message() << "quality " << quality);
        std::vector<uint8_t> expected(JpegOutputBound(kYuvPlanar420, width, height));
        uint32_t length = 0;
        ASSERT_EQ(EncodeJpegImage(input.data(), input.size(), kYuvPlanar420, width, height, quality, expected.data(),
                      expected.size(), &length),
            kJpegImageOk);
        expected.resize(length);
        const fs::path path = m_folder / "q" / (std::to_string(quality) + ".jpg");
        // size is not used: 0 is as good as any.
        ASSERT_EQ(ConvertToJpegFile(input.data(), 0, width, height, kYuvPlanar420, quality, path.string().c_str()), 1);
        EXPECT_EQ(ReadFile(path), expected);
    }

    // An illegal type fails, leaving the empty file it created behind.
    const fs::path illegal = m_folder / "illegal.jpg";
    ::testing::internal::CaptureStdout();
    const int32_t result = ConvertToJpegFile(input.data(), 0, width, height, 0, 100, illegal.string().c_str());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, std::string(kJpegIllegalTypeText) + "\n");
    ASSERT_TRUE(fs::exists(illegal));
    EXPECT_EQ(fs::file_size(illegal), 0u);

    const std::string path = (m_folder / "refused.jpg").string();
    EXPECT_EQ(ConvertToJpegFile(nullptr, 0, width, height, 3, 100, path.c_str()), 0);
    EXPECT_EQ(ConvertToJpegFile(input.data(), 0, width, height, 3, 100, nullptr), 0);
    EXPECT_EQ(ConvertToJpegFile(input.data(), 0, 0, height, 3, 100, path.c_str()), 0);
    EXPECT_EQ(ConvertToJpegFile(input.data(), 0, width, 0, 3, 100, path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
}

// ---------------------------------------------------------------------------
// Widths that are not a multiple of 4, decoded by djpeg

#if defined(__linux__)
int RunCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || (status & 0x7F) != 0) {
        return -1;
    }
    return (status >> 8) & 0xFF;
}

struct Pnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<uint8_t> samples;
};

// A binary PGM or PPM with a maximum of 255, as djpeg writes.
bool ReadPnm(const fs::path& path, Pnm* image)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    size_t at = 0;
    auto token = [&]() {
        std::string text;
        while (at < bytes.size() && std::isspace(bytes[at])) {
            ++at;
        }
        while (at < bytes.size() && !std::isspace(bytes[at])) {
            text.push_back(static_cast<char>(bytes[at++]));
        }
        return text;
    };
    const std::string magic = token();
    if (magic != "P5" && magic != "P6") {
        return false;
    }
    image->channels = magic == "P5" ? 1 : 3;
    image->width = std::atoi(token().c_str());
    image->height = std::atoi(token().c_str());
    if (token() != "255" || at >= bytes.size()) {
        return false;
    }
    ++at;
    const size_t count = static_cast<size_t>(image->width) * image->height * image->channels;
    if (bytes.size() - at != count) {
        return false;
    }
    image->samples.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return true;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

// Video-range luma as the encoder expands it.
uint8_t Expanded(uint8_t y)
{
    return static_cast<uint8_t>(std::clamp((static_cast<int>(y) - 16) * 255 / 219, 0, 255));
}

// The colours a JFIF decoder gives for the kept picture: expanded luma, the
// chroma as it is, each chroma sample covering its 2 x 2 block (the last odd
// column and row repeat the block beside them).
std::vector<uint8_t> ExpectedRgb(const Picture420& p)
{
    std::vector<uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(p.width) * p.height * 3);
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int row = 0; row < p.height; ++row) {
        for (int x = 0; x < p.width; ++x) {
            const int cx = std::min(x / 2, p.ChromaWidth() - 1);
            const int cy = std::min(row / 2, p.ChromaHeight() - 1);
            const double y = Expanded(p.LumaAt(x, row));
            const double cb = p.UAt(cx, cy) - 128.0;
            const double cr = p.VAt(cx, cy) - 128.0;
            rgb.push_back(clamp(y + 1.402 * cr));
            rgb.push_back(clamp(y - 0.344136 * cb - 0.714136 * cr));
            rgb.push_back(clamp(y + 1.772 * cb));
        }
    }
    return rgb;
}
#endif

// Rows of the copy are not padded: every width must come back as it was,
// through the memory image and the file alike.
TEST_F(SnapshotFiles, WidthsThatAreNotAMultipleOfFourEncodeCorrectly)
{
#if defined(__linux__)
    if (RunCommand("command -v djpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "djpeg is not installed";
    }
    struct Size {
        int width, height;
    };
    for (const Size size : { Size { 350, 288 }, Size { 353, 287 }, Size { 34, 18 }, Size { 352, 288 } }) {
        SCOPED_TRACE(::testing::Message() << size.width << " x " << size.height);
        CSnapshot snapshot;
        const Picture420 picture = MakePicture(size.width, size.height, 12);
        KeepPicture(&snapshot, picture);
        int32_t result = 0;
        const std::vector<uint8_t> image =
            GetPic(&snapshot, kPictureTypeJpeg, static_cast<uint32_t>(picture.block.size()) * 4, &result);
        ASSERT_EQ(result, 1);
        const fs::path file = m_folder / "odd.jpg";
        ASSERT_EQ(snapshot.SnapPicture(file.string().c_str(), kPictureTypeJpeg), 1);
        ASSERT_EQ(ReadFile(file), image);

        const fs::path pgm = m_folder / "luma.pgm";
        const fs::path ppm = m_folder / "colour.ppm";
        ASSERT_EQ(RunCommand("djpeg -grayscale -outfile '" + pgm.string() + "' '" + file.string() + "'"), 0);
        ASSERT_EQ(RunCommand("djpeg -nosmooth -outfile '" + ppm.string() + "' '" + file.string() + "'"), 0);
        Pnm luma;
        ASSERT_TRUE(ReadPnm(pgm, &luma));
        ASSERT_EQ(luma.width, size.width);
        ASSERT_EQ(luma.height, size.height);
        std::vector<uint8_t> expectedLuma(picture.Y(), picture.Y() + picture.LumaBytes());
        std::transform(expectedLuma.begin(), expectedLuma.end(), expectedLuma.begin(), Expanded);
        EXPECT_GE(Psnr(luma.samples, expectedLuma), 45.0) << "luma";
        Pnm colour;
        ASSERT_TRUE(ReadPnm(ppm, &colour));
        ASSERT_EQ(colour.channels, 3);
        EXPECT_GE(Psnr(colour.samples, ExpectedRgb(picture)), 45.0) << "colour";
    }
#else
    GTEST_SKIP() << "djpeg is run on Linux only";
#endif
}

} // namespace

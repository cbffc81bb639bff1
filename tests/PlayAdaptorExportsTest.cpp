// The built library's exports: on Windows the export table of
// PlayAdaptor.dll, read from the file, gives the 36 names at ordinals 1 to
// 36 and the one host extension at 37, and nothing else; on every system the
// loaded library finds each name (and, on Windows, each ordinal) and answers
// through it.
#include "platform/Platform.h"

#include <PlayAdaptor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// In the order of the export table: the name at ordinal i + 1; the 36
// exports, then the one host extension.
constexpr uint32_t kExportCount = 37;
// The position is the contract: entry i must have ordinal i + 1, and the tests below also pick
// functions by index, such as entries[21] for PA_GetFileHeadLength. Inserting or moving a name
// shifts all that follow.
const char* const kExportNames[kExportCount] = {
    "PA_OpenStream",
    "PA_Play",
    "PA_InputData",
    "PA_CloseStream",
    "PA_Stop",
    "PA_OpenSound",
    "PA_CloseSound",
    "PA_OpenSoundShare",
    "PA_CloseSoundShare",
    "PA_SetVolume",
    "PA_GetVolume",
    "PA_SetStreamOpenMode",
    "PA_OpenFile",
    "PA_CloseFile",
    "PA_Fast",
    "PA_Slow",
    "PA_Pause",
    "PA_SetFileEndCallBack",
    "PA_SetFileRefCallBack",
    "PA_SetDecCallBackEx",
    "PA_SetDemuxCallBack",
    "PA_GetFileHeadLength",
    "PA_RegisterDrawFun",
    "PA_GetRefValue",
    "PA_QueryPlayInfo",
    "PA_GetPlayPos",
    "PA_GetPlayedTime",
    "PA_SnapPicture",
    "PA_GetPic",
    "PA_GetPictureSize",
    "PA_ConvertToBmpFile",
    "PA_ConvertToJpegFile",
    "PA_GetPort",
    "PA_FreePort",
    "PA_GetPlayedTimeEx",
    "PA_SetDisplayBuf",
    "PA_GetPlayerLibraryPath",
};

// Returns the whole file. A file that cannot be opened gives an empty vector, the same as an empty
// file, and IsPe then answers false.
std::vector<uint8_t> ReadFile(const char* path)
{
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    uint8_t block[65536];
    size_t length;
    while ((length = std::fread(block, 1, sizeof(block), file)) > 0) {
        bytes.insert(bytes.end(), block, block + length);
    }
    std::fclose(file);
    return bytes;
}

// The export directory of a PE image, read with every offset checked.
class PeExportReader {
public:
    explicit PeExportReader(std::vector<uint8_t> image)
        : m_image(std::move(image))
    {
    }

    // 64 bytes is the size of the DOS header, which holds the offset of the PE header at 0x3C.
    bool IsPe() const { return m_image.size() >= 64 && m_image[0] == 'M' && m_image[1] == 'Z'; }

    // False (with a reason) when the image has no readable export table.
    bool Read(std::string* error)
    {
        uint32_t peOffset = 0;
        // The order matters: the offset is read first, then 24 bytes are checked, 4 of signature
        // and 20 of file header, and only then is the signature indexed.
        if (!U32(0x3C, &peOffset) || !Has(peOffset, 24) || m_image[peOffset] != 'P' || m_image[peOffset + 1] != 'E' ||
            m_image[peOffset + 2] != 0 || m_image[peOffset + 3] != 0) {
            return Fail(error, "no PE signature");
        }
        uint16_t sectionCount = 0;
        uint16_t optionalSize = 0;
        // These results need no check, since both fields lie inside the 24 bytes tested above.
        U16(peOffset + 6, &sectionCount);
        U16(peOffset + 20, &optionalSize);
        const uint32_t optional = peOffset + 24;
        uint16_t magic = 0;
        // 0x10B marks a 32-bit image. A 64-bit one has its data directories at another offset, so
        // the fixed 96 below would read the wrong field.
        if (!U16(optional, &magic) || magic != 0x10B) {
            return Fail(error, "not a 32-bit image");
        }
        uint32_t exportRva = 0;
        uint32_t exportSize = 0;
        // The export entry is the first data directory: 4 bytes of address at 96 and 4 of size at
        // 100, so the optional header must have at least 104.
        if (optionalSize < 104 || !U32(optional + 96, &exportRva) || !U32(optional + 100, &exportSize) ||
            exportRva == 0) {
            return Fail(error, "no export directory");
        }
        // The section table follows the optional header, whose length is taken from the file
        // header and not assumed.
        const uint32_t sections = optional + optionalSize;
        for (uint16_t index = 0; index < sectionCount; ++index) {
            const uint32_t header = sections + 40u * index;
            Section section {};
            if (!U32(header + 8, &section.virtualSize) || !U32(header + 12, &section.virtualAddress) ||
                !U32(header + 16, &section.rawSize) || !U32(header + 20, &section.rawOffset)) {
                return Fail(error, "section table cut short");
            }
            // ToOffset searches this list, so the sections must be collected before any address is
            // translated. Read appends here and to functionRvas, so it is meant to be called once
            // per reader.
            m_sections.push_back(section);
        }
        uint32_t directory = 0;
        // The export directory is 40 bytes long. Checking them together here is why the reads from
        // offset 12 to 36 below ignore their results.
        if (!ToOffset(exportRva, 40, &directory)) {
            return Fail(error, "export directory outside the file");
        }
        uint32_t nameRva = 0;
        uint32_t functionCount = 0;
        uint32_t nameCount = 0;
        uint32_t functionsRva = 0;
        uint32_t namesRva = 0;
        uint32_t ordinalsRva = 0;
        U32(directory + 12, &nameRva);
        U32(directory + 16, &base);
        U32(directory + 20, &functionCount);
        U32(directory + 24, &nameCount);
        U32(directory + 28, &functionsRva);
        U32(directory + 32, &namesRva);
        U32(directory + 36, &ordinalsRva);
        // The limit also keeps the table lengths below from wrapping: 4 * 65536 is far inside 32
        // bits.
        if (functionCount > 65536 || nameCount > 65536 || !String(nameRva, &dllName)) {
            return Fail(error, "bad export directory");
        }
        uint32_t functions = 0;
        uint32_t names = 0;
        uint32_t ordinals = 0;
        // Each table is checked as a whole, so the loops can read single entries without testing
        // every result.
        if (!ToOffset(functionsRva, 4 * functionCount, &functions) || !ToOffset(namesRva, 4 * nameCount, &names) ||
            !ToOffset(ordinalsRva, 2 * nameCount, &ordinals)) {
            return Fail(error, "export tables outside the file");
        }
        for (uint32_t index = 0; index < functionCount; ++index) {
            uint32_t rva = 0;
            U32(functions + 4 * index, &rva);
            // Zero entries are kept too, because the position in this list is what gives the
            // ordinal.
            functionRvas.push_back(rva);
        }
        for (uint32_t index = 0; index < nameCount; ++index) {
            uint32_t entryNameRva = 0;
            uint16_t ordinalIndex = 0;
            std::string name;
            U32(names + 4 * index, &entryNameRva);
            // This table holds 16-bit positions in the function table and not ordinals. Position 7
            // with base 1 is ordinal 8, PA_OpenSoundShare.
            U16(ordinals + 2 * index, &ordinalIndex);
            if (!String(entryNameRva, &name) || ordinalIndex >= functionCount) {
                return Fail(error, "bad name entry");
            }
            // A name listed twice would keep one entry only, and the size check in the test would
            // then come out short.
            ordinalOfName[name] = base + ordinalIndex;
        }
        return true;
    }

    std::string dllName;
    // The ordinal of the first function entry; it has meaning only after Read has returned true.
    uint32_t base = 0;
    std::vector<uint32_t> functionRvas; // index: ordinal - base
    std::map<std::string, uint32_t> ordinalOfName;

private:
    // Where a section lies in memory and where in the file; ToOffset translates from the first to
    // the second.
    struct Section {
        uint32_t virtualSize;
        uint32_t virtualAddress;
        uint32_t rawSize;
        uint32_t rawOffset;
    };

    // Always returns false, so that Read can store the reason and leave in one statement. The
    // error pointer must not be null.
    static bool Fail(std::string* error, const char* reason)
    {
        *error = reason;
        return false;
    }
    // Works in 64 bits so that the sum of two 32-bit values cannot wrap. In 32 bits 0xFFFFFFFF + 4
    // would be 3 and pass.
    bool Has(uint64_t offset, uint64_t length) const { return offset + length <= m_image.size(); }
    // Reads a little-endian value whatever the host's byte order. On failure the target keeps its
    // old value, which is why callers set theirs to 0 first.
    bool U16(uint64_t offset, uint16_t* value) const
    {
        if (!Has(offset, 2)) {
            return false;
        }
        *value = static_cast<uint16_t>(m_image[offset] | (m_image[offset + 1] << 8));
        return true;
    }
    // Every byte is widened before its shift; otherwise a byte of 0x80 or more would be shifted
    // into the sign bit of an int.
    bool U32(uint64_t offset, uint32_t* value) const
    {
        if (!Has(offset, 4)) {
            return false;
        }
        *value = static_cast<uint32_t>(m_image[offset]) | (static_cast<uint32_t>(m_image[offset + 1]) << 8) |
            (static_cast<uint32_t>(m_image[offset + 2]) << 16) | (static_cast<uint32_t>(m_image[offset + 3]) << 24);
        return true;
    }
    // Turns a memory address into a file offset, requiring the whole range to lie in one section
    // and in the file. With a section at 0x1000 stored at 0x400, address 0x1010 becomes 0x410.
    bool ToOffset(uint32_t rva, uint32_t length, uint32_t* offset) const
    {
        for (const Section& section : m_sections) {
            uint64_t start = section.virtualAddress;
            // Either size can be the larger one: the file pads sections, and memory may have a
            // zero-filled tail. An address in a tail that goes past the file's end is refused
            // below.
            uint64_t size = std::max(section.virtualSize, section.rawSize);
            if (rva >= start && uint64_t { rva } + length <= start + size) {
                uint64_t fileOffset = uint64_t { section.rawOffset } + (rva - start);
                if (!Has(fileOffset, length)) {
                    return false;
                }
                *offset = static_cast<uint32_t>(fileOffset);
                return true;
            }
        }
        return false;
    }
    // Reads a zero-terminated string of at most 256 characters. Without a terminator by then, or
    // before the end of the file, it returns false, though text already holds what was read.
    bool String(uint32_t rva, std::string* text) const
    {
        uint32_t offset = 0;
        if (!ToOffset(rva, 1, &offset)) {
            return false;
        }
        text->clear();
        while (Has(offset, 1) && m_image[offset] != 0 && text->size() < 256) {
            text->push_back(static_cast<char>(m_image[offset++]));
        }
        return Has(offset, 1) && m_image[offset] == 0;
    }

    std::vector<uint8_t> m_image;
    std::vector<Section> m_sections;
};

TEST(PlayAdaptorExportsTest, DllExportTableHasTheNamesAtTheirOrdinals)
{
    PeExportReader reader(ReadFile(PA_LIBRARY_PATH));
    if (!reader.IsPe()) {
        GTEST_SKIP() << PA_LIBRARY_PATH << " is not a Windows DLL (this build is not for Windows)";
    }
    std::string error;
    ASSERT_TRUE(reader.Read(&error)) << error;
    EXPECT_EQ(reader.dllName, "PlayAdaptor.dll");
    // With base 1, functionRvas[i] is the entry of ordinal i + 1, as the loops below assume.
    EXPECT_EQ(reader.base, 1u);
    ASSERT_EQ(reader.functionRvas.size(), kExportCount);
    // As many names as functions, so no function is exported by ordinal alone.
    EXPECT_EQ(reader.ordinalOfName.size(), kExportCount) << "no export but the 36 and the extension";
    for (uint32_t index = 0; index < kExportCount; ++index) {
        auto found = reader.ordinalOfName.find(kExportNames[index]);
        // Must stop the test on failure, because the next line reads through the iterator.
        ASSERT_NE(found, reader.ordinalOfName.end()) << kExportNames[index];
        EXPECT_EQ(found->second, index + 1) << kExportNames[index];
        EXPECT_NE(reader.functionRvas[index], 0u) << kExportNames[index];
    }
    // PA_OpenSoundShare (8) is PA_OpenSound's (6) entry under a second name.
    EXPECT_EQ(reader.functionRvas[7], reader.functionRvas[5]);
    for (uint32_t index = 0; index < kExportCount; ++index) {
        for (uint32_t other = index + 1; other < kExportCount; ++other) {
            // Compares every pair once and leaves out only 5 with 7, the two names checked above
            // to share an entry.
            if (index != 5 || other != 7) {
                EXPECT_NE(reader.functionRvas[index], reader.functionRvas[other])
                    << kExportNames[index] << " and " << kExportNames[other];
            }
        }
    }
}

// Uses the library as a host would, by looking the names up at run time, and so also runs where
// there is no DLL export table to read.
TEST(PlayAdaptorExportsTest, LoadedLibraryAnswersThroughEveryName)
{
    void* library = Korzan::Platform::LoadSharedLibrary(PA_LIBRARY_PATH);
    ASSERT_NE(library, nullptr) << PA_LIBRARY_PATH;
    std::vector<void*> entries;
    for (uint32_t index = 0; index < kExportCount; ++index) {
        void* entry = Korzan::Platform::FindLibrarySymbol(library, kExportNames[index]);
        ASSERT_NE(entry, nullptr) << kExportNames[index];
        entries.push_back(entry);
#if defined(_WIN32)
        EXPECT_EQ(Korzan::Platform::FindLibraryOrdinal(library, index + 1), entry) << kExportNames[index];
#endif
    }
    EXPECT_EQ(entries[7], entries[5]) << "PA_OpenSoundShare is PA_OpenSound";
    // The parser library inside is not exported.
    EXPECT_EQ(Korzan::Platform::FindLibrarySymbol(library, "StreamParser_Init"), nullptr);
    // The same check for a name with the byte-count suffix that 32-bit stdcall names can carry.
    EXPECT_EQ(Korzan::Platform::FindLibrarySymbol(library, "StreamParser_Create@4"), nullptr);

    // A few calls through the loaded entries, results of each kind.
    auto headLength = reinterpret_cast<decltype(&PA_GetFileHeadLength)>(entries[21]);
    // decltype takes the signature and the calling convention from the header without calling the
    // function. The index is one less than the ordinal: 25 for ordinal 26.
    auto playPos = reinterpret_cast<decltype(&PA_GetPlayPos)>(entries[25]);
    auto getPort = reinterpret_cast<decltype(&PA_GetPort)>(entries[32]);
    auto freePort = reinterpret_cast<decltype(&PA_FreePort)>(entries[33]);
    auto getVolume = reinterpret_cast<decltype(&PA_GetVolume)>(entries[10]);
    EXPECT_EQ(headLength(), 0);
    EXPECT_EQ(playPos(160), 0.0f);
    EXPECT_EQ(getVolume(3), 0);
    int32_t port = -1;
    EXPECT_EQ(getPort(&port), 1);
    // The library has just been loaded and no number was taken, so the first one given out is 0.
    EXPECT_EQ(port, 0);
    EXPECT_EQ(freePort(port), 1);
    EXPECT_EQ(freePort(160), 0);
    // No port was created, so no player library file has been loaded.
    auto libraryPath = reinterpret_cast<decltype(&PA_GetPlayerLibraryPath)>(entries[36]);
    // Starts as a non-empty string, so the check for an empty one proves that the call wrote the
    // terminator.
    char path[8] = "x";
    EXPECT_EQ(libraryPath(path, sizeof(path)), 0u);
    EXPECT_STREQ(path, "");
    // From here on the pointers in entries and the function variables must not be used.
    Korzan::Platform::FreeSharedLibrary(library);
}

} // namespace

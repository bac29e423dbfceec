/*
 * Tests RenderedImage: reading pixels from premultiplied packed input, PNG encoding with an
 * optional text chunk carrying widgetURL, how pngTextChunks handles damaged data, and how writePNG
 * replaces files. The disk tests run inside a TempFolder. mkdtemp gives it a unique name, and the
 * destructor removes it together with everything inside.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Widgets/RenderedImage.hpp"

using namespace platform::widgets;
namespace fs = std::filesystem;

namespace {

RenderedImage tiny() {
    // 2x1: opaque red, then half-transparent premultiplied green.
    return RenderedImage(2, 1, 1, {0xFFFF0000u, 0x80008000u});
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "widgets-png-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is handed over as a
        // writable buffer.
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    fs::path path;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// pixel() returns straight alpha, dividing the colour back out of the premultiplied input, so
// half-strength green at alpha 128 reads as 255. Coordinates outside the 2x1 image throw. So does
// a pixel list shorter than width times height, here one value for a 2x2 image.
TEST(RenderedImage, PixelsAreStraightAlpha) {
    const RenderedImage image = tiny();
    EXPECT_EQ(image.pixel(0, 0), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(image.pixel(1, 0), (Pixel{0, 255, 0, 128}));
    EXPECT_THROW(image.pixel(2, 0), platform::Error);
    EXPECT_THROW(image.pixel(0, -1), platform::Error);
    EXPECT_THROW(RenderedImage(2, 2, 1, {0u}), platform::Error);
}

// Without widgetURL, the PNG starts with the standard eight-byte signature and has no text chunks;
// setting widgetURL adds exactly one chunk, keyed "Widget URL".
TEST(RenderedImage, PNGCarriesTheWidgetURL) {
    RenderedImage image = tiny();
    const std::string bare = image.encodePNG();
    EXPECT_EQ(bare.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    EXPECT_TRUE(pngTextChunks(bare).empty());

    image.widgetURL = "halvane://timers";
    const auto chunks = pngTextChunks(image.encodePNG());
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].first, "Widget URL");
    EXPECT_EQ(chunks[0].second, "halvane://timers");
}

// Input without the signature, a copy cut to 40 bytes and a copy with one flipped bit must all
// throw instead of yielding chunk text.
TEST(RenderedImage, ChunkReaderRejectsDamage) {
    RenderedImage image = tiny();
    image.widgetURL = "halvane://timers";
    std::string png = image.encodePNG();
    EXPECT_THROW(pngTextChunks("not a png"), platform::Error);
    EXPECT_THROW(pngTextChunks(png.substr(0, 40)), platform::Error);
    png[45] = static_cast<char>(png[45] ^ 0x01);  // inside the text chunk
    EXPECT_THROW(pngTextChunks(png), platform::Error);
}

// writePNG replaces the old file's contents and leaves no helper file behind. When the parent
// folder is missing, or a folder already has the target's name, it throws PlatformError and
// changes nothing on disk, so the folder ends up holding just out.png and taken.png.
TEST(RenderedImage, WritesWholeFilesOnly) {
    TempFolder folder;
    const fs::path target = folder.path / "out.png";
    {
        std::ofstream old(target);
        old << "old contents";
    }
    const RenderedImage image = tiny();
    image.writePNG(target);
    EXPECT_EQ(slurp(target), image.encodePNG());
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);

    const fs::path missing = folder.path / "no-such-folder" / "out.png";
    EXPECT_THROW(image.writePNG(missing), platform::PlatformError);
    EXPECT_FALSE(fs::exists(missing));

    // A folder in the way: the write fails and leaves the folder as it was.
    fs::create_directory(folder.path / "taken.png");
    EXPECT_THROW(image.writePNG(folder.path / "taken.png"), platform::PlatformError);
    EXPECT_TRUE(fs::is_directory(folder.path / "taken.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 2);
}

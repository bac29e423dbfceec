#pragma once
// A rendered widget presentation: its pixels, what was drawn where, and the URL a tap opens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Widgets/Color.hpp"

namespace platform::widgets {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// 8-bit sRGB with straight alpha.
struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

// One drawn element, in pixels of the image.
struct RenderedElement {
    enum class Kind { text, image, progress };
    Kind kind = Kind::text;
    std::string text;        // text: the string drawn
    std::string systemName;  // image: the symbol
    double fraction = 0;     // progress: the filled share
    Color color;             // text and image: the foreground; progress: the tint
    PixelRect frame;
};

class RenderedImage {
public:
    RenderedImage(int width, int height, double scale, std::vector<std::uint32_t> premultipliedARGB);

    int width() const { return width_; }
    int height() const { return height_; }
    // Pixels per point.
    double scale() const { return scale_; }
    // Throws platform::Error for a position outside the image.
    Pixel pixel(int x, int y) const;

    std::optional<std::string> widgetURL;
    std::vector<RenderedElement> elements;

    // The image as PNG. The widget URL, when there is one, travels in a "Widget URL" text chunk.
    std::string encodePNG() const;
    // Writes the PNG through a temporary file in the same folder, then renames it into place, so
    // that `path` never holds a partial image. Throws platform::PlatformError on failure.
    void writePNG(const std::filesystem::path& path) const;

private:
    int width_;
    int height_;
    double scale_;
    std::vector<std::uint32_t> pixels_;  // cairo's native-endian ARGB32, premultiplied
};

// The text chunks ("keyword" -> text) of a PNG, for reading back what encodePNG wrote.
// Throws platform::Error when `png` is not a well-formed PNG stream.
std::vector<std::pair<std::string, std::string>> pngTextChunks(const std::string& png);

}  // namespace platform::widgets

/*
 * Keeps a rendered widget's pixels in premultiplied ARGB, checks their count on construction and
 * reads single pixels back with straight alpha. encodePNG copies the pixels into a Cairo image
 * surface and has Cairo write the PNG. When a widget URL is set, it then splices a tEXt chunk in
 * right after the header chunk, built with the local CRC-32 and big-endian helpers. pngTextChunks
 * walks a PNG stream with the same helpers, checks each chunk's CRC and returns the text chunks,
 * so a URL that encodePNG wrote can be read back.
 */
#include "Platform/Widgets/RenderedImage.hpp"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"

namespace platform::widgets {

namespace {

constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view urlKeyword = "Widget URL";

// Table-driven CRC-32 of the kind PNG chunks carry; the 256-entry table is built once, on the
// first call, and reused by every later call.
std::uint32_t crc32(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void appendBigEndian(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Reads four bytes from `at` as a big-endian value; the caller must already have checked that at +
// 4 does not pass the end.
std::uint32_t readBigEndian(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Builds a whole chunk: length, type, data, CRC. The length field counts only the data, so the 4
// type bytes are subtracted, while the CRC covers type and data. Example: keyword "Widget URL" (10
// bytes), the NUL and a 1-byte text give 12 data bytes and a 24-byte chunk.
std::string textChunk(std::string_view keyword, std::string_view text) {
    std::string body = "tEXt";
    body.append(keyword);
    body.push_back('\0');
    body.append(text);
    std::string chunk;
    appendBigEndian(chunk, static_cast<std::uint32_t>(body.size() - 4));
    chunk += body;
    appendBigEndian(chunk, crc32(body));
    return chunk;
}

// tEXt holds Latin-1 without NUL; a URL that is not plain printable ASCII is percent-encoded.
std::string pngSafe(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Bytes 0x20 to 0x7E pass unchanged. Any other byte, NUL and bytes above 0x7F included,
        // becomes % and two upper-case hex digits, so 0xC3 reads "%C3".
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// Cairo's write callback. `closure` is the std::string that collects the stream, and the callback
// never reports an error.
cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Rejects a zero or negative side and any pixel count other than width × height. The product is
// taken in size_t so it cannot overflow int; a 3x2 image needs exactly 6 entries.
RenderedImage::RenderedImage(int width, int height, double scale, std::vector<std::uint32_t> premultipliedARGB)
    : width_(width), height_(height), scale_(scale), pixels_(std::move(premultipliedARGB)) {
    if (width <= 0 || height <= 0 ||
        pixels_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        throw Error("A rendered image needs a positive size and one pixel for each position.");
    }
}

Pixel RenderedImage::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        throw Error("Pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") lies outside the " +
                    std::to_string(width_) + "x" + std::to_string(height_) + " image.");
    }
    const std::uint32_t argb =
        pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
    const unsigned a = argb >> 24;
    // Straight alpha is v × 255 / a, rounded to nearest and capped at 255, and a fully transparent
    // pixel reads as all zeros. Example: a = 128, v = 64 gives (16320 + 64) / 128 = 128.
    const auto unpremultiply = [a](unsigned v) {
        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (v * 255 + a / 2) / a));
    };
    return Pixel{unpremultiply((argb >> 16) & 0xFF), unpremultiply((argb >> 8) & 0xFF), unpremultiply(argb & 0xFF),
                 static_cast<std::uint8_t>(a)};
}

std::string RenderedImage::encodePNG() const {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw Error("Could not allocate an image of " + std::to_string(width_) + "x" + std::to_string(height_) +
                    " pixels.");
    }
    // The surface is flushed before its memory is written directly and marked dirty afterwards, so
    // that Cairo sees the copied pixels when it writes the PNG.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Rows are copied one at a time because Cairo's stride may be wider than width × 4 bytes.
    for (int y = 0; y < height_; ++y) {
        std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride,
                    &pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_)],
                    static_cast<std::size_t>(width_) * 4);
    }
    cairo_surface_mark_dirty(surface);
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, appendToString, &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS || png.size() < 33 || png.compare(0, 8, pngSignature) != 0) {
        throw Error(std::string("Could not encode the image as PNG: ") + cairo_status_to_string(status));
    }
    if (widgetURL) {
        // After the signature and the IHDR chunk (8 + 4 + 4 + 13 + 4 bytes).
        png.insert(33, textChunk(urlKeyword, pngSafe(*widgetURL)));
    }
    return png;
}

// encodePNG is evaluated before writeFile is called, so an encoding error throws without touching
// the file system.
void RenderedImage::writePNG(const std::filesystem::path& path) const {
    // Atomic, and readable by anyone the umask allows, like any picture the program writes.
    FileIO::writeFile(path, encodePNG(), {.atomic = true, .ownerOnly = false});
}

std::vector<std::pair<std::string, std::string>> pngTextChunks(const std::string& png) {
    if (png.size() < 8 || png.compare(0, 8, pngSignature) != 0)
        throw Error("Not a PNG stream: the signature is missing.");
    std::vector<std::pair<std::string, std::string>> chunks;
    std::size_t at = 8;
    // Each chunk needs 12 bytes of length, type and CRC around its data. Bytes after IEND are not
    // read, and a stream whose chunks are whole but which lacks IEND is accepted.
    while (at < png.size()) {
        if (png.size() - at < 12) throw Error("Truncated PNG chunk.");
        const std::uint32_t length = readBigEndian(png, at);
        if (length > png.size() - at - 12) throw Error("Truncated PNG chunk.");
        const std::string type = png.substr(at + 4, 4);
        if (crc32(std::string_view(png).substr(at + 4, 4 + length)) != readBigEndian(png, at + 8 + length)) {
            throw Error("PNG chunk " + type + " fails its checksum.");
        }
        if (type == "tEXt") {
            const std::string body = png.substr(at + 8, length);
            // The keyword runs up to the first NUL; everything after it is the text.
            const std::size_t nul = body.find('\0');
            if (nul == std::string::npos) throw Error("PNG text chunk without a keyword separator.");
            chunks.emplace_back(body.substr(0, nul), body.substr(nul + 1));
        }
        at += 12 + length;
        if (type == "IEND") break;
    }
    return chunks;
}

}  // namespace platform::widgets

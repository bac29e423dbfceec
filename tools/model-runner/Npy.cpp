/*
 * Reads and writes NumPy .npy arrays. readNpy loads the whole file under a 4 GiB bound, checks the
 * magic and the version, and reads the header length (two bytes for version 1, four for versions 2
 * and 3). It pulls 'descr', 'fortran_order' and 'shape' out of the header text and checks that the
 * file holds every announced element before allocating. It then copies the elements in C order:
 * floats keep their width, and integers and bools are widened or narrowed to Int32 with a range
 * check. writeNpy writes a version 1 header padded to a multiple of 64 bytes, then the elements of
 * a converted copy of the array, in one write.
 */
#include "tools/model-runner/Npy.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "tools/PathProblem.hpp"

namespace modelrunner {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Every parse error goes through here, so each message names the file; [[noreturn]] lets callers
// fall through after it without returning a value.
[[noreturn]] void fail(const std::filesystem::path& path, const std::string& message) {
    throw std::runtime_error(path.string() + ": " + message);
}

// The value of `key` in the header dictionary, e.g. "'<f4'" or "(1, 80, 3000)".
std::string field(const std::string& header, const std::string& key, const std::filesystem::path& path) {
    // The search includes the quotes, so "'shape'" matches the key and not a bare word. For
    // "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 80, 3000), }", asking for "descr"
    // yields "'<f4'" (quotes kept) and "shape" yields "(1, 80, 3000)".
    const auto at = header.find("'" + key + "'");
    if (at == std::string::npos) fail(path, "the header has no '" + key + "'");
    auto colon = header.find(':', at);
    if (colon == std::string::npos) fail(path, "malformed header");
    std::size_t start = colon + 1;
    while (start < header.size() && header[start] == ' ') ++start;
    std::size_t end = start;
    // A tuple holds commas of its own, so it runs to the closing parenthesis rather than to the
    // next comma.
    if (start < header.size() && header[start] == '(') {
        end = header.find(')', start);
        if (end == std::string::npos) fail(path, "malformed shape");
        // Both parentheses are kept; the shape loop in readNpy starts at index 1 and stops before
        // the last character because of this.
        return header.substr(start, end - start + 1);
    }
    while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
    std::string value = header.substr(start, end - start);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

}  // namespace

namespace {

// Larger than any input a model takes: a sparse file claiming more is refused before it is read.
constexpr std::size_t maximumNpyBytes = std::size_t{4} << 30;

// Reads the file whole: it must be a regular file (a FIFO or device would block or never end), and
// its own size bounds what is read.
std::string readContents(const std::filesystem::path& path) {
    try {
        // The bound is passed to the read itself, so an oversized or non-regular file is refused
        // by FileIO rather than read into memory.
        return platform::FileIO::readRegularFile(path, maximumNpyBytes);
    } catch (const platform::PlatformError& error) {
        // The platform error becomes the same runtime_error form as every other failure here, with
        // a description of why the path could not be read.
        fail(path,
             "cannot be opened: " + halvane::tools::describePathError(error, path, halvane::tools::PathUse::read));
    }
}

}  // namespace

// `at` is the read cursor into `file`: the magic, the header length, the header and then the
// elements are consumed in that order, and everything after the header is addressed from `at`.
std::shared_ptr<MLMultiArray> readNpy(const std::filesystem::path& path) {
    const std::string file = readContents(path);
    std::size_t at = 0;
    // The test is written as remaining < n rather than at + n > size, so a huge n cannot overflow;
    // `at` never passes file.size() because each call advances it by at most what remains.
    auto take = [&](std::size_t n, const char* what) {
        if (file.size() - at < n) fail(path, what);
        const char* p = file.data() + at;
        at += n;
        return reinterpret_cast<const unsigned char*>(p);
    };
    // The six-byte magic is followed by a major and a minor version byte, so eight bytes are the
    // least a file can have.
    if (file.size() < 8 || std::memcmp(file.data(), "\x93NUMPY", 6) != 0) fail(path, "is not a .npy file");
    // Only the major version decides the header layout; the minor byte at index 7 is not read.
    const int major = static_cast<unsigned char>(file[6]);
    at = 8;
    std::uint32_t headerLength = 0;
    if (major == 1) {
        const unsigned char* b = take(2, "truncated header");
        // Little-endian 16 bits: bytes 0x76 0x00 give 118.
        headerLength = b[0] | (b[1] << 8);
    } else if (major == 2 || major == 3) {
        const unsigned char* b = take(4, "truncated header");
        // b[3] is widened to 32 bits before the shift by 24, so a high bit does not land in the
        // sign of an int.
        headerLength = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    } else {
        fail(path, "unsupported .npy version " + std::to_string(major));
    }
    // The header is parsed by repeated string searches, so its size is bounded at 1 MiB before it
    // is copied.
    if (headerLength > (1u << 20)) fail(path, "header too large");
    const std::string header(reinterpret_cast<const char*>(take(headerLength, "truncated header")), headerLength);

    std::string descr = field(header, "descr", path);
    // The value still has its quotes, so at least two characters are needed before stripping them:
    // "'<f4'" becomes "<f4".
    if (descr.size() < 2) fail(path, "malformed descr");
    descr = descr.substr(1, descr.size() - 2);
    const std::string order = field(header, "fortran_order", path);
    // Only the two Python literals are accepted; anything else, such as "0", is an error.
    if (order != "False" && order != "True") fail(path, "malformed fortran_order " + order);
    const bool fortranOrder = order == "True";
    std::vector<std::int64_t> shape;
    const std::string shapeText = field(header, "shape", path);
    // The loop walks between the parentheses, skipping spaces and commas: "(1, 80, 3000)" gives 1,
    // 80, 3000; "(5,)" gives 5; "()" gives nothing.
    for (std::size_t i = 1; i + 1 < shapeText.size();) {
        while (i + 1 < shapeText.size() && (shapeText[i] == ' ' || shapeText[i] == ',')) ++i;
        // Reached when only separators remain before the closing parenthesis, as after the last
        // comma of "(5,)".
        if (i + 1 >= shapeText.size()) break;
        std::size_t used = 0;
        long long d = 0;
        try {
            // stoll throws invalid_argument when there are no digits and out_of_range when the
            // value is too big; both are reported as a malformed shape.
            d = std::stoll(shapeText.substr(i), &used);
        } catch (const std::exception&) {
            fail(path, "malformed shape " + shapeText);
        }
        // A minus sign is parsed by stoll, so negative sizes are refused here; zero is allowed.
        if (d < 0 || used == 0) fail(path, "malformed shape " + shapeText);
        shape.push_back(d);
        i += used;
    }
    if (shape.empty()) shape.push_back(1);  // a scalar becomes one element

    // Element type: (code, size); big-endian data is refused.
    if (descr[0] == '>') fail(path, "big-endian data is not supported");
    // For "<f4", the kind is descr[1] = 'f' and the size is atoi("4") = 4; for "|b1" they are 'b'
    // and 1. Byte-order marks other than '>' are accepted.
    const char kind = descr.size() >= 2 ? descr[1] : '?';
    // A descr with no size digits gives 0, which no branch below accepts.
    const int size = descr.size() >= 3 ? std::atoi(descr.c_str() + 2) : 0;
    // Integer and bool types of 1 to 8 bytes all map to Int32; each value is range-checked as it
    // is copied.
    MLMultiArrayDataType target;
    if (kind == 'f' && size == 2)
        target = MLMultiArrayDataType::Float16;
    else if (kind == 'f' && (size == 4 || size == 8))
        target = size == 4 ? MLMultiArrayDataType::Float32 : MLMultiArrayDataType::Double;
    else if ((kind == 'i' || kind == 'u' || kind == 'b') && size >= 1 && size <= 8)
        target = MLMultiArrayDataType::Int32;
    else
        fail(path, "unsupported element type '" + descr + "'");

    // The file must hold the elements before anything is allocated for them.
    const std::size_t available = (file.size() - at) / static_cast<std::size_t>(size);
    // The element count is the product of the shape, with an overflow check on each step; a zero
    // dimension skips the check (it would divide by zero) and makes the count 0.
    std::int64_t count = 1;
    for (auto d : shape) {
        if (d != 0 && count > std::numeric_limits<std::int64_t>::max() / d) fail(path, "shape too large");
        count *= d;
    }
    // The count is never negative here, so the cast is exact; bytes past the announced elements
    // are ignored.
    if (static_cast<std::uint64_t>(count) > available)
        fail(path, "holds fewer than the " + std::to_string(count) + " elements its header announces");
    const auto* raw = reinterpret_cast<const unsigned char*>(file.data() + at);
    // The array is made only once the file is known to hold its data, so a lying header cannot
    // force a large allocation.
    auto array = std::make_shared<MLMultiArray>(shape, target);
    // A shape with a zero dimension returns an empty array without touching its storage.
    if (count == 0) return array;
    auto* out = static_cast<unsigned char*>(array->dataPointer());

    // Element i of the array (C order) is element source(i) of the file: the same for C order; for
    // Fortran order (NumPy's layout of a transposed array) the first index varies fastest.
    std::vector<std::int64_t> fortranStrides(shape.size(), 1);
    // Fortran strides count elements: shape (2, 3, 4) gives strides 1, 2, 6.
    for (std::size_t k = 1; k < shape.size(); ++k) fortranStrides[k] = fortranStrides[k - 1] * shape[k - 1];
    // `index` is the C-order position of the element about to be produced, and `offset` is where
    // that element sits in the Fortran-ordered file.
    std::vector<std::int64_t> index(shape.size(), 0);
    std::int64_t offset = 0;
    // The function keeps state, so it must be called exactly once for each i, in the order 0, 1,
    // 2, …; it does not compute from i. For C order it returns i itself.
    auto source = [&](std::int64_t i) {
        if (!fortranOrder) return i;
        const std::int64_t current = offset;
        // Advance the C-order index by one, keeping the Fortran offset in step.
        for (std::size_t k = shape.size(); k-- > 0;) {
            // This is an odometer. With shape (2, 3) and strides 1, 2, the element (0, 1) is at
            // Fortran offset 2. After (0, 2), at offset 4, the last digit wraps (4 + 2 − 6 = 0)
            // and the carry adds 1, giving (1, 0) at offset 1.
            offset += fortranStrides[k];
            if (++index[k] < shape[k]) break;
            offset -= fortranStrides[k] * shape[k];
            index[k] = 0;
        }
        return current;
    };
    if (kind == 'f') {
        if (!fortranOrder) {
            // The target type has the same width as the file's float type, so C-order data is
            // copied in one block.
            std::memcpy(out, raw, static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
            return array;
        }
        for (std::int64_t i = 0; i < count; ++i)
            std::memcpy(out + i * size, raw + source(i) * size, static_cast<std::size_t>(size));
        return array;
    }
    auto* ints = reinterpret_cast<std::int32_t*>(out);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t from = source(i);
        // `from` is below count and count is no more than `available`, so the read stays inside
        // the file.
        const unsigned char* p = raw + from * size;
        std::int64_t v = 0;
        if (kind == 'u' || kind == 'b') {
            std::uint64_t u = 0;
            // The `size` bytes fill the first bytes of a zeroed 64-bit value, which on a
            // little-endian machine are its low-order bytes, so the value is zero-extended.
            std::memcpy(&u, p, static_cast<std::size_t>(size));
            // Anything above the Int32 maximum becomes the Int64 maximum, so the check below
            // refuses it, including unsigned 64-bit values that a plain cast would turn negative.
            v = u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(u);
        } else {
            std::memcpy(&v, p, static_cast<std::size_t>(size));
            // Sign extension: for size 2, the shift is 48, and 0xFFFF shifted left then
            // arithmetically right gives −1. For size 8, the shift is 0 and nothing changes.
            const int shift = 64 - 8 * size;
            if (shift > 0)
                v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << shift) >> shift;  // sign-extend
        }
        // For example, an int64 of 5000000000 is refused, naming its index in the file.
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            fail(path, "element " + std::to_string(from) + " does not fit in Int32");
        ints[i] = static_cast<std::int32_t>(v);
    }
    return array;
}

// Each element type the switch covers gets a little-endian descr; Int8 uses '|' because byte order
// does not apply to a single byte.
void writeNpy(const std::filesystem::path& path, const MLMultiArray& array) {
    std::string descr;
    MLMultiArrayDataType type = array.dataType();
    switch (type) {
        case MLMultiArrayDataType::Float16:
            descr = "<f2";
            break;
        case MLMultiArrayDataType::Float32:
            descr = "<f4";
            break;
        case MLMultiArrayDataType::Double:
            descr = "<f8";
            break;
        case MLMultiArrayDataType::Int32:
            descr = "<i4";
            break;
        case MLMultiArrayDataType::Int8:
            descr = "|i1";
            break;
    }
    // The bytes written below come from this copy in the array's own type, not from `array`, whose
    // storage may have any strides.
    auto contiguous = array.converted(type);
    std::string shape = "(";
    for (std::size_t i = 0; i < array.shape().size(); ++i)
        shape += std::to_string(array.shape()[i]) + (array.shape().size() == 1      ? ","
                                                     : i + 1 < array.shape().size() ? ", "
                                                                                    : "");
    shape += ")";
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // The 10 fixed bytes are the magic (6), the version (2) and the header length (2), plus 1 for
    // the newline. A 60-character header gives a total of 71, so 57 spaces are added and the data
    // starts at byte 128.
    const std::size_t total = 10 + header.size() + 1;
    // The outer % 64 makes the padding 0, not 64, when the total is already a multiple of 64.
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    // The bytes per element follow the same type cases as the descr; Float32 and Int32 take the
    // default of 4.
    std::size_t element = 4;
    if (type == MLMultiArrayDataType::Float16)
        element = 2;
    else if (type == MLMultiArrayDataType::Double)
        element = 8;
    else if (type == MLMultiArrayDataType::Int8)
        element = 1;
    // The version is 1.0, so the header length that follows is two little-endian bytes.
    std::string bytes("\x93NUMPY\x01\x00", 8);
    bytes += static_cast<char>(header.size() & 0xFF);
    bytes += static_cast<char>(header.size() >> 8);
    bytes += header;
    // The data is count elements of `element` bytes each, read from the converted copy.
    bytes.append(static_cast<const char*>(contiguous->dataPointer()),
                 static_cast<std::size_t>(array.count()) * element);
    // Whole or not at all: a failed write leaves no truncated array behind.
    platform::FileIO::writeFile(path, bytes);
}

}  // namespace modelrunner

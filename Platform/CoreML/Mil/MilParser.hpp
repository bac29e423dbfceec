#pragma once
// Parses `model.mil` text into a program tree.
//
// Both literal generations are accepted everywhere, also mixed: the older one where every literal is
// a typed tensor (`tensor<string, []>("x")`) and the newer one with bare scalar types (`string("x")`).
// Numbers may be C99 hex floats (`0x1.8p+3`), decimal floats, integers, `inf` and `nan`; tensors may be
// written flat or nested; dimensions may be unknown (`?`); types include states, lists, tuples and
// dictionaries; operations may have zero or several outputs and nested blocks. Comments (`//`,
// `/* */`) are skipped.
//
// Malformed text fails with a model error "<file>:<line>:<column>: <what was expected>".

#include <string>
#include <string_view>

#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::mil {

Program parseProgram(std::string_view text, const std::string& fileName = "model.mil");

// The value of a string literal as it stands in the text, quotation marks included, its escapes
// decoded.
std::string decodeString(std::string_view quoted);

}  // namespace coreml::mil

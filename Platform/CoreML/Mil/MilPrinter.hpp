#pragma once
// Prints a program tree as `model.mil` text.
//
// The output is deterministic: arguments and attributes are sorted by name, floats are printed as C99
// hex floats of their exact value, and the layout follows the compiler's (4 spaces before `func`, 12
// before statements, 8 before the closing `} -> (...)`). `LiteralSyntax::typed` is the older
// generation (`tensor<string, []>("x")`, written for model format versions up to 8), `bare` the newer
// one (`string("x")`).

#include <string>

#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::mil {

enum class LiteralSyntax { typed, bare };

std::string printProgram(const Program& program, LiteralSyntax syntax);
std::string printType(const ValueType& type, LiteralSyntax syntax);
std::string printValue(const Value& value, LiteralSyntax syntax);

}  // namespace coreml::mil

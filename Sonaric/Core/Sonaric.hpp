#pragma once
// The framework's namespace marker: a type named after the framework, with nothing in it, for code
// that wants to name the framework itself.

namespace sonaric {

struct Sonaric {};

}  // namespace sonaric

# Turns the C++ examples of one Markdown page into a C++ source (run with cmake -P):
#
#   cmake -DINPUT=<page.md> -DOUTPUT=<examples.cpp> -DNAME=<identifier> -DLABEL=<path shown in errors> -P ...
#
# Every ```cpp block becomes the body of a function of its own, so that an example that no longer
# compiles fails the build, and its compiler errors point at the page's own lines. The block's
# `#include` lines go to the top of the file. A block names what it takes from its surroundings (a
# file, samples, a loaded model) in an HTML comment on the line just above its fence, and those
# become the function's parameters:
#
#   <!-- example(const std::vector<float>& samples, const std::filesystem::path& folder) -->
#
# A block that is deliberately not C++ to compile says so the same way: <!-- example: not compiled -->.
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" text)
# The page goes through CMake's list handling line by line: semicolons, brackets and backslashes,
# which that handling interprets, travel as placeholders and come back on output.
string(REPLACE "\\" "@SONARIC_BACKSLASH@" text "${text}")
string(REPLACE ";" "@SONARIC_SEMICOLON@" text "${text}")
string(REPLACE "[" "@SONARIC_OPEN@" text "${text}")
string(REPLACE "]" "@SONARIC_CLOSE@" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(includes "")
set(functions "")
set(inside FALSE)
set(count 0)
set(lineNumber 0)
set(previous "")
foreach(line IN LISTS lines)
  math(EXPR lineNumber "${lineNumber} + 1")
  if(NOT inside)
    if(line MATCHES "^```cpp[ \t]*$")
      math(EXPR count "${count} + 1")
      set(parameters "")
      set(skip FALSE)
      if(previous MATCHES "^<!-- example\\((.*)\\) -->$")
        set(parameters "${CMAKE_MATCH_1}")
      elseif(previous MATCHES "^<!-- example: not compiled")
        set(skip TRUE)
      endif()
      set(inside TRUE)
      math(EXPR first "${lineNumber} + 1")
      if(NOT skip)
        string(APPEND functions "\nvoid example${count}(${parameters}) {\n#line ${first} \"${LABEL}\"\n")
      endif()
    elseif(line MATCHES "^```[ \t]*([cC]\\+\\+|[cC][xp][xp]|[cC]pp|CPP|hpp)[ \t]*$")
      # Another name for C++ would let a block escape the compiler.
      message(FATAL_ERROR "${LABEL}:${lineNumber}: write C++ blocks as ```cpp")
    elseif(NOT line STREQUAL "")
      set(previous "${line}")
    endif()
  elseif(line MATCHES "^```")
    set(inside FALSE)
    set(previous "")
    if(NOT skip)
      string(APPEND functions "}\n")
    endif()
  elseif(NOT skip)
    if(line MATCHES "^#include ")
      string(APPEND includes "${line}\n")
      string(APPEND functions "\n")  # keeps the lines below in step with the page
    else()
      string(APPEND functions "${line}\n")
    endif()
  endif()
endforeach()
if(inside)
  message(FATAL_ERROR "${LABEL}: a ```cpp block is not closed")
endif()

set(result "// Generated from ${LABEL} by tests/Docs/ExtractExamples.cmake: do not edit.\n${includes}\nnamespace docs_examples_${NAME} {\n${functions}\n}  // namespace docs_examples_${NAME}\n")
string(REPLACE "@SONARIC_CLOSE@" "]" result "${result}")
string(REPLACE "@SONARIC_OPEN@" "[" result "${result}")
string(REPLACE "@SONARIC_SEMICOLON@" ";" result "${result}")
string(REPLACE "@SONARIC_BACKSLASH@" "\\" result "${result}")
file(WRITE "${OUTPUT}" "${result}")

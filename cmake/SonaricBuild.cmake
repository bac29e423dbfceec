# Build helpers shared by every folder of the project.

# Adds each listed folder that has a CMakeLists.txt, so that a folder exists in the build as soon as
# it exists in the tree.
function(sonaric_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every folder below this one that has a CMakeLists.txt, at any depth, in sorted order. Folders
# found this way never add their own sub-folders: a new folder joins the build by existing.
function(sonaric_add_all_subdirectories)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(file IN LISTS lists)
    get_filename_component(dir ${file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

option(SONARIC_UNITY_BUILD "Compile library files in batches" ON)

# sonaric_add_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included as "Folder/Sub/File.hpp" from the repository root.
function(sonaric_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  # Most of a library file's compile time is parsing the headers it shares with its neighbours
  # (the standard library, the platform layers): compiled in batches they are parsed once per batch.
  # Names in a file's anonymous namespace must therefore differ from its neighbours'.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${SONARIC_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
  # Included into a batch, a file's anonymous-namespace types look to GCC like a header's, and it warns
  # about every class with a member of such a type; they still live in one translation unit.
  if(SONARIC_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# sonaric_add_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One subsystem of the framework: a static library sonaric_<name> that the shared Sonaric library
# takes in whole. Tests link the component; programs link Sonaric.
function(sonaric_add_component name)
  sonaric_add_library(sonaric_${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SONARIC_COMPONENTS sonaric_${name})
endfunction()

# sonaric_add_test(<name> LABELS ... SOURCES ... [LIBS ...] [TIMEOUT s] [ENV ...] [SEPARATE_FILES])
# One GoogleTest program registered with CTest as one test, so a binary starts once per run. Its files
# are compiled in batches (a unity build), so names in their anonymous namespaces must differ from
# file to file; SEPARATE_FILES compiles each file on its own. Its main (tests/Support/TestMain) gives
# it a temporary folder and home of its own and a watchdog for its limit.
function(sonaric_add_test name)
  cmake_parse_arguments(ARG "SEPARATE_FILES" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock sonaric_test_main)
  # Test code is mostly assertions around calls into the optimised libraries: in the CI build it is
  # compiled for speed of compilation (-Og builds test files about a third faster than -O2), which
  # keeps the whole build within the CI budget. Benchmarks and libraries stay at -O2.
  target_compile_options(${name} PRIVATE $<$<CONFIG:CI>:-Og>)
  # Test files share most of their headers (GoogleTest, the platform layers): compiled in batches they
  # are parsed once per batch instead of once per file.
  if(NOT ARG_SEPARATE_FILES)
    # GoogleTest and GoogleMock come first in every batch: a file's `using namespace` would otherwise
    # make their own unqualified `testing` ambiguous for a later file that includes them.
    # Off where SONARIC_UNITY_BUILD is (the clang-tidy database), so that each file has its own entry.
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${SONARIC_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
    # Included into a batch, a file's anonymous-namespace fixtures look to GCC like a header's, and it
    # warns about every test derived from one; they still live in one translation unit.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  sonaric_set_test_properties(${name} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ENV ${ARG_ENV})
endfunction()

# sonaric_set_test_properties(<test> LABELS ... [TIMEOUT s] [ENV ...])
# The labels, limit and environment of a test entry: every entry of a sonaric_add_test program (a
# second run of one with other variables included) and every command run by sonaric-test-run.
function(sonaric_set_test_properties name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Sanitizer builds run several times slower; a limit is there to catch a hang, not slowness.
  if(SONARIC_TSAN OR SONARIC_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  # The program's watchdog ends it this much before ctest would, after naming the running test and
  # printing every thread's stack. gdb took 2-3 s to print HalvaneSpeechTests' stacks on an idle
  # machine and 4-15 s with the program, gdb and 16 busy loops sharing two cores; loaded CI machines
  # took more than 25 s in most endings. A minute leaves gdb 55 s; a short limit gives up to half.
  math(EXPR margin "${ARG_TIMEOUT} / 10")
  if(margin LESS 60)
    set(margin 60)
  endif()
  math(EXPR half "${ARG_TIMEOUT} / 2")
  if(margin GREATER half)
    set(margin ${half})
  endif()
  math(EXPR deadline "${ARG_TIMEOUT} - ${margin}")
  # Test programs never write laid-out weights into the user's cache; the cache's own tests give it a
  # temporary folder.
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "CI=true;SONARIC_SOURCE_DIR=${PROJECT_SOURCE_DIR};SONARIC_COREML_LAYOUT_CACHE=0;SONARIC_TEST_DEADLINE=${deadline};SONARIC_TEST_LIMIT=${ARG_TIMEOUT};${ARG_ENV}"
    # Tests that point HOME at a scratch folder rely on the default cache folder following it; a
    # developer's own cache variable must not send their downloads elsewhere. (The test main unsets
    # it as well, and points HOME at the program's own folder.)
    ENVIRONMENT_MODIFICATION "XDG_CACHE_HOME=unset:")
endfunction()

# sonaric_add_fuzzer(<name> SOURCES ... LIBS ... [SECONDS <s>] [MAX_LEN <bytes>] [RSS_LIMIT_MB <mb>]
#                    [SEEDS <folder>] [PREPARE <shell command>])
# A libFuzzer target and its bounded run, a CTest test of the same name labelled Fuzz. Built only with
# -DSONARIC_FUZZ=ON in a clang tree (see the top-level CMakeLists.txt), where everything is compiled
# for coverage feedback. New inputs go to the build tree's corpus; the committed SEEDS folder is only
# read. PREPARE runs first, with the corpus folder as its argument (e.g. a script writing seeds).
function(sonaric_add_fuzzer name)
  if(NOT SONARIC_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS;MAX_LEN;RSS_LIMIT_MB;SEEDS;PREPARE" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 60)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 65536)
  endif()
  if(NOT ARG_RSS_LIMIT_MB)
    set(ARG_RSS_LIMIT_MB 2048)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(command "mkdir -p '${corpus}'")
  if(ARG_PREPARE)
    string(APPEND command " && ${ARG_PREPARE} '${corpus}'")
  endif()
  string(APPEND command " && '$<TARGET_FILE:${name}>' -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN}"
                        " -timeout=10 -rss_limit_mb=${ARG_RSS_LIMIT_MB} '${corpus}'")
  if(ARG_SEEDS)
    string(APPEND command " '${ARG_SEEDS}'")
  endif()
  # Through sonaric-test-run: a temporary folder of its own, and a run still going at the limit shows
  # its stacks (libFuzzer's own -timeout covers a single slow input).
  add_test(NAME ${name} COMMAND sonaric-test-run sh -c "${command}")
  math(EXPR limit "${ARG_SECONDS} + 240")
  sonaric_set_test_properties(${name} LABELS Fuzz TIMEOUT ${limit})
endfunction()

# sonaric_add_benchmark(<name> SOURCES ... [LIBS ...])
function(sonaric_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# sonaric_install_programs(<target>...)
# Installs programs into bin/. Each finds the installed libSonaric through a run path relative to its
# own folder, so that it runs from any prefix, and from a prefix that was moved, without LD_LIBRARY_PATH.
function(sonaric_install_programs)
  include(GNUInstallDirs)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(rpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH to_libdir /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
    set(rpath "$ORIGIN/${to_libdir}")
  endif()
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "${rpath}")
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# sonaric_add_dbus_service(<target> NAME <bus name> [DIRECTORY <dir>])
# The D-Bus service file that lets the bus start <target> on demand when a client asks for <bus name>
# (made from packaging/dbus-1/service.in). It is written into <dir> (default:
# <build>/packaging/dbus-1/services, the folder a bus's service directory can point at when running
# from the build tree) naming the built program; unless DIRECTORY is given, the install writes a
# second copy into share/dbus-1/services naming the program as sonaric_install_programs installed it.
function(sonaric_add_dbus_service target)
  cmake_parse_arguments(ARG "" "NAME;DIRECTORY" "" ${ARGN})
  include(GNUInstallDirs)
  set(SERVICE_NAME ${ARG_NAME})
  set(template ${PROJECT_SOURCE_DIR}/packaging/dbus-1/service.in)
  set(directory ${ARG_DIRECTORY})
  if(NOT directory)
    set(directory ${PROJECT_BINARY_DIR}/packaging/dbus-1/services)
    # The installed program's path is known only when installing: `cmake --install --prefix` replaces
    # the prefix configured, and a DESTDIR staging folder is no part of it.
    install(CODE "set(SONARIC_SERVICE_NAME [[${ARG_NAME}]])
set(SONARIC_SERVICE_PROGRAM [[$<TARGET_FILE_NAME:${target}>]])
set(SONARIC_SERVICE_BINDIR [[${CMAKE_INSTALL_BINDIR}]])
set(SONARIC_SERVICE_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
set(SONARIC_SERVICE_TEMPLATE [[${template}]])
set(SONARIC_SERVICE_STAGING [[${CMAKE_CURRENT_BINARY_DIR}/installed]])
include([[${PROJECT_SOURCE_DIR}/cmake/InstallDBusService.cmake]])")
  endif()
  # The built program, quoted as the bus reads it (a build tree's path may hold a blank as well).
  get_target_property(program_directory ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT program_directory)
    get_target_property(program_directory ${target} BINARY_DIR)
  endif()
  get_target_property(program_name ${target} OUTPUT_NAME)
  if(NOT program_name)
    set(program_name ${target})
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/DBusServiceExec.cmake)
  sonaric_dbus_service_exec(SERVICE_EXEC "${program_directory}/${program_name}${CMAKE_EXECUTABLE_SUFFIX}")
  configure_file(${template} ${directory}/${ARG_NAME}.service @ONLY)
endfunction()

# OpenBLAS, in its OpenMP build, as the imported target OpenBLAS::OpenMP.
#
# The pthread build (Debian's default) starts its whole pool of server threads as the library loads,
# and they spin in sched_yield for OpenBLAS's thread timeout at every process start, competing with a
# model's loading for the cores. The OpenMP build starts its threads on first use, through libgomp,
# which oneDNN loads anyway. Debian installs both builds under the one soname libopenblas.so.0 and
# points the default link (and the pkg-config file) at whichever the alternatives system prefers, so
# the OpenMP build is named by its own folder, and that folder goes into the run path of everything
# linking it: at run time the soname then resolves to the same build the program was linked with.
# CMake puts the folder of a library linked by its full path into the build tree's run path itself;
# installed programs and libraries are given it here.
set(SONARIC_OPENBLAS_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp"
    CACHE PATH "Folder of OpenBLAS's OpenMP build (libopenblas.so)")
set(SONARIC_OPENBLAS_INCLUDE_DIR "/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp"
    CACHE PATH "Folder of the cblas.h matching OpenBLAS's OpenMP build")

find_library(SONARIC_OPENBLAS_LIBRARY NAMES openblas PATHS "${SONARIC_OPENBLAS_DIR}" NO_DEFAULT_PATH)
if(NOT SONARIC_OPENBLAS_LIBRARY OR NOT EXISTS "${SONARIC_OPENBLAS_INCLUDE_DIR}/cblas.h")
  message(FATAL_ERROR
    "OpenBLAS's OpenMP build was not found (libopenblas.so in ${SONARIC_OPENBLAS_DIR}, cblas.h in "
    "${SONARIC_OPENBLAS_INCLUDE_DIR}). Install libopenblas-openmp-dev (scripts/setup does, from "
    "scripts/packages.d/coreml.txt) or set SONARIC_OPENBLAS_DIR and SONARIC_OPENBLAS_INCLUDE_DIR. "
    "The pthread build is not used: its threads spin at every process start.")
endif()
# The folder is only a name: check that it holds the OpenMP build and not a copy of another one.
file(STRINGS "${SONARIC_OPENBLAS_DIR}/pkgconfig/openblas.pc" _sonaric_openblas_openmp REGEX "USE_OPENMP=1")
if(NOT _sonaric_openblas_openmp)
  message(FATAL_ERROR "${SONARIC_OPENBLAS_DIR} does not hold OpenBLAS's OpenMP build (its "
    "pkgconfig/openblas.pc does not say USE_OPENMP=1); install libopenblas-openmp-dev.")
endif()

add_library(OpenBLAS::OpenMP SHARED IMPORTED)
set_target_properties(OpenBLAS::OpenMP PROPERTIES
  IMPORTED_LOCATION "${SONARIC_OPENBLAS_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${SONARIC_OPENBLAS_INCLUDE_DIR}")
list(APPEND CMAKE_INSTALL_RPATH "${SONARIC_OPENBLAS_DIR}")

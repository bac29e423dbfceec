# What a D-Bus service file may name, shared by the service files of the build tree and of an install.

# sonaric_dbus_service_check_path(<path>): stops with an error when no service file could name <path>
# (a line break, bytes that are not UTF-8); the same rule for a program's path and for the folder it
# is installed into, which an install checks before it copies anything.
function(sonaric_dbus_service_check_path path)
  if(path MATCHES "[\r\n]")
    message(FATAL_ERROR "A D-Bus service file cannot name a program whose path has a line break: ${path}")
  endif()
  string(HEX "${path}" _sonaric_hex)
  set(_sonaric_continuation "[89ab][0-9a-f]")
  set(_sonaric_utf8 "[0-7][0-9a-f]|(c[2-9a-f]|d[0-9a-f])${_sonaric_continuation}")
  string(APPEND _sonaric_utf8 "|(e0[ab][0-9a-f]|e[1-9a-cef]${_sonaric_continuation}|ed[89][0-9a-f])${_sonaric_continuation}")
  string(APPEND _sonaric_utf8 "|(f0[9ab][0-9a-f]|f[1-3]${_sonaric_continuation}|f48[0-9a-f])${_sonaric_continuation}${_sonaric_continuation}")
  if(NOT _sonaric_hex MATCHES "^(${_sonaric_utf8})*$")
    message(FATAL_ERROR "A D-Bus service file cannot name a program whose path is not UTF-8: ${path}")
  endif()
endfunction()

# sonaric_installed_program_folder(<out> <bindir>): the folder an install puts the programs in: <bindir>
# itself when absolute, else <bindir> under the install's prefix (CMAKE_INSTALL_PREFIX as the install
# runs, which `cmake --install --prefix` sets; a DESTDIR staging folder is no part of it).
function(sonaric_installed_program_folder out bindir)
  if(IS_ABSOLUTE "${bindir}")
    set(${out} "${bindir}" PARENT_SCOPE)
  else()
    get_filename_component(_sonaric_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(${out} "${_sonaric_prefix}/${bindir}" PARENT_SCOPE)
  endif()
endfunction()

# sonaric_dbus_service_exec(<out> <path>): the Exec value of a D-Bus service file that starts <path>.
# The bus reads the file as a desktop entry (UTF-8 lines, a backslash starting an escape), then splits
# Exec into words with its own shell-like parser, which takes double quotes with backslash escapes but
# not the '\'' of a POSIX shell: a program whose path it cannot read back is refused here rather than
# silently by the bus.
function(sonaric_dbus_service_exec out path)
  sonaric_dbus_service_check_path("${path}")
  if(NOT path MATCHES "^[A-Za-z0-9_./+,:@%=~-]*$")
    string(REPLACE "\\" "\\\\" path "${path}")
    string(REPLACE "\"" "\\\"" path "${path}")
    string(REPLACE "$" "\\$" path "${path}")
    string(REPLACE "`" "\\`" path "${path}")
    set(path "\"${path}\"")
    # The desktop entry's own escape of the parser's backslashes.
    string(REPLACE "\\" "\\\\" path "${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# The install-time half of sonaric_add_dbus_service: writes the service file naming the program in the
# prefix of this install, and installs it (under DESTDIR when one is set, which the name leaves out).
# Set by the caller: SONARIC_SERVICE_NAME, _PROGRAM, _BINDIR, _DATADIR, _TEMPLATE, _STAGING.

get_filename_component(_sonaric_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
if(IS_ABSOLUTE "${SONARIC_SERVICE_BINDIR}")
  set(_sonaric_exec "${SONARIC_SERVICE_BINDIR}/${SONARIC_SERVICE_PROGRAM}")
else()
  set(_sonaric_exec "${_sonaric_prefix}/${SONARIC_SERVICE_BINDIR}/${SONARIC_SERVICE_PROGRAM}")
endif()
# The bus reads the file as a desktop entry (UTF-8 lines, a backslash starting an escape), then splits
# Exec into words with its own shell-like parser, which takes double quotes with backslash escapes but
# not the '\'' of a POSIX shell: a program whose path it cannot read back is refused here rather than
# silently by the bus.
if(_sonaric_exec MATCHES "[\r\n]")
  message(FATAL_ERROR "A D-Bus service file cannot name a program whose path has a line break: ${_sonaric_exec}")
endif()
string(HEX "${_sonaric_exec}" _sonaric_hex)
set(_sonaric_continuation "[89ab][0-9a-f]")
set(_sonaric_utf8 "[0-7][0-9a-f]|(c[2-9a-f]|d[0-9a-f])${_sonaric_continuation}")
string(APPEND _sonaric_utf8 "|(e0[ab][0-9a-f]|e[1-9a-cef]${_sonaric_continuation}|ed[89][0-9a-f])${_sonaric_continuation}")
string(APPEND _sonaric_utf8 "|(f0[9ab][0-9a-f]|f[1-3]${_sonaric_continuation}|f48[0-9a-f])${_sonaric_continuation}${_sonaric_continuation}")
if(NOT _sonaric_hex MATCHES "^(${_sonaric_utf8})*$")
  message(FATAL_ERROR "A D-Bus service file cannot name a program whose path is not UTF-8: ${_sonaric_exec}")
endif()
if(NOT _sonaric_exec MATCHES "^[A-Za-z0-9_./+,:@%=~-]*$")
  string(REPLACE "\\" "\\\\" _sonaric_exec "${_sonaric_exec}")
  string(REPLACE "\"" "\\\"" _sonaric_exec "${_sonaric_exec}")
  string(REPLACE "$" "\\$" _sonaric_exec "${_sonaric_exec}")
  string(REPLACE "`" "\\`" _sonaric_exec "${_sonaric_exec}")
  set(_sonaric_exec "\"${_sonaric_exec}\"")
  # The desktop entry's own escape of the parser's backslashes.
  string(REPLACE "\\" "\\\\" _sonaric_exec "${_sonaric_exec}")
endif()
if(IS_ABSOLUTE "${SONARIC_SERVICE_DATADIR}")
  set(_sonaric_services "${SONARIC_SERVICE_DATADIR}/dbus-1/services")
else()
  set(_sonaric_services "${_sonaric_prefix}/${SONARIC_SERVICE_DATADIR}/dbus-1/services")
endif()

set(SERVICE_NAME "${SONARIC_SERVICE_NAME}")
set(SERVICE_EXEC "${_sonaric_exec}")
# Written under a name of its own, so that two installs from one build tree at once (into two
# prefixes) cannot install each other's file.
string(RANDOM LENGTH 12 _sonaric_suffix)
set(_sonaric_written "${SONARIC_SERVICE_STAGING}/${SONARIC_SERVICE_NAME}.service.${_sonaric_suffix}")
configure_file("${SONARIC_SERVICE_TEMPLATE}" "${_sonaric_written}" @ONLY)
file(INSTALL DESTINATION "${_sonaric_services}" TYPE FILE RENAME "${SONARIC_SERVICE_NAME}.service"
     FILES "${_sonaric_written}")
file(REMOVE "${_sonaric_written}")

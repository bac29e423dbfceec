# The install-time half of sonaric_add_dbus_service: writes the service file naming the program in the
# prefix of this install, and installs it (under DESTDIR when one is set, which the name leaves out).
# Set by the caller: SONARIC_SERVICE_NAME, _PROGRAM, _BINDIR, _DATADIR, _TEMPLATE, _STAGING.

include("${CMAKE_CURRENT_LIST_DIR}/DBusServiceExec.cmake")
get_filename_component(_sonaric_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
sonaric_installed_program_folder(_sonaric_exec "${SONARIC_SERVICE_BINDIR}")
sonaric_dbus_service_exec(_sonaric_exec "${_sonaric_exec}/${SONARIC_SERVICE_PROGRAM}")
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

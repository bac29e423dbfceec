# shellcheck shell=bash
# Sourced by the packaging tests.
# private_bus_config SERVICES: the configuration of a private session bus whose only service folder is
# SERVICES, where anyone may own a name and call anyone. It listens on an abstract socket of its own:
# a socket in the test's private folder would pass the 108 bytes a socket's path may have, and an
# abstract one goes with the bus however the test ends.
private_bus_config() {
    local services=$1
    local listen="sonaric-test-bus-$$-$RANDOM$RANDOM$RANDOM"
    # XML text: the paths may hold any character a file name does.
    services=${services//&/&amp;}
    services=${services//</&lt;}
    cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:abstract=$listen</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
</busconfig>
CONF
}

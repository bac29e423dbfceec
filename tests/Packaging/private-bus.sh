# shellcheck shell=bash
# Sourced by the packaging tests.
# private_bus_config FOLDER SERVICES: the configuration of a private session bus listening in FOLDER
# whose only service folder is SERVICES, where anyone may own a name and call anyone.
private_bus_config() {
    local listen=$1 services=$2
    # XML text: the paths may hold any character a file name does.
    listen=${listen//&/&amp;} services=${services//&/&amp;}
    listen=${listen//</&lt;} services=${services//</&lt;}
    cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$listen</listen>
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

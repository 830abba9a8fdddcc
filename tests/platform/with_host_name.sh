#!/bin/sh
# Runs a Windows test program under Wine on a computer of another name: a
# private UTS namespace whose host name is given as bytes (printf escapes;
# the kernel takes any, the hostname tool would refuse them). Wine takes the
# computer name when its server starts, so none of the prefix may run before
# (it is waited for) nor outlive the run (the next test would see the name).
#   with_host_name.sh NAME_BYTES COMMAND [ARGUMENT...]
name=$1
shift
timeout 60 wineserver -w
unshare -u sh -c 'printf "$0" >/proc/sys/kernel/hostname && exec "$@"' "$name" "$@"
status=$?
timeout 60 wineserver -w
exit $status

#!/bin/sh
# The console login: a password prompt when the system asks for one
# (system.@system[0].ttylogin = 1), else a login shell at once.

[ "$(vek -q get system.@system[0].ttylogin 2>/dev/null)" = 1 ] || exec /bin/ash --login

exec /bin/login

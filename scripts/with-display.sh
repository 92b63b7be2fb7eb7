#!/usr/bin/env bash
# Runs a command with a display: the current one, or a virtual one.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAGERIN_NO_XVFB:-}" ]; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"

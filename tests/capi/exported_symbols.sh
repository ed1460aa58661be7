#!/bin/sh
# The shared library exports exactly the six talvo_* functions.
set -eu
expected="talvo_command_json
talvo_evolve_model_with_drive_json
talvo_register_user_basis_32_json
talvo_register_user_basis_64_json
talvo_run_json
talvo_string_free"
actual=$(nm -D --defined-only "$1" | awk 'NF == 3 { sub(/@.*/, "", $3); print $3 }' | sort -u)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:"
  echo "$actual"
  exit 1
fi

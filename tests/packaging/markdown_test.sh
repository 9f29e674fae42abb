#!/usr/bin/env bash
# The README's example of running the directory and services by hand runs
# against the real programs and prints what it shows (see examples.sh). It
# runs from a source tree whose build/release holds the programs under test.
#
# Arguments: source= tovik= directory= serve=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/packaging/examples.sh
source "$(dirname "$0")/examples.sh"

heading="## Running the directory and services by hand"
grep -qxF "$heading" "$arg_source/README.md" || fail "README.md has no section '$heading'"
markdown_example "$arg_source/README.md" "$heading" >"$work/readme.examples"

tree=$work/src
mkdir -p "$tree/build/release/bin"
ln -s "$arg_tovik" "$tree/build/release/bin/tovik"
ln -s "$arg_directory" "$tree/build/release/bin/kestle-directory"
ln -s "$arg_serve" "$tree/build/release/bin/kestle-serve"
run_transcript README.md "$work/readme.examples" "$tree" ||
    fail "the README's example does not print what it shows"
note "ok"

#!/usr/bin/env bash
# Installs into a temporary prefix, moves the prefix elsewhere (the CMake
# package and kestle.pc must not remember where they were installed), builds
# the example services against it once with CMake and the counter once more
# with pkg-config, and runs them against the installed directory daemon:
# the counter, and the visits service, which calls the counter from its
# handler.
#
# Arguments: build= source= cmake= cxx= tovik= sanitize=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

prefix=$work/stage
note "install into $prefix"
"$arg_cmake" --install "$arg_build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"

expected=(
    bin/kestle-serve
    bin/kestle-directory
    lib/libkestle.a
    lib/cmake/kestle/kestleConfig.cmake
    lib/cmake/kestle/kestleConfigVersion.cmake
    lib/cmake/kestle/kestleTargets.cmake
    lib/pkgconfig/kestle.pc
    share/man/man1/tovik.1
    share/man/man1/kestle-serve.1
    share/man/man8/kestle-directory.8
    share/bash-completion/completions/tovik
    lib/systemd/system/kestle-directory.service
    share/doc/tovik/LICENSE
    share/doc/tovik/copyright
    bin/tovik
)
for header in "$arg_source"/platform/kestle/*.h; do
    expected+=("include/kestle/$(basename "$header")")
done
for file in "${expected[@]}"; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
done
for program in bin/kestle-serve bin/kestle-directory; do
    [[ -x $prefix/$program ]] || fail "not executable: $program"
done
grep -qx "ExecStart=$prefix/bin/kestle-directory" "$prefix/lib/systemd/system/kestle-directory.service" ||
    fail "the installed unit does not start $prefix/bin/kestle-directory"

moved=$work/moved
mv "$prefix" "$moved"

note "build the example with find_package(kestle)"
"$arg_cmake" -S "$arg_source/examples" -B "$work/with-cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$moved" \
    -DCMAKE_CXX_COMPILER="$arg_cxx" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${sanitize_flags[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${sanitize_flags[*]}" >"$work/cmake.log" 2>&1 ||
    fail "configuring the example: $(cat "$work/cmake.log")"
grep -q "kestle_DIR:PATH=$moved/lib/cmake/kestle" "$work/with-cmake/CMakeCache.txt" ||
    fail "find_package(kestle) did not take the package of $moved"
"$arg_cmake" --build "$work/with-cmake" >>"$work/cmake.log" 2>&1 ||
    fail "building the example with CMake: $(cat "$work/cmake.log")"

note "build the example with pkg-config"
export PKG_CONFIG_PATH=$moved/lib/pkgconfig
expect_equal "pkg-config --modversion kestle" "$arg_version" "$(pkg-config --modversion kestle)"
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
"$arg_cxx" -std=c++20 -Wall -Wextra -Werror "${sanitize_flags[@]}" \
    "$arg_source/examples/counter_service.cpp" -o "$work/counter-pc" \
    $(pkg-config --cflags --libs kestle) 2>"$work/pc.log" ||
    fail "building the example with pkg-config: $(cat "$work/pc.log")"

note "the README's builds of the example, as written, against ~/.local"
home=$work/home
mkdir -p "$home"
cp -a "$moved" "$home/.local"
readme=$work/readme-builds
mkdir -p "$readme/bin"
ln -s "$arg_source/examples" "$readme/examples"
markdown_marked "$arg_source/README.md" "run by: tests/packaging/install_test.sh" >"$readme/builds.sh"
[[ -s $readme/builds.sh ]] || fail "README.md has no blocks marked for this test"
# The compiler under test as c++, with the sanitizers an instrumented
# libkestle needs.
printf '#!/bin/sh
exec %q %s "$@"
' "$arg_cxx" "${sanitize_flags[*]}" >"$readme/bin/c++"
chmod +x "$readme/bin/c++"
(cd "$readme" && HOME=$home PATH=$readme/bin:$PATH CXX=$readme/bin/c++ \
    bash -euo pipefail builds.sh) >"$work/readme.log" 2>&1 ||
    fail "the README's builds of the example: $(tail -n 30 "$work/readme.log")"
for program in build-examples/counter-service build-examples/visits-service counter-service; do
    [[ -x $readme/$program ]] || fail "the README's builds made no $program"
done
"$arg_cmake" --install "$readme/build-examples" --prefix "$work/examples-prefix" >>"$work/readme.log" ||
    fail "cmake --install build-examples: $(tail -n 30 "$work/readme.log")"
for program in counter-service visits-service; do
    [[ -x $work/examples-prefix/bin/$program ]] || fail "cmake --install build-examples: no bin/$program"
done

note "run both against the installed directory"
socket=$work/dir.sock
export KESTLE_DIRECTORY=$socket
start_directory "$moved/bin/kestle-directory" "$socket"

"$work/with-cmake/counter-service" example.counter 2>"$work/counter-cmake.log" &
counter_pid=$!
started "$counter_pid"
"$work/counter-pc" example.counter.pc 2>"$work/counter-pc.log" &
started $!
wait_for_line "$work/counter-cmake.log" "serving example.counter"
wait_for_line "$work/counter-pc.log" "serving example.counter.pc"
expect_name_taken "$moved/bin/kestle-serve" example.counter
expect_name_taken "$moved/bin/kestle-serve" example.counter.pc

tovik=$moved/bin/tovik
run() { timeout 10 "$tovik" "$@"; }
expect_equal "tovik call ADD 5" "Result: Parcel(4 bytes: 00000005 '....')" \
    "$(run call example.counter 1 i32 5)"
expect_equal "tovik call ADD -7" "Result: Parcel(4 bytes: fffffffe '....')" \
    "$(run call example.counter 1 i32 -7)"
expect_equal "tovik call RESET" "Result: Parcel(4 bytes: fffffffe '....')" \
    "$(run call example.counter 3)"
expect_equal "tovik call GET" "Result: Parcel(4 bytes: 00000000 '....')" \
    "$(run call example.counter 2)"
expect_equal "tovik call GET (pkg-config build)" "Result: Parcel(4 bytes: 00000000 '....')" \
    "$(run call example.counter.pc 2)"
expect_equal "tovik list" "$(printf 'Found 2 services:\n0\texample.counter: [kestle.example.ICounter]\n1\texample.counter.pc: [kestle.example.ICounter]')" \
    "$(run list)"

note "the visits service, which depends on the counter"
"$work/with-cmake/visits-service" example.visits example.counter 2>"$work/visits.log" &
visits_pid=$!
started "$visits_pid"
wait_for_line "$work/visits.log" "serving example.visits"
# The caller's visits, then the counter's total.
expect_equal "tovik call VISIT" "Result: Parcel(8 bytes: 00000001 00000001 '........')" \
    "$(run call example.visits 1)"
expect_equal "tovik call VISIT again" "Result: Parcel(8 bytes: 00000002 00000002 '........')" \
    "$(run call example.visits 1)"
expect_equal "the counter counted them" "Result: Parcel(4 bytes: 00000002 '....')" \
    "$(run call example.counter 2)"
expect_equal "tovik call MINE" "Result: Parcel(4 bytes: 00000002 '....')" \
    "$(run call example.visits 2)"
# Without its counter, a visit fails with the service's own status.
kill "$counter_pid"
for _ in $(seq 100); do
    [[ $(run check example.counter) == *"not found"* ]] && break
    sleep 0.1
done
out=$(run call example.visits 1 2>&1) && fail "a visit without the counter succeeded: $out"
expect_equal "tovik call VISIT without the counter" \
    "$(printf 'Result: Parcel(empty)\ntovik: Call to example.visits failed: status 1')" "$out"

# SIGTERM ends serving cleanly: exit status 0, and the name goes.
rc=0
wait "$counter_pid" || rc=$?
expect_equal "counter-service's exit status on SIGTERM" 0 "$rc"
kill -TERM "$visits_pid"
rc=0
wait "$visits_pid" || rc=$?
expect_equal "visits-service's exit status on SIGTERM" 0 "$rc"
expect_equal "visits-service's last line" "visits-service: stopped serving: ok" "$(tail -n1 "$work/visits.log")"
note "ok"

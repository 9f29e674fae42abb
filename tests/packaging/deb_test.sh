#!/usr/bin/env bash
# Builds the Debian package with CPack, unpacks it with dpkg-deb into a
# temporary folder (nothing is installed on the machine) and runs what it
# holds from there: the programs, a service hosted by the unpacked
# kestle-serve, and the example built against the unpacked library.
#
# Arguments: build= source= version= cpack= cxx= tovik= sanitize= static_runtime=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

command -v dpkg-deb >/dev/null || fail "dpkg-deb is needed (Debian package dpkg)"

note "cpack -G DEB"
"$arg_cpack" -G DEB --config "$arg_build/CPackConfig.cmake" -B "$work/cpack" \
    >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
debs=("$work"/cpack/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb --field "$deb" "$1"; }
expect_equal Package tovik "$(field Package)"
expect_equal Version "$arg_version-1" "$(field Version)"
[[ $(field Depends) == *libc6* ]] || fail "Depends should name libc6: $(field Depends)"
[[ -n $(field Maintainer) && -n $(field Description) ]] || fail "no Maintainer or Description"
if dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v '^\./usr/'; then
    fail "the package holds files outside /usr"
fi

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
    [[ -x $work/control/$script ]] || fail "no executable $script in the package"
    sh -n "$work/control/$script" || fail "$script is not valid sh"
done

root=$work/root
dpkg-deb --extract "$deb" "$root"
for file in usr/bin/kestle-serve usr/bin/kestle-directory usr/lib/libkestle.a \
    usr/include/kestle/IServiceDirectory.h usr/lib/pkgconfig/kestle.pc \
    usr/lib/cmake/kestle/kestleConfig.cmake usr/share/man/man1/tovik.1 \
    usr/share/man/man1/kestle-serve.1 usr/share/man/man8/kestle-directory.8 \
    usr/share/bash-completion/completions/tovik; do
    [[ -f $root/$file ]] || fail "not in the package: /$file"
done
[[ -x $root/usr/bin/tovik ]] || fail "not in the package: /usr/bin/tovik"

note "the copyright file"
copyright=$root/usr/share/doc/tovik/copyright
[[ -f $copyright ]] || fail "not in the package: /usr/share/doc/tovik/copyright"
expect_equal "the copyright file's first line" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$(head -n1 "$copyright")"
grep -qx "License: Expat" "$copyright" || fail "the copyright file names no licence"
# The licence text, one space in, an empty line as " .".
expect_equal "the licence in the copyright file" "$(sed 's/^$/./; s/^/ /' "$arg_source/LICENSE")" \
    "$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2)"

note "the systemd unit"
unit=$root/usr/lib/systemd/system/kestle-directory.service
[[ -f $unit ]] || fail "no kestle-directory.service in the package"
for line in ExecStart=/usr/bin/kestle-directory RuntimeDirectory=kestle RuntimeDirectoryMode=0755; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
    # Checked with ExecStart pointing into the unpacked tree, since the
    # daemon is not installed at /usr/bin here.
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/kestle-directory.service"
    out=$(systemd-analyze verify --man=no "$work/kestle-directory.service" 2>&1) ||
        fail "systemd-analyze verify: $out"
    [[ -z $out ]] || fail "systemd-analyze verify: $out"
fi

if [[ $arg_static_runtime == ON ]]; then
    for program in usr/bin/kestle-serve usr/bin/kestle-directory; do
        if readelf -d "$root/$program" | grep -E 'NEEDED.*lib(stdc\+\+|gcc_s)'; then
            fail "$program needs the shared C++ runtime, which the package does not depend on"
        fi
    done
fi

note "run the unpacked programs"
for program in usr/bin/kestle-serve usr/bin/kestle-directory; do
    out=$(timeout 10 "$root/$program" --help) || fail "$program --help failed"
    [[ $out == usage:* ]] || fail "$program --help printed: $out"
done

socket=$work/dir.sock
export KESTLE_DIRECTORY=$socket
start_directory "$root/usr/bin/kestle-directory" "$socket"
serve_pid=$(timeout 10 "$root/usr/bin/kestle-serve" --daemon --service pkg.test --interface pkg.ITest \
    2>>"$work/serve.log") ||
    fail "the unpacked kestle-serve did not start"
started "$serve_pid"
expect_name_taken "$root/usr/bin/kestle-serve" pkg.test

tovik=$root/usr/bin/tovik
out=$(timeout 10 "$tovik" -h) || fail "tovik -h failed"
[[ $out == Usage:* ]] || fail "tovik -h printed: $out"
expect_equal "tovik check" "Service pkg.test: found" "$(timeout 10 "$tovik" check pkg.test)"
expect_equal "tovik list" "$(printf 'Found 1 services:\n0\tpkg.test: [pkg.ITest]')" \
    "$(timeout 10 "$tovik" list)"
out=$(timeout 10 "$tovik" call pkg.test 7 i32 7)
[[ $out == "Result: Parcel(32 bytes:"*" 00000007 "* ]] || fail "tovik call: $out"

note "build the example against the unpacked library"
export PKG_CONFIG_PATH=$root/usr/lib/pkgconfig
# shellcheck disable=SC2046  # pkg-config prints several words on purpose
"$arg_cxx" -std=c++20 "${sanitize_flags[@]}" "$arg_source/examples/counter_service.cpp" \
    -o "$work/counter" $(pkg-config --cflags --libs kestle) 2>"$work/cxx.log" ||
    fail "building against the package: $(cat "$work/cxx.log")"
"$work/counter" 2>"$work/counter.log" &
started $!
wait_for_line "$work/counter.log" "serving example.counter"
expect_name_taken "$root/usr/bin/kestle-serve" example.counter
note "ok"

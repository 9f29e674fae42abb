#!/usr/bin/env bash
# Every manual lints clean, renders through man(1) without a warning, says
# the project's version, and tovik(1) covers every command, call argument,
# intent key, exit status and the platform's directory setting.
#
# Arguments: source= version=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

manuals=("$arg_source"/man/tovik.1 "$arg_source"/man/kestle-serve.1 "$arg_source"/man/kestle-directory.8)
for manual in "${manuals[@]}"; do
    name=$(basename "$manual")
    [[ -f $manual ]] || fail "no manual $name"
    out=$(groff -man -ww -z "$manual" 2>&1) || fail "groff failed on $name: $out"
    [[ -z $out ]] || fail "groff -ww on $name: $out"
    if command -v mandoc >/dev/null; then
        out=$(mandoc -T lint "$manual" 2>&1) || fail "mandoc -T lint $name: $out"
        [[ -z $out ]] || fail "mandoc -T lint $name: $out"
    fi
    if command -v man >/dev/null; then
        out=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null) ||
            fail "man -l $name failed: $out"
        [[ -z $out ]] || fail "man --warnings -l $name: $out"
    fi
    head -n1 "$manual" | grep -qF "\"tovik $arg_version\"" ||
        fail "$name does not say version $arg_version in its .TH line"
done

# The words a reader looks for, as rendered text.
text=$(groff -man -Tutf8 -P-cbou "$arg_source/man/tovik.1" 2>/dev/null)
for word in list check call i32 s16 null intent action= data= type= launchFlags= component= \
    categories= KESTLE_DIRECTORY /run/kestle/directory "EXIT STATUS" EXAMPLES; do
    [[ $text == *"$word"* ]] || fail "tovik.1 does not mention $word"
done
for status in 0 10 20; do
    grep -qE "^ {7}$status( |$)" <<<"$text" || fail "tovik.1 does not list exit status $status"
done
note "ok"

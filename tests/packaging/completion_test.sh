#!/usr/bin/env bash
# Sources completion/tovik.bash into a bash, sets COMP_WORDS, COMP_CWORD,
# COMP_LINE and COMP_POINT as bash would for a line, calls the completion
# function and compares COMPREPLY. Service names come from a stand-in tovik
# on PATH that prints a canned listing, and from the real one against a
# private directory.
#
# Arguments: source= tovik= directory= serve=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"

script=$arg_source/completion/tovik.bash

mkdir "$work/bin"
cat >"$work/bin/tovik" <<'EOF'
#!/bin/sh
[ "$1" = list ] || exit 10
printf 'Found 4 services:\n'
printf '0\talpha: [example.IAlpha]\n'
printf '1\talpine: []\n'
printf '2\tmy service: [x: [y]]\n'
printf '3\tvendor:cam: [v.ICam]\n'
EOF
chmod +x "$work/bin/tovik"

# complete LINE: prints COMPREPLY for the cursor at the end of LINE, one
# offer per line. The line is split as readline splits it: at blanks that
# are not escaped, and around each run of '=' or ':'.
complete_line() {
    PATH=$1 bash -c '
        source "$1" || exit 1
        line=$2
        words=()
        rest=$line
        word="^[[:space:]]*((\\\\.|[^[:space:]=:\\\\])+|[=:]+)"
        while [[ $rest =~ $word ]]; do
            words+=("${BASH_REMATCH[1]}")
            rest=${rest:${#BASH_REMATCH[0]}}
        done
        # A blank at the end leaves the cursor on a new empty word.
        [[ $line == *[[:space:]] ]] && words+=("")
        COMP_WORDS=("${words[@]}")
        COMP_CWORD=$((${#words[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        case ${words[0]} in
            kestle-trace) _kestle_trace ;;
            *) _tovik ;;
        esac
        [[ ${#COMPREPLY[@]} -eq 0 ]] || printf "%s\n" "${COMPREPLY[@]}"
    ' complete_line "$script" "$2"
}

check() {
    local line=$1 expected=$2 actual
    actual=$(complete_line "$work/bin:$PATH" "$line") || fail "completing '$line' failed"
    expect_equal "completion of '$line'" "$expected" "$actual"
}

bash -c "source '$script' && complete -p tovik" | grep -q -- '-F _tovik tovik' ||
    fail "sourcing the script does not register _tovik for tovik"

n=$'\n'
check "tovik " "list${n}check${n}call"
check "tovik c" "check${n}call"
check "tovik -h " "list${n}check${n}call"
check "tovik check " "alpha${n}alpine${n}my\\ service${n}vendor:cam"
check "tovik check alp" "alpha${n}alpine"
check "tovik call my\\ s" "my\\ service"
# Readline replaces only what follows the last ':' typed.
check "tovik call vendor:c" "cam"
check "tovik list " ""
check "tovik call alpha " ""
check "tovik call alpha 7 " "i32${n}s16${n}null${n}intent"
check "tovik call alpha 7 i32 " ""
check "tovik call alpha 7 i32 -3 s" "s16"
check "tovik call alpha 7 null " "i32${n}s16${n}null${n}intent"
check "tovik call alpha 7 intent " "action=${n}data=${n}type=${n}launchFlags=${n}component=${n}categories="
check "tovik call alpha 7 s16 x intent action=VIEW c" "component=${n}categories="
# A value is free text: no key is offered inside it.
check "tovik call alpha 7 intent action=" ""
check "tovik call alpha 7 intent action=t" ""

socket=$work/dir.sock
export KESTLE_DIRECTORY=$socket
start_directory "$arg_directory" "$socket"
serve_pid=$(timeout 10 "$arg_serve" --daemon --service comp.one --interface c.IOne \
    --service comp.two 2>>"$work/serve.log") || fail "kestle-serve did not start"
started "$serve_pid"
mkdir "$work/real"
ln -s "$arg_tovik" "$work/real/tovik"
check "kestle-trace " "alpha${n}alpine${n}my\\ service${n}vendor:cam"
check "kestle-trace --json al" "alpha${n}alpine"
check "kestle-trace --c" "--count"
check "kestle-trace --data " ""
expected="comp.one${n}comp.two"
actual=$(complete_line "$work/real:$PATH" "tovik call comp.") || fail "completion failed"
expect_equal "names from the real tovik" "$expected" "$actual"
note "ok"

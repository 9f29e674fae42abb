# shellcheck shell=bash
# Shared by the packaging tests; sourced, not run.
#
# Every test takes KEY=VALUE arguments (see tests/packaging/CMakeLists.txt),
# works in a private temporary folder, talks to a directory of its own on a
# socket in that folder, and stops by PID whatever it started.

# The variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
set -euo pipefail

# The arguments, all given by tests/packaging/CMakeLists.txt.
arg_build="" arg_source="" arg_version="" arg_cmake="" arg_cpack="" arg_cxx=""
arg_tovik="" arg_directory="" arg_serve="" arg_trace="" arg_sanitize="" arg_static_runtime=""
arg_counter="" arg_visits="" arg_library=""
for kestle_arg in "$@"; do
    case $kestle_arg in
        build=* | source=* | version=* | cmake=* | cpack=* | cxx=* | tovik=* | directory=* | \
            serve=* | trace=* | sanitize=* | static_runtime=* | counter=* | visits=* | library=*)
            printf -v "arg_${kestle_arg%%=*}" '%s' "${kestle_arg#*=}"
            continue
            ;;
    esac
    echo "$0: unknown argument: $kestle_arg (expected KEY=VALUE)" >&2
    exit 2
done

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() {
    echo "-- $*"
}

# Short, so that socket paths stay far below the 108-byte limit.
work=$(mktemp -d "${TMPDIR:-/tmp}/kpkg.XXXXXX")
started_pids=()

# True while PID runs; a zombie (a child of ours not yet reaped) has stopped.
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${started_pids[@]}"; do
        for _ in $(seq 50); do
            running "$pid" || break
            sleep 0.1
        done
        if running "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# Records a PID for the cleanup.
started() {
    started_pids+=("$1")
}

# start_directory BINARY SOCKET: runs the directory in the background on
# SOCKET and leaves its PID in directory_pid.
start_directory() {
    local binary=$1 socket=$2
    directory_pid=$(timeout 10 "$binary" --socket "$socket" --daemon 2>>"$work/directory.log") ||
        fail "$binary --daemon did not start: $(cat "$work/directory.log")"
    [[ $directory_pid =~ ^[0-9]+$ ]] || fail "$binary --daemon printed '$directory_pid', not a PID"
    started "$directory_pid"
    [[ -S $socket ]] || fail "no socket at $socket once $binary went to the background"
}

# wait_for_line FILE TEXT: waits up to 10 s for a line holding TEXT.
wait_for_line() {
    local file=$1 text=$2
    for _ in $(seq 100); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no line '$text' in $file after 10 s: $(cat "$file" 2>/dev/null)"
}

# expect_name_taken KESTLE_SERVE NAME: a second registration of NAME must be
# refused, which proves that NAME is registered without needing tovik.
expect_name_taken() {
    local serve=$1 name=$2 out
    if out=$(timeout 10 "$serve" --service "$name" 2>&1); then
        fail "kestle-serve could register $name again"
    fi
    [[ $out == *"name taken"* ]] || fail "registering $name again: expected 'name taken', got: $out"
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

# Consumers of an instrumented libkestle need the same sanitizers.
sanitize_flags=()
if [[ -n $arg_sanitize ]]; then
    sanitize_flags=("-fsanitize=$arg_sanitize")
fi

# markdown_marked FILE MARK: prints, one after another, the fenced blocks of
# the Markdown FILE that follow a line <!-- MARK -->.
markdown_marked() {
    awk -v mark="<!-- $2 -->" '
        !inside && /^```/ { inside = 1; take = prev == mark; prev = $0; next }
        inside && /^```$/ { inside = 0; prev = $0; next }
        inside && take { print }
        { prev = $0 }
    ' "$1"
}

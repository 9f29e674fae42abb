#!/usr/bin/env bash
# Every manual lints clean, renders through man(1) without a warning and
# says the project's version; its EXAMPLES run against the real programs
# and print what they show (see examples.sh); and every entry of its EXIT
# STATUS is exercised by the cases below, which check what the manuals say
# of each status against the real programs. tovik(1) also covers every
# command, call argument, intent key and the platform's directory setting.
#
# Arguments: source= version= tovik= directory= serve= trace=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/packaging/examples.sh
source "$(dirname "$0")/examples.sh"

manuals=("$arg_source"/man/tovik.1 "$arg_source"/man/kestle-serve.1 "$arg_source"/man/kestle-trace.1
    "$arg_source"/man/kestle-directory.8)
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

rendered() {
    groff -man -Tutf8 -P-cbou "$1" 2>/dev/null
}

# The words a reader looks for, as rendered text.
text=$(rendered "$arg_source/man/tovik.1")
for word in list check call i32 s16 null intent action= data= type= launchFlags= component= \
    categories= KESTLE_DIRECTORY /run/kestle/directory "EXIT STATUS" EXAMPLES; do
    [[ $text == *"$word"* ]] || fail "tovik.1 does not mention $word"
done
for status in 0 10 20; do
    grep -qE "^ {7}$status( |$)" <<<"$text" || fail "tovik.1 does not list exit status $status"
done

problems=()

# --- the examples -----------------------------------------------------------
for manual in "${manuals[@]}"; do
    name=$(basename "$manual")
    roff_examples "$manual" >"$work/$name.examples" || fail "$name: the examples cannot be read"
    run_transcript "$name" "$work/$name.examples" ||
        problems+=("$name: the examples do not print what they show")
done

# --- each exit status, and what the examples do not show -------------------
declare -A covered=()

# verdict NAME PROBLEM: records the outcome of one case.
verdict() {
    local name=$1 problem=${2//$'\n'/ | }
    if [[ -n $problem ]]; then
        problems+=("$name:$problem")
    fi
    return 0
}

# case_run MANUAL STATUS NAME ERR OUT COMMAND...: runs COMMAND, bounded in
# time, and expects the exit status STATUS, standard error matching the
# glob ERR and standard output matching the glob OUT. A process id that a
# --daemon command prints is stopped at the end.
case_run() {
    local manual=$1 status=$2 name=$3 err=$4 out=$5 rc=0 problem=""
    shift 5
    covered[$manual]+=" $status"
    timeout 30 "$@" >"$work/case.out" 2>"$work/case.err" </dev/null || rc=$?
    local got_out got_err
    got_out=$(<"$work/case.out")
    got_err=$(<"$work/case.err")
    local word
    for word; do
        if [[ $word == --daemon && $got_out =~ ^[0-9]+$ ]]; then
            started "$got_out"
        fi
    done
    # Globs on purpose: ERR and OUT are patterns.
    # shellcheck disable=SC2053
    [[ $got_err == $err ]] || problem+=" standard error [$got_err], expected [$err];"
    # shellcheck disable=SC2053
    [[ $got_out == $out ]] || problem+=" standard output [$got_out], expected [$out];"
    [[ $rc == "$status" ]] || problem+=" exit status $rc, expected $status;"
    verdict "$name" "$problem"
}

# wait_exit PID: waits up to 10 s for the child PID to end and leaves its
# exit status, or "still running", in exit_rc.
wait_exit() {
    exit_rc=0
    for _ in $(seq 100); do
        running "$1" || break
        sleep 0.1
    done
    if running "$1"; then
        exit_rc="still running"
    else
        wait "$1" || exit_rc=$?
    fi
}

tovik=$arg_tovik
serve=$arg_serve
directory=$arg_directory
export KESTLE_DIRECTORY=$work/main/directory
mkdir -p "$work/main" "$work/spare"
start_directory "$directory" "$KESTLE_DIRECTORY"
calls=$work/main/calls.log
serve_pid=$(timeout 10 "$serve" --daemon --log "$calls" \
    --service e --interface t.IEcho \
    --service refuse --interface t.IRefuse --reply status:5 \
    --service nocode --interface t.INoCode --reply status:-3 \
    --service silent \
    --service broken --interface t.IBroken --query-status -1 \
    --service ctl --interface $'a\x1bb\x7fc\xc2\x85d' \
    --service hidden --interface $'a\xd8\x9cb\xe2\x80\x8ec\xe2\x80\xaed\xe2\x81\xa6e\xe2\x80\x8bf\xe2\x81\xa0g\xef\xbb\xbfh\xe2\x80\xa8i\xe2\x80\xa9j' \
    2>>"$work/serve.log") || fail "kestle-serve did not start: $(cat "$work/serve.log")"
started "$serve_pid"
crash_pid=$(timeout 10 "$serve" --daemon --service crash --interface t.ICrash --reply exit \
    2>>"$work/serve.log") || fail "kestle-serve did not start: $(cat "$work/serve.log")"
started "$crash_pid"

usage="Usage: tovik *"

# 0: the command ran, or the usage text was asked for.
case_run tovik.1 0 "tovik: a listing" "" $'Found 8 services:\n0\tbroken: []\n*' "$tovik" list extra
case_run tovik.1 0 "tovik: check, found" "" "Service e: found" "$tovik" check e extra
case_run tovik.1 0 "tovik: check, not found" "" "Service nope: not found" "$tovik" check nope
case_run tovik.1 0 "tovik: a call answered with status 0" "" "Result: Parcel(*" "$tovik" call e 1
case_run tovik.1 0 "tovik: -h" "" "$usage" "$tovik" -h list
case_run tovik.1 0 "tovik: -?" "" "$usage" "$tovik" "-?"
case_run tovik.1 0 "tovik: an unknown option letter" "*invalid option*" "$usage" "$tovik" -x
case_run tovik.1 0 "tovik: no command word" "" "$usage" "$tovik"
case_run tovik.1 0 "tovik: -- alone" "" "$usage" "$tovik" --

# 10: a wrong command line. The calls that are wrong use code 77
# (0x4d): none of them may reach the service.
case_run tovik.1 10 "tovik: a word that is no command" "tovik: Unknown command LIST" "$usage" "$tovik" LIST
case_run tovik.1 10 "tovik: check without a name" "tovik: No service specified for check" "$usage" \
    "$tovik" check
case_run tovik.1 10 "tovik: call without a name" "tovik: No service specified for call" "$usage" \
    "$tovik" call
case_run tovik.1 10 "tovik: call without a code" "tovik: No code specified for call" "$usage" \
    "$tovik" call e
case_run tovik.1 10 "tovik: i32 without a value" "tovik: no integer supplied for 'i32'" "$usage" \
    "$tovik" call e 77 i32 1 i32
case_run tovik.1 10 "tovik: s16 without a value" "tovik: no string supplied for 's16'" "$usage" \
    "$tovik" call e 77 s16
case_run tovik.1 10 "tovik: a word that is no keyword" "tovik: unknown option I32" "$usage" \
    "$tovik" call e 77 null I32 1
case_run tovik.1 10 "tovik: an argument without a key after an intent" "tovik: unknown option " \
    "$usage" "$tovik" call e 77 intent action=A ""
verdict "tovik: nothing is sent on an argument error" \
    "$(grep -F ' 0x0000004d ' "$calls" | sed 's/^/ sent: /')"

# 10: a service that does not exist.
for service in nope silent broken; do
    case_run tovik.1 10 "tovik: call to $service" "tovik: Service $service does not exist" "" \
        "$tovik" call "$service" 1 i32
done

# 10: a call that failed, after its result line.
case_run tovik.1 10 "tovik: a status of the service's own" "tovik: Call to refuse failed: status 5" \
    "Result: Parcel(empty)" "$tovik" call refuse 1
case_run tovik.1 10 "tovik: a refused code" "tovik: Call to nocode failed: unknown code" \
    "Result: Parcel(empty)" "$tovik" call nocode 1
case_run tovik.1 10 "tovik: a service that dies" "tovik: Call to crash failed: dead peer" \
    "Result: Parcel(error: dead peer)" "$tovik" call crash 1
big=$(head -c 100000 /dev/zero | tr '\0' x)
case_run tovik.1 10 "tovik: a call over 1 MiB" "tovik: Call to e failed: too large" \
    "Result: Parcel(error: too large)" "$tovik" call e 1 s16 "$big" s16 "$big" s16 "$big" \
    s16 "$big" s16 "$big" s16 "$big"

# 10: standard output cannot be written. A pipe without a reader ends the
# tool on SIGPIPE instead.
write_to() {
    exec "$1" list >"$2"
}
export -f write_to
# The functions' arguments are expanded by the bash that runs them.
# shellcheck disable=SC2016
if [[ -c /dev/full ]]; then
    case_run tovik.1 10 "tovik: a write error on standard output" \
        "tovik: write error: No space left on device" "" bash -c 'write_to "$0" /dev/full' "$tovik"
fi
closed_pipe() {
    mkfifo "$2"
    # Both ends open without blocking, then the reading one closed.
    # shellcheck disable=SC2094
    exec 4<>"$2" 5>"$2" 4<&-
    exec "$1" list >&5
}
export -f closed_pipe
# shellcheck disable=SC2016
case_run tovik.1 141 "tovik: a pipe without a reader" "" "" \
    bash -c 'closed_pipe "$0" "$1"' "$tovik" "$work/fifo"

# Text from services: every character that could break or disguise a line
# is a ?.
list=$("$tovik" list | cut -f2-)
verdict "tovik: control characters as ?" \
    "$(grep -qxF 'ctl: [a?b?c?d]' <<<"$list" || echo " listed as: $(grep ctl <<<"$list")")"
verdict "tovik: bidirectional, invisible and separator characters as ?" \
    "$(grep -qxF 'hidden: [a?b?c?d?e?f?g?h?i?j]' <<<"$list" || echo " listed as: $(grep hidden <<<"$list")")"

# 20: no directory at the address, whatever the arguments.
: >"$work/plain"
for address in "$work/none" "$work/plain"; do
    case_run tovik.1 20 "tovik: no directory at $(basename "$address")" \
        "tovik: Unable to get default service manager!" "" \
        env KESTLE_DIRECTORY="$address" "$tovik" -h
done

# 20: a directory that does not answer: a stopped one still takes
# connections but never answers the first exchange.
start_directory "$directory" "$work/spare/directory"
spare_directory=$directory_pid
kill -STOP "$spare_directory"
case_run tovik.1 20 "tovik: a directory that does not answer" \
    "tovik: Unable to get default service manager!" "" \
    env KESTLE_DIRECTORY="$work/spare/directory" "$tovik" list
kill -CONT "$spare_directory"

# kestle-trace.
trace=$arg_trace
case_run kestle-trace.1 0 "kestle-trace: --help" "" "usage: kestle-trace *" "$trace" --help
# The script's own arguments: expanded by the inner shell.
# shellcheck disable=SC2016
case_run kestle-trace.1 0 "kestle-trace: --count" "" "*demo.traced 0x00000001 data * -> ok*" \
    bash -c 'KESTLE_DIRECTORY=$1; export KESTLE_DIRECTORY
        host=$("$2" --daemon --service demo.traced --interface x) || exit 9
        "$3" --count 2 demo.traced & tracer=$!
        for _ in $(seq 100); do "$4" call demo.traced 1 >/dev/null; sleep 0.05
            kill -0 "$tracer" 2>/dev/null || break; done
        wait "$tracer"; rc=$?; kill "$host"; exit "$rc"' sh "$work/spare/directory" "$serve" "$trace" "$tovik"
case_run kestle-trace.1 1 "kestle-trace: a name that is not valid" \
    "kestle-trace: the directory refused the trace: invalid name" "" \
    env KESTLE_DIRECTORY="$work/spare/directory" "$trace" $'bad\x01'
case_run kestle-trace.1 2 "kestle-trace: an unknown option" "kestle-trace: *" "" "$trace" --bogus
case_run kestle-trace.1 20 "kestle-trace: no directory" "kestle-trace: no service directory at *" "" \
    env KESTLE_DIRECTORY="$work/nothing-here" "$trace" demo.echo

# 20: the directory lost in the middle of a listing. The first service
# answers the interface query late; while tovik waits for that answer the
# directory is killed, so the lookup of the second service fails.
covered[tovik.1]+=" 20"
serve_spare=$(timeout 10 env KESTLE_DIRECTORY="$work/spare/directory" "$serve" --daemon \
    --log "$work/spare/calls.log" --service a1 --interface x --delay 3000 \
    --service a2 --interface y 2>>"$work/serve.log") || fail "kestle-serve on the spare directory"
started "$serve_spare"
KESTLE_DIRECTORY=$work/spare/directory timeout 30 "$tovik" list \
    >"$work/lost.out" 2>"$work/lost.err" &
lister=$!
wait_for_line "$work/spare/calls.log" "a1 0x5f4e5446"
kill -KILL "$spare_directory"
rc=0
wait "$lister" || rc=$?
problem=""
[[ $rc == 20 ]] || problem+=" exit status $rc, expected 20;"
[[ $(<"$work/lost.err") == "tovik: Lost the service manager: "?* ]] ||
    problem+=" standard error [$(<"$work/lost.err")];"
# The lines it had printed stay: the header and the service it had shown.
[[ $(<"$work/lost.out") == $'Found 2 services:\n0\ta1: [x]' ]] ||
    problem+=" standard output [$(<"$work/lost.out")], expected the header and a1's line;"
verdict "tovik: the directory lost during a listing" "$problem"
rm -f "$work/spare/directory"

# kestle-serve.
case_run kestle-serve.1 0 "kestle-serve: --help" "" "usage: kestle-serve *" "$serve" --help
case_run kestle-serve.1 0 "kestle-serve: --daemon" "" "[0-9]*" \
    "$serve" --daemon --service s0 --interface t.I
case_run kestle-serve.1 1 "kestle-serve: no directory" "kestle-serve: *" "" \
    env KESTLE_DIRECTORY="$work/none" "$serve" --service s1
case_run kestle-serve.1 1 "kestle-serve: a name taken" "kestle-serve: *name taken*" "" \
    "$serve" --service e
case_run kestle-serve.1 1 "kestle-serve: a name that is not valid" "kestle-serve: *invalid name*" "" \
    "$serve" --service $'a\x01b'
case_run kestle-serve.1 1 "kestle-directory: a name with an invisible character" \
    "kestle-serve: *invalid name*" "" "$serve" --daemon --service $'a\xe2\x80\x8bb'
case_run kestle-serve.1 1 "kestle-serve: a log that cannot be opened" "kestle-serve: *" "" \
    "$serve" --log "$work/none/log" --service s2
case_run kestle-serve.1 2 "kestle-serve: an unknown option" "kestle-serve: *" "" \
    "$serve" --service s3 --bogus
case_run kestle-serve.1 2 "kestle-serve: no --service" "kestle-serve: *" "" "$serve"
case_run kestle-serve.1 2 "kestle-serve: --delay over its limit says the limit" \
    "kestle-serve: *3600000*" "" "$serve" --service s4 --delay 3600001
case_run kestle-serve.1 2 "kestle-serve: the same --service twice" "kestle-serve: *" "" \
    "$serve" --daemon --service s5 --service s5
case_run kestle-serve.1 2 "kestle-serve: a --service name that is not UTF-8" "kestle-serve: *" "" \
    "$serve" --daemon --service $'s6\xff'

# The directory goes away under a host and another takes its place: the
# host says so, keeps running, and registers its name with the new one.
start_directory "$directory" "$work/spare/directory"
KESTLE_DIRECTORY=$work/spare/directory "$serve" --service orphan 2>"$work/orphan.err" &
orphan=$!
started "$orphan"
found_orphan() {
    for _ in $(seq 100); do
        [[ $(KESTLE_DIRECTORY=$work/spare/directory "$tovik" check orphan) == *": found" ]] &&
            return 0
        sleep 0.1
    done
    return 1
}
found_orphan || fail "kestle-serve --service orphan did not register"
kill -TERM "$directory_pid"
wait_for_line "$work/orphan.err" "lost the service directory"
# The host sees its connection close before the old directory has let go
# of its lock: the new one would find it still running.
for _ in $(seq 100); do
    running "$directory_pid" || break
    sleep 0.1
done
running "$directory_pid" && fail "the directory did not stop within 10 s of SIGTERM"
start_directory "$directory" "$work/spare/directory"
problem=""
found_orphan || problem+=" the name did not come back;"
wait_for_line "$work/orphan.err" "registered again"
running "$orphan" || problem+=" it exited;"
verdict "kestle-serve: the directory goes away and comes back" "$problem"
kill -TERM "$orphan"
wait_exit "$orphan"

# kestle-directory.
socket=$work/main/directory
verdict "kestle-directory: the socket's mode" \
    "$([[ $(stat -c %a "$socket") == 666 ]] || echo " mode $(stat -c %a "$socket")")"
verdict "kestle-directory: the lock file beside the socket" \
    "$([[ -e $socket.lock ]] || echo " no $socket.lock while the daemon runs")"
case_run kestle-directory.8 0 "kestle-directory: --help" "" "usage: kestle-directory *" \
    "$directory" --help
case_run kestle-directory.8 1 "kestle-directory: already running" "kestle-directory: *already running*" \
    "" "$directory" --socket "$socket" --daemon
case_run kestle-directory.8 1 "kestle-directory: a folder that does not exist" "kestle-directory: *" "" \
    "$directory" --socket "$work/none/directory"
case_run kestle-directory.8 1 "kestle-directory: a file that is not a socket" "kestle-directory: *" "" \
    "$directory" --socket "$work/plain"
case_run kestle-directory.8 2 "kestle-directory: an unknown option" "kestle-directory: *" "" \
    "$directory" --bogus
case_run kestle-directory.8 2 "kestle-directory: a user id that is not a number" "kestle-directory: *" "" \
    "$directory" --allow-uid me

# 0: SIGTERM stops it and removes the socket.
covered[kestle-directory.8]+=" 0"
"$directory" --socket "$work/spare/stopped" 2>"$work/stopped.log" &
stopped=$!
started "$stopped"
wait_for_line "$work/stopped.log" "listening on"
# The line comes before the daemon handles SIGTERM itself; once it answers,
# its loop is set up.
for _ in $(seq 100); do
    KESTLE_DIRECTORY=$work/spare/stopped "$tovik" list >/dev/null 2>&1 && break
    sleep 0.1
done
kill -TERM "$stopped"
wait_exit "$stopped"
verdict "kestle-directory: SIGTERM" \
    "$([[ $exit_rc == 0 ]] || echo " exit status $exit_rc, expected 0")$([[ ! -e $work/spare/stopped ]] || echo " the socket is left")"

# Every status that a manual's EXIT STATUS lists has a case above.
for manual in "${manuals[@]}"; do
    name=$(basename "$manual")
    statuses=$(rendered "$manual" | sed -n '/^EXIT STATUS/,/^[A-Z]/p' | grep -oE '^ {7}[0-9]+( |$)' | tr -d ' ')
    [[ -n $statuses ]] || problems+=("$name: no exit status found in EXIT STATUS")
    for status in $statuses; do
        [[ " ${covered[$name]:-} " == *" $status "* ]] ||
            problems+=("$name: exit status $status has no case in this test")
    done
done

if ((${#problems[@]} > 0)); then
    printf 'FAIL: %s\n' "${problems[@]}" >&2
    fail "${#problems[@]} cases do not hold"
fi
note "ok"

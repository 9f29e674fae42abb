# shellcheck shell=bash
# Runs the examples that a manual or the README shows, against the real
# programs, and compares what they print. Sourced after lib.sh.
#
# An example is a transcript: a command after the prompt "$ ", then the
# lines it prints, standard output and standard error together, up to the
# next prompt.
# - A command whose line ends in "\" goes on over the next line.
# - A command with --daemon prints a process id: a line of digits that it
#   shows matches any process id, and later commands that name that number
#   get the real one, so that "kill 4242" stops what the example started.
# - "echo $?" shows the status of the command before it, as in a shell.
# All the commands of one transcript run in one bash, in order, so that
# variables and exports carry over, each with standard input from
# /dev/null, with PATH leading to the programs under test first, TMPDIR in
# the test's folder, and KESTLE_DIRECTORY naming a socket that does not
# exist, so that an example that forgets to start its own directory fails
# instead of reaching the machine's.

# The arguments arg_* come from lib.sh.
# shellcheck disable=SC2154
# roff_examples MANUAL: prints the .EX/.EE blocks of MANUAL that begin with
# the prompt "$ ", one after another, with the roff escapes resolved.
# Blocks that begin with the root prompt "# " need the system's service
# manager and are not run. An escape or a request that this does not know
# is an error, so that what runs is what the reader sees.
roff_examples() {
    awk '
        BEGIN {
            # The escapes that the examples use, and what they print.
            single["-"] = "-"; single["e"] = "\\"; single["&"] = ""
            named["aq"] = "\047"; named["dq"] = "\""; named["ga"] = "`"
            named["ti"] = "~"; named["ha"] = "^"
        }
        function unescape(line,    out, c) {
            out = ""
            while (line != "") {
                c = substr(line, 1, 1)
                line = substr(line, 2)
                if (c != "\\") {
                    out = out c
                    continue
                }
                c = substr(line, 1, 1)
                line = substr(line, 2)
                if (c in single) {
                    out = out single[c]
                } else if (c == "(" && substr(line, 1, 2) in named) {
                    out = out named[substr(line, 1, 2)]
                    line = substr(line, 3)
                } else {
                    bad = "unknown escape \\" c " in: " $0
                    exit 1
                }
            }
            return out
        }
        /^\.EX/ { inside = 1; first = 1; run = 0; next }
        /^\.EE/ { inside = 0; next }
        !inside { next }
        first {
            first = 0
            run = substr($0, 1, 2) == "$ "
        }
        !run { next }
        /^[.\047]/ { bad = "a roff request inside an example: " $0; exit 1 }
        { print unescape($0) }
        END {
            if (bad != "") {
                print FILENAME ": " bad > "/dev/stderr"
                exit 1
            }
        }
    ' "$1"
}

# markdown_example FILE HEADING: prints the first ```console block after
# the line HEADING of the Markdown FILE.
markdown_example() {
    awk -v heading="$2" '
        $0 == heading { found = 1; next }
        found && !inside && /^```console$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { print }
    ' "$1"
}

# lines LINE...: prints each LINE with a newline; nothing for none.
lines() {
    (($# == 0)) || printf '%s\n' "$@"
}

# run_transcript NAME TRANSCRIPT_FILE [DIR]: runs the transcript, in DIR
# when given, and compares. Every difference is reported on standard
# error; the status is 1 when there is one.
run_transcript() {
    local name=$1 transcript=$2 cwd=${3:-$work}
    local dir=$work/examples/$name
    mkdir -p "$dir" "$work/tmp"
    local -a lines
    mapfile -t lines <"$transcript"
    [[ ${#lines[@]} -gt 0 ]] || fail "$name: no example to run"

    # Split into commands and the output each must print.
    local count=0 line continued=0
    for line in "${lines[@]}"; do
        if ((continued)); then
            printf '\n%s' "$line" >>"$dir/cmd.$count"
        elif [[ $line == '$ '* ]]; then
            count=$((count + 1))
            printf '%s' "${line#'$ '}" >"$dir/cmd.$count"
            : >"$dir/expect.$count"
        else
            ((count > 0)) || fail "$name: output before the first command: $line"
            printf '%s\n' "$line" >>"$dir/expect.$count"
            continue
        fi
        continued=0
        [[ $line == *\\ ]] && continued=1
    done
    ((continued)) && fail "$name: the last command goes on past the end"

    # The runner's own names begin with __ex_ so that the examples' cannot
    # clash with them.
    cat >"$dir/run.sh" <<'EOF'
__ex_dir=$1
__ex_count=$2
__ex_status() { return "$1"; }
declare -A __ex_pid=()
__ex_rc=0
for ((__ex_i = 1; __ex_i <= __ex_count; __ex_i++)); do
    __ex_cmd=$(<"$__ex_dir/cmd.$__ex_i")
    for __ex_shown in "${!__ex_pid[@]}"; do
        __ex_cmd=$(sed -E "s/(^|[^0-9])$__ex_shown([^0-9]|\$)/\\1${__ex_pid[$__ex_shown]}\\2/g" <<<"$__ex_cmd")
    done
    __ex_status "$__ex_rc"
    eval "$__ex_cmd" >"$__ex_dir/out.$__ex_i" 2>&1 </dev/null
    __ex_rc=$?
    if [[ $__ex_cmd == *--daemon* ]]; then
        mapfile -t __ex_shown_pids < <(grep -xE '[0-9]+' "$__ex_dir/expect.$__ex_i")
        mapfile -t __ex_real_pids < <(grep -xE '[0-9]+' "$__ex_dir/out.$__ex_i")
        for __ex_k in "${!__ex_real_pids[@]}"; do
            echo "${__ex_real_pids[$__ex_k]}" >>"$__ex_dir/pids"
            [[ -n ${__ex_shown_pids[$__ex_k]:-} ]] &&
                __ex_pid[${__ex_shown_pids[$__ex_k]}]=${__ex_real_pids[$__ex_k]}
        done
    fi
done
EOF
    local bin=$work/bin
    mkdir -p "$bin"
    ln -sf "$arg_tovik" "$bin/tovik"
    ln -sf "$arg_directory" "$bin/kestle-directory"
    ln -sf "$arg_serve" "$bin/kestle-serve"
    [[ -z ${arg_trace:-} ]] || ln -sf "$arg_trace" "$bin/kestle-trace"
    local rc=0 pid
    (
        cd "$cwd" &&
            PATH=$bin:$PATH TMPDIR=$work/tmp KESTLE_DIRECTORY=$work/no-directory \
                timeout 120 bash "$dir/run.sh" "$dir" "$count"
    ) || rc=$?
    if [[ -f $dir/pids ]]; then
        while read -r pid; do started "$pid"; done <"$dir/pids"
    fi
    ((rc == 124)) && fail "$name: the examples did not end within 120 s"

    # Compare; a line of digits that a --daemon command printed is its PID.
    local i k differ=0
    local -a expect actual
    for ((i = 1; i <= count; i++)); do
        mapfile -t expect <"$dir/expect.$i"
        mapfile -t actual <"$dir/out.$i"
        if [[ $(<"$dir/cmd.$i") == *--daemon* ]]; then
            for k in "${!actual[@]}"; do
                [[ ${actual[$k]} =~ ^[0-9]+$ && ${expect[$k]:-} =~ ^[0-9]+$ ]] &&
                    actual[k]=${expect[$k]}
            done
        fi
        if [[ "${expect[*]@Q}" != "${actual[*]@Q}" ]]; then
            differ=1
            {
                echo "FAIL: $name: \$ $(<"$dir/cmd.$i")"
                diff -u --label expected --label actual <(lines "${expect[@]}") \
                    <(lines "${actual[@]}") || true
            } >&2
        fi
    done
    if ((differ)); then
        return 1
    fi
    note "$name: $count commands print what they show"
}

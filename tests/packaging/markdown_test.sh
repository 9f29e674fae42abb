#!/usr/bin/env bash
# Every fenced block of the README and of docs/services.md runs as it is
# written there, extracted from the Markdown, or says why it does not: a
# comment on the line before a block tells how it is checked.
# - No comment: a ```console block, a transcript (see examples.sh). The
#   transcripts of one file run in order in one shell, in a source tree
#   whose build/release/bin holds the programs under test.
# - <!-- compiled: alone -->: a whole program. It is built against
#   libkestle, run without a directory (it must fail cleanly, status 1),
#   and run with one: it serves until SIGTERM, then exits 0.
# - <!-- compiled: FRAME -->: a fragment, built in
#   tests/packaging/snippets/FRAME.cpp in place of its "// SNIPPET" line.
# - <!-- output of: scripts/demo -->: what the demo prints, run on the
#   programs under test.
# - <!-- run by: SCRIPT -->: SCRIPT extracts and runs the block itself.
# - <!-- not run: REASON -->: not run, for that reason.
# Any other block fails the test.
#
# Arguments: source= build= cxx= tovik= directory= serve= trace= counter= visits= library= sanitize=
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/packaging/examples.sh
source "$(dirname "$0")/examples.sh"

tree=$work/src
mkdir -p "$tree/build/release/bin"
for program in "$arg_tovik" "$arg_directory" "$arg_serve" "$arg_trace" "$arg_counter" "$arg_visits"; do
    ln -s "$program" "$tree/build/release/bin/$(basename "$program")"
done

problems=()

# compile NAME SOURCE FRAME: builds SOURCE, alone or in FRAME; the program
# is NAME.bin.
compile() {
    local name=$1 source=$2 frame=$3 unit=$work/$1.cpp
    local -a flags=(-std=c++20 -Wall -Wextra -Werror "${sanitize_flags[@]}" -I"$arg_source/platform")
    if [[ $frame == alone ]]; then
        cp "$source" "$unit"
    else
        local template=$arg_source/tests/packaging/snippets/$frame.cpp
        [[ -f $template ]] || { problems+=("$name: no frame $frame"); return 1; }
        grep -qx '    // SNIPPET' "$template" || fail "$template has no '    // SNIPPET' line"
        # Values that a fragment shows and leaves unused are its point.
        flags+=(-Wno-unused-variable -Wno-unused-but-set-variable)
        awk -v snippet="$source" '
            $0 == "    // SNIPPET" { while ((getline line < snippet) > 0) print line; next }
            { print }
        ' "$template" >"$unit"
    fi
    "$arg_cxx" "${flags[@]}" "$unit" "$arg_library" -o "$work/$name.bin" 2>"$work/$name.log" || {
        problems+=("$name does not compile: $(head -n 20 "$work/$name.log")")
        return 1
    }
}

# run_alone NAME: the program NAME.bin fails cleanly without a directory,
# and with one serves until SIGTERM, then exits 0.
run_alone() {
    local name=$1 program=$work/$1.bin rc=0
    KESTLE_DIRECTORY=$work/none timeout 10 "$program" >"$work/$name.out" 2>&1 || rc=$?
    [[ $rc == 1 && $(wc -l <"$work/$name.out") == 1 ]] ||
        problems+=("$name without a directory: exit status $rc, output [$(<"$work/$name.out")]")
    local socket=$work/$name.sock
    start_directory "$arg_directory" "$socket"
    local directory=$directory_pid
    KESTLE_DIRECTORY=$socket "$program" 2>"$work/$name.err" &
    local pid=$!
    started "$pid"
    local listed=""
    for _ in $(seq 100); do
        listed=$(KESTLE_DIRECTORY=$socket "$arg_tovik" list 2>&1) || true
        [[ $listed == "Found 1 services:"* ]] && break
        sleep 0.1
    done
    [[ $listed == "Found 1 services:"* ]] || problems+=("$name registers nothing: [$listed]")
    kill -TERM "$pid"
    rc=0
    wait "$pid" || rc=$?
    [[ $rc == 0 ]] || problems+=("$name on SIGTERM: exit status $rc, expected 0: $(<"$work/$name.err")")
    kill -TERM "$directory"
}

# check_markdown FILE: every block of FILE (relative to the source tree).
check_markdown() {
    local file=$1 blocks=$work/blocks/$1
    mkdir -p "$blocks"
    local count
    count=$(awk -v out="$blocks" '
        !inside && /^```/ {
            n++
            inside = 1
            printf "%s", substr($0, 4) > (out "/" n ".lang")
            close(out "/" n ".lang")
            mark = ""
            if (prev ~ /^<!-- .* -->$/) {
                mark = substr(prev, 6, length(prev) - 9)
            }
            printf "%s", mark > (out "/" n ".mark")
            close(out "/" n ".mark")
            printf "%s", NR > (out "/" n ".line")
            close(out "/" n ".line")
            printf "" > (out "/" n ".text")
            next
        }
        inside && /^```$/ { inside = 0; close(out "/" n ".text"); prev = $0; next }
        inside { print >> (out "/" n ".text"); next }
        { prev = $0 }
        END {
            if (inside) {
                print FILENAME ": a block that does not end" > "/dev/stderr"
                exit 1
            }
            print n + 0
        }
    ' "$arg_source/$file") || fail "$file: the blocks cannot be read"
    ((count > 0)) || fail "$file: no blocks"

    local i lang mark where transcript runs=0
    transcript=$work/$(basename "$file").console
    : >"$transcript"
    for ((i = 1; i <= count; i++)); do
        lang=$(<"$blocks/$i.lang")
        mark=$(<"$blocks/$i.mark")
        where="$file:$(<"$blocks/$i.line")"
        case $mark in
            "")
                if [[ $lang == console ]]; then
                    cat "$blocks/$i.text" >>"$transcript"
                    runs=$((runs + 1))
                else
                    problems+=("$where: a block that is neither run nor marked as not run")
                fi
                ;;
            "not run: "?*)
                note "$where: not run: ${mark#not run: }"
                ;;
            "compiled: "?*)
                if [[ $lang != cpp ]]; then
                    problems+=("$where: compiled, but not a cpp block")
                elif compile "block$i" "$blocks/$i.text" "${mark#compiled: }"; then
                    [[ ${mark#compiled: } == alone ]] && run_alone "block$i"
                    note "$where: compiled (${mark#compiled: })"
                fi
                ;;
            "output of: scripts/demo")
                local shown actual
                shown=$(<"$blocks/$i.text")
                actual=$(cd "$arg_source" && KESTLE_DEMO_PROGRAMS=$tree/build/release/bin \
                    TMPDIR=$work timeout 60 scripts/demo 2>&1) ||
                    problems+=("$where: scripts/demo failed")
                if [[ $shown != "$actual" ]]; then
                    problems+=("$where: scripts/demo prints otherwise:
$(diff -u --label shown --label printed <(echo "$shown") <(echo "$actual"))")
                else
                    note "$where: what scripts/demo prints"
                fi
                ;;
            "run by: "?*)
                local script=$arg_source/${mark#run by: }
                if [[ -f $script ]] && grep -qF -- "\"$mark\"" "$script"; then
                    note "$where: run by ${mark#run by: }"
                else
                    problems+=("$where: ${mark#run by: } does not run the blocks marked '$mark'")
                fi
                ;;
            *)
                problems+=("$where: a mark this test does not know: $mark")
                ;;
        esac
    done
    if ((runs > 0)); then
        run_transcript "$file" "$transcript" "$tree" ||
            problems+=("$file: the transcripts do not print what they show")
    fi
}

check_markdown README.md
check_markdown docs/services.md

if ((${#problems[@]} > 0)); then
    printf 'FAIL: %s\n' "${problems[@]}" >&2
    fail "${#problems[@]} blocks do not hold"
fi
note "ok"

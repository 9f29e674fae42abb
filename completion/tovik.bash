# shellcheck shell=bash
# bash completion for tovik
#
#   tovik <TAB>                      list check call
#   tovik check|call <TAB>           the services registered right now
#   tovik call SERVICE CODE <TAB>    i32 s16 null intent
#   tovik call ... intent <TAB>      action= data= type= launchFlags= component= categories=
#   kestle-trace <TAB>               the services registered right now (options after -)
#
# Installed as bash-completion/completions/tovik and .../kestle-trace, or
# sourced by hand.

# Prints the names of the registered services, one per line, from the
# listing "I<TAB>NAME: [IFACE]". The listing asks every service in turn, so
# it is cut off after a moment rather than hang the shell on a slow one; the
# names printed by then are still offered.
_tovik_services() {
    local tovik=$1 line name
    local -a run=("$tovik" list)
    if type -P timeout >/dev/null; then
        run=(timeout 2 "$tovik" list)
    fi
    while IFS= read -r line; do
        [[ $line == *$'\t'* ]] || continue # the header line
        name=${line#*$'\t'}
        if [[ $name == *": ["* ]]; then
            # The first ": [" ends the name: an interface name is free text
            # that the service reports, so it may hold one too.
            name=${name%%": ["*}
        else
            # Cut off before its interface name was printed.
            name=${name%": "}
        fi
        [[ -n $name ]] && printf '%s\n' "$name"
    done < <("${run[@]}" 2>/dev/null)
}

_tovik() {
    local -a words=()
    local cword=0 i

    # Put back together what readline split at '=' and ':' (they may be
    # part of an intent argument or of a service name): a run of those
    # characters is glued to the words it touches in the command line.
    local line=${COMP_LINE-} pos=0 w gap glue=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        gap=0
        while [[ ${line:pos:1} == [[:space:]] ]]; do
            pos=$((pos + 1))
            gap=1
        done
        pos=$((pos + ${#w}))
        if ((i > 0 && !gap)) && [[ $glue == 1 || $w =~ ^[=:]+$ ]]; then
            words[${#words[@]} - 1]+=$w
        else
            words+=("$w")
        fi
        [[ $w =~ ^[=:]+$ ]] && glue=1 || glue=0
        ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    done
    local cur=${words[cword]-}
    COMPREPLY=()

    # Options come only before the command word.
    local cmd=1
    while ((cmd < cword)) && [[ ${words[cmd]} == -* ]]; do
        if [[ ${words[cmd]} == -- ]]; then
            cmd=$((cmd + 1))
            break
        fi
        cmd=$((cmd + 1))
    done

    if ((cword == cmd)); then
        if [[ $cur == -* ]]; then
            local option
            for option in -h '-?'; do
                [[ $option == "$cur"* ]] && COMPREPLY+=("$option")
            done
        else
            mapfile -t COMPREPLY < <(compgen -W 'list check call' -- "$cur")
        fi
        return 0
    fi

    local command=${words[cmd]}
    case $command in
        check | call) ;;
        *) return 0 ;;
    esac

    if ((cword == cmd + 1)); then
        _tovik_complete_service "${words[0]}" "$cur"
        return 0
    fi
    [[ $command == call ]] || return 0
    # The code: a number of the service's own, nothing to offer.
    ((cword == cmd + 2)) && return 0

    # Walk the arguments before the cursor: i32 and s16 take a value, null
    # stands alone, and intent takes everything after it.
    i=$((cmd + 3))
    while ((i < cword)); do
        case ${words[i]} in
            i32 | s16)
                ((i + 1 == cword)) && return 0 # their value
                i=$((i + 2))
                ;;
            intent)
                if [[ $cur != *=* ]]; then
                    mapfile -t COMPREPLY < <(compgen -W 'action= data= type= launchFlags= component= categories=' -- "$cur")
                    # The value follows the '=' directly.
                    compopt -o nospace 2>/dev/null
                fi
                return 0
                ;;
            *) i=$((i + 1)) ;;
        esac
    done
    mapfile -t COMPREPLY < <(compgen -W 'i32 s16 null intent' -- "$cur")
    return 0
}

# Offers the registered names that start with what is typed, quoted for the
# shell. Readline replaces only the text after the last '=' or ':' typed, so
# each offer holds the rest of the name from there.
_tovik_complete_service() {
    local tovik=$1 cur=$2 name
    # A tovik named with a path is the one asked; else the one on PATH.
    [[ $tovik == */* && -x $tovik ]] || tovik=tovik
    local typed=${cur//\\/}
    local tail=${typed##*[=:]}
    local skip=$((${#typed} - ${#tail}))
    while IFS= read -r name; do
        [[ $name == "$typed"* ]] || continue
        COMPREPLY+=("$(printf '%q' "${name:skip}")")
    done < <(_tovik_services "$tovik")
}

complete -F _tovik tovik

# kestle-trace [--json] [--data N] [--count N] [NAME]...: its options, and
# the names registered now, as tovik lists them.
_kestle_trace() {
    local cur=${COMP_WORDS[COMP_CWORD]-} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        --data | --count) return 0 ;; # a number
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--json --data --count --help' -- "$cur")
        return 0
    fi
    _tovik_complete_service tovik "$cur"
}

complete -F _kestle_trace kestle-trace

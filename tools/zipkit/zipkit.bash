# bash completion for zipkit: subcommands, their options and the values of
# --method and --encryption, archives, and the entry names of the archive on
# the line (from `zipkit list -0`).

_zipkit_options() {
    case $1 in
        list) echo "--names -0 --null -v --verbose --json -q --quiet -O --names-from --recover" ;;
        cat) echo "-O --names-from -q --quiet --recover" ;;
        extract) echo "-d --dir -x --exclude -j --junk-paths --overwrite --keep -u --update --freshen --keep-setuid --links-anywhere -O --names-from --threads -q --quiet -v --verbose --recover" ;;
        add) echo "--as -i --include -x --exclude --replace --follow -u --update --freshen --threads --method --compress-all --encrypt --encryption --rewrite -q --quiet -v --verbose" ;;
        rm) echo "-O --names-from -q --quiet -v --verbose" ;;
        mv) echo "-O --names-from" ;;
        comment) echo "--set --remove -O --names-from --rewrite" ;;
        test) echo "-O --names-from --threads -q --quiet -v --verbose --recover" ;;
        repair) echo "-o --output -q --quiet" ;;
    esac
}

# The options whose value is the next word.
_zipkit_takes_value() {
    case $1 in
        -d | --dir | -o | --output | --as | --set | -i | --include | -x | --exclude | --threads | --method | --encryption | -O | --names-from) return 0 ;;
    esac
    return 1
}

# The methods or encryptions ($1) the tool on the line writes, as its
# --version names them.
_zipkit_written() {
    "${COMP_WORDS[0]}" --version 2> /dev/null | sed -n "s/^writes $1: //p"
}

_zipkit() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "list cat extract add rm mv comment test repair -h --help --version" -- "$cur"))
        return
    fi
    local subcommand=${COMP_WORDS[1]}
    case $prev in
        -d | --dir)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        -o | --output)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --method)
            COMPREPLY=($(compgen -W "$(_zipkit_written methods)" -- "$cur"))
            return
            ;;
        --encryption)
            COMPREPLY=($(compgen -W "$(_zipkit_written encryptions)" -- "$cur"))
            return
            ;;
    esac
    if _zipkit_takes_value "$prev"; then
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zipkit_options "$subcommand") -h --help" -- "$cur"))
        # add's archive - is standard output, its path - standard input.
        if [[ $subcommand == add && $cur == - ]]; then
            COMPREPLY+=(-)
        fi
        return
    fi
    # The archive is the first word after the subcommand that is neither an
    # option nor an option's value.
    local archive="" i
    for ((i = 2; i < COMP_CWORD; i++)); do
        if _zipkit_takes_value "${COMP_WORDS[i]}"; then
            ((i++))
        elif [[ ${COMP_WORDS[i]} != -* ]]; then
            archive=${COMP_WORDS[i]}
            break
        fi
    done
    if [[ -z $archive || $subcommand == add || $subcommand == repair ]]; then
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    # Matched here rather than by compgen -W, which would expand the names;
    # read NUL-separated, so that a name holding a newline stays one name.
    local name
    COMPREPLY=()
    while IFS= read -r -d '' name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done < <("${COMP_WORDS[0]}" list -0 -- "$archive" 2> /dev/null)
}

complete -F _zipkit zipkit

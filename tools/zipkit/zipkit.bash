# bash completion for zipkit: subcommands, their options, archives, and the
# entry names of the archive on the line (from `zipkit list --names`).

_zipkit_options() {
    case $1 in
        list) echo "--names -v --verbose --json" ;;
        cat) echo "" ;;
        extract) echo "-d --dir --overwrite --keep --keep-setuid --threads -q --quiet -v --verbose" ;;
        add) echo "--as -i --include -x --exclude --replace --follow -u --update --freshen --threads --method --compress-all --encrypt --encryption -q --quiet -v --verbose" ;;
        rm) echo "-q --quiet -v --verbose" ;;
        mv) echo "" ;;
        comment) echo "--set --remove" ;;
        test) echo "--threads -q --quiet -v --verbose" ;;
    esac
}

_zipkit() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "list cat extract add rm mv comment test -h --help --version" -- "$cur"))
        return
    fi
    local subcommand=${COMP_WORDS[1]}
    case $prev in
        -d | --dir)
            compopt -o filenames 2> /dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        --as | --set | -i | --include | -x | --exclude) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_zipkit_options "$subcommand") -h --help" -- "$cur"))
        return
    fi
    # The archive is the first word after the subcommand that is no option.
    local archive="" i
    for ((i = 2; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -d | --dir | --as | --set | -i | --include | -x | --exclude) ((i++)) ;;
            -*) ;;
            *)
                archive=${COMP_WORDS[i]}
                break
                ;;
        esac
    done
    if [[ -z $archive || $subcommand == add ]]; then
        compopt -o filenames 2> /dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    # Matched here rather than by compgen -W, which would expand the names.
    local name
    COMPREPLY=()
    while IFS= read -r name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done < <("${COMP_WORDS[0]}" list --names -- "$archive" 2> /dev/null)
}

complete -F _zipkit zipkit

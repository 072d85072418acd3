# bash completion for kwx: its options before the names, PDFs and containers after them
_kwx() {
    local cur prev i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $prev == -T ]]; then
        COMPREPLY=($(compgen -W "0 1 2 4 8" -- "$cur"))
        return
    fi
    # Options only while every word before this one is an option.
    local options_done=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) options_done=1; break ;;
            -T) ((i++)) ;;
            -a|-x|-c|-d|-z|-f|-k|-m|-t|-l|-v|-q|-h|-V|--help|--version) ;;
            *) options_done=1; break ;;
        esac
    done
    if [[ -z $options_done && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-a -x -c -d -z -f -k -m -t -l -T -v -q -h -V --help --version --" -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -X '!*.[pP][dD][fF]' -- "$cur") $(compgen -f -X '!*.[kK][wW][xX]' -- "$cur")
               $(compgen -d -- "$cur"))
}
complete -F _kwx kwx

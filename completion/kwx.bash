# bash completion for kwx: its options before the names, PDFs, containers and directories after them
_kwx() {
    local cur prev i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    if [[ $prev == -T ]]; then
        COMPREPLY=($(compgen -W "0 1 2 4 8" -- "$cur"))
        return
    fi
    if [[ $prev == -O ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    # Options only while every word before this one is an option.
    local options_done=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --) options_done=1; break ;;
            -T|-O) ((i++)) ;;
            -a|-x|-c|-d|-z|-f|-k|-m|-r|-t|-l|-v|-q|-h|-V|-T[0-9]*|--help|--version|--all-streams|--archive|--stdout|\
            --decompress|--compress|--force|--keep|--many|--recursive|--rm|--test|--list|--json|--threads=*|\
            --output-dir=*|--verbose|--quiet) ;;
            *) options_done=1; break ;;
        esac
    done
    if [[ -z $options_done && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "-a -x -c -d -z -f -k -m -r -O -t -l -T -v -q -h -V --help --version --all-streams
            --archive --stdout --decompress --compress --force --keep --many --recursive --output-dir= --rm --test
            --list --json --threads= --verbose --quiet --" -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -X '!*.[pP][dD][fF]' -- "$cur") $(compgen -f -X '!*.[kK][wW][xX]' -- "$cur")
               $(compgen -d -- "$cur"))
}
complete -F _kwx kwx

# bash completion for speed(1)

_speed()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local option_words='-size -url -help --size --url --help'

    # The option whose value is being completed, if any. bash splits
    # "-size=1" at the "=" into three words: "-size", "=" and "1".
    local option=
    if [[ $cur == = ]]; then
        option=$prev
        cur=
    elif [[ $prev == = && COMP_CWORD -ge 2 ]]; then
        option=${COMP_WORDS[COMP_CWORD - 2]}
    else
        case $prev in -size | --size | -url | --url) option=$prev ;; esac
    fi

    COMPREPLY=()
    case $option in
        '') ;;
        -size | --size)
            COMPREPLY=($(compgen -W '10 100' -- "$cur"))
            return
            ;;
        *)
            # An address, or a value attached to any other option: nothing
            # sensible to offer.
            return
            ;;
    esac

    # "--", or the first argument that is not an option, ends the options and
    # the tool ignores everything after it.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -- | -) return ;;
            -*)
                if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                    ((i += 2))
                else
                    case ${COMP_WORDS[i]} in -size | --size | -url | --url) ((i++)) ;; esac
                fi
                ;;
            *) return ;;
        esac
    done

    COMPREPLY=($(compgen -W "$option_words" -- "$cur"))
} && complete -F _speed speed

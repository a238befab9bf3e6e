# bash completion for velmora-cli: commands, subcommands and flags.
# Country names are not offered: they would need a request to the service,
# and completion never touches the network.

_velmora_cli() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}

    # A flag that takes a value: nothing sensible to offer.
    case $prev in
        -p | --port | -c | --country) return ;;
    esac

    # The command words typed so far, flags and their values skipped.
    local -a words=()
    local i w
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -p | --port | -c | --country) ((i++)) ;;
            -*) ;;
            *) words+=("$w") ;;
        esac
    done

    local candidates
    case "${words[*]}" in
        "") candidates="login logout status vpn proxy"
            [[ $cur == -* ]] && candidates="-h --help -v --version -p --port -c --country" ;;
        vpn) candidates="list start stop"
            [[ $cur == -* ]] && candidates="-h --help" ;;
        proxy) candidates="list start"
            [[ $cur == -* ]] && candidates="-h --help" ;;
        login | logout | status | "vpn list" | "vpn stop" | "proxy list")
            [[ $cur == -* ]] && candidates="-h --help" ;;
        *) return ;;
    esac
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}
complete -F _velmora_cli velmora-cli

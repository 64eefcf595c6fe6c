# Bash completion for deploy.  Installed as
# share/bash-completion/completions/deploy below the prefix, where the
# bash-completion package loads it on first use when it searches there: its
# user directory ~/.local/share, and the share directories of XDG_DATA_DIRS
# (by default /usr/local/share and /usr/share).  For another prefix P, put
# P/share into XDG_DATA_DIRS; without that package, source this file from the
# shell's start-up file (it needs no helper functions).

# The long options exactly as `deploy --help` prints them; those that take a
# required argument carry their '=' so that the argument follows without a blank.
_deploy_long_options='--atomic --backup --backup= --compare --directory --group=
--jobs= --mode= --owner= --preserve-timestamps --strip --strip-program= --suffix=
--sync --target-directory= --no-target-directory --validate= --verbose
--preserve-context --context --context= --help --version'

# The short options, also as `deploy --help` prints them.
_deploy_short_options='-b -c -C -d -D -g -m -o -p -s -S -t -T -v -Z'

_deploy_backup_methods='none off numbered t existing nil simple never'

# compopt exists only while readline runs a completion function; sourced into a
# plain shell for a check, the completions stay the same without it.
_deploy_compopt()
{
    compopt "$@" 2>/dev/null
    return 0
}

# Completes the argument ARG of option OPT (a long or short option name), with
# PREFIX put before every reply.  Returns 1 when OPT takes no argument.
_deploy_option_argument()
{
    local opt=$1 arg=$2 prefix=$3
    local IFS=$'\n'
    case $opt in
        --backup)
            IFS=$' \t\n'
            COMPREPLY=($(compgen -P "$prefix" -W "$_deploy_backup_methods" -- "$arg"))
            ;;
        -t|--target-directory)
            _deploy_compopt -o filenames
            COMPREPLY=($(compgen -P "$prefix" -d -- "$arg"))
            ;;
        -o|--owner)
            COMPREPLY=($(compgen -P "$prefix" -u -- "$arg"))
            ;;
        -g|--group)
            COMPREPLY=($(compgen -P "$prefix" -g -- "$arg"))
            ;;
        --strip-program)
            _deploy_compopt -o filenames
            COMPREPLY=($(compgen -P "$prefix" -c -- "$arg"))
            ;;
        --validate)
            _deploy_compopt -o filenames
            COMPREPLY=($(compgen -P "$prefix" -c -- "$arg"))
            ;;
        -m|--mode|-S|--suffix|--context|--jobs)
            COMPREPLY=()
            ;;
        *)
            return 1
            ;;
    esac
    return 0
}

# Whether a word before the one being completed ends the options: a '--'
# that is not the argument of an option.
_deploy_after_double_dash()
{
    local i word flags
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --)
                return 0
                ;;
            # The argument after an '=' that the word breaks split off.
            =)
                ((i++))
                ;;
            -t|--target-directory|-o|--owner|-g|--group|--strip-program|-m|--mode|-S|--suffix)
                [[ ${COMP_WORDS[i+1]} == = ]] || ((i++))
                ;;
            -[!-]*)
                # In a cluster such as -vm644 the letters after m are its
                # argument; when m ends the cluster, the next word is.
                flags=${word%%[gmotS]*}
                [[ $flags != "$word" && ${#flags} -eq $((${#word} - 1)) ]] && ((i++))
                ;;
        esac
    done
    return 1
}

# Completes an operand: a directory to create where -d or --directory came
# before, a file name otherwise.
_deploy_operand()
{
    local cur=$1 word flags
    local IFS=$'\n'
    _deploy_compopt -o filenames
    for word in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do
        [[ $word == -- ]] && break
        flags=${word%%[gmotS]*}
        if [[ $word == --directory || ( $word == -[!-]* && $flags == *d* ) ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
            return 0
        fi
    done
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}

_deploy()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    local before=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}
    ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD-2]}
    COMPREPLY=()

    # After '--' every word is an operand, even one that starts with '-'.
    if _deploy_after_double_dash; then
        _deploy_operand "$cur"
        return 0
    fi

    # With '=' among the word breaks (bash's default) --backup=nu arrives as
    # the three words --backup, = and nu; without it, as one word.
    if [[ $prev == = && $before == --* ]]; then
        _deploy_option_argument "$before" "$cur" "" && return 0
    fi
    if [[ $cur == = && $prev == --* ]]; then
        _deploy_option_argument "$prev" "" "" && return 0
    fi
    if [[ $cur == --*=* ]]; then
        _deploy_option_argument "${cur%%=*}" "${cur#*=}" "${cur%%=*}=" && return 0
        return 0
    fi

    # A separate argument of an option that takes one.
    case $prev in
        -t|--target-directory|-o|--owner|-g|--group|--strip-program|-m|--mode|-S|--suffix)
            _deploy_option_argument "$prev" "$cur" ""
            return 0
            ;;
    esac

    if [[ $cur == -* ]]; then
        local IFS=$' \t\n'
        local options=$_deploy_long_options
        [[ $cur == --* ]] || options="$_deploy_short_options $options"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && _deploy_compopt -o nospace
        return 0
    fi

    _deploy_operand "$cur"
}

complete -F _deploy deploy

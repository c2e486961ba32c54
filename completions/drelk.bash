# bash completion for drelk                                   -*- shell-script -*-
#
# Completes the command words, each command's flags, the package names of the
# repository (and name:entry with the entries of a package's files directory)
# for unlink and remove, the package names for apply, check and diff, and
# file paths for add and adopt.

# The repository, as drelk finds it: DRELK_REPO when set and not empty,
# otherwise ~/.dotfiles, with a leading ~ standing for $HOME.
_drelk_repo() {
    local repo=${DRELK_REPO:-"~/.dotfiles"}
    if [[ -n $HOME ]]; then
        case $repo in
            "~") repo=$HOME ;;
            "~/"*) repo=$HOME/${repo#"~/"} ;;
        esac
    fi
    printf '%s\n' "$repo"
}

# Package names: directories of the repository (not links to one) whose name
# does not begin with a dot, in byte order.
# Runs in a subshell so that the glob options can be set freely.
_drelk_packages() (
    set +f
    shopt -s nullglob
    shopt -u dotglob failglob
    repo=$(_drelk_repo)
    for entry in "$repo"/*; do
        [[ -d $entry && ! -L $entry ]] && printf '%s\n' "${entry##*/}"
    done | LC_ALL=C sort
)

# The entries directly inside one package's files directory, dotfiles too.
_drelk_entries() (
    set +f
    shopt -s nullglob dotglob
    shopt -u failglob
    files=$(_drelk_repo)/$1/files
    for entry in "$files"/*; do
        printf '%s\n' "${entry##*/}"
    done | LC_ALL=C sort
)

# Prints the candidates for the word `cur` of command `cmd`, one per line.
_drelk_candidates() {
    local cmd=$1 cur=$2 pkg candidate
    case $cmd in
        apply | check | diff)
            case $cmd in
                apply) set -- --prune --dry-run --backup --prune-orphans --no-hooks --no-input ;;
                check) set -- --porcelain --no-input ;;
                diff) set -- --no-input ;;
            esac
            for candidate in "$@"; do
                [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
            done
            while IFS= read -r candidate; do
                [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
            done < <(_drelk_packages)
            ;;
        status)
            [[ --no-input == "$cur"* && -n $cur ]] && printf '%s\n' --no-input
            ;;
        add | adopt)
            if [[ $cmd == add ]]; then set -- --package --target --no-input; else set -- --dry-run --no-input; fi
            for candidate in "$@"; do
                [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
            done
            ;;
        import-stow)
            for candidate in --dry-run --dotfiles --target --no-input; do
                [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
            done
            ;;
        unlink | remove)
            if [[ $cur == -* ]]; then
                for candidate in --dry-run --keep --no-hooks --no-input; do
                    [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
                done
            elif [[ $cur == *:* ]]; then
                pkg=${cur%%:*}
                while IFS= read -r candidate; do
                    [[ $pkg:$candidate == "$cur"* ]] && printf '%s\n' "$pkg:$candidate"
                done < <(_drelk_entries "$pkg")
            else
                while IFS= read -r candidate; do
                    [[ $candidate == "$cur"* ]] && printf '%s\n' "$candidate"
                done < <(_drelk_packages)
            fi
            ;;
    esac
}

_drelk() {
    local line=${COMP_LINE:0:COMP_POINT}
    # The word being completed, taken from the line itself: readline splits
    # name:entry at the colon, and the whole word is wanted here.
    local cur=${line##*[[:space:]]}
    local cmd=${COMP_WORDS[1]}
    COMPREPLY=()

    if ((COMP_CWORD <= 1)); then
        local words="apply add unlink remove status check diff adopt import-stow facts help --help -h --version -v"
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return 0
    fi

    case $cmd in
        import-stow)
            # The Stow directory, and the directory after --target.
            if [[ $cur != -* ]]; then
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                COMPREPLY=($(compgen -d -- "$cur"))
                return 0
            fi
            ;;
        add | adopt)
            if [[ $cur != -* ]]; then
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                # The word after --package is a package name.
                if [[ $cmd == add && ${COMP_WORDS[COMP_CWORD-1]} == --package ]]; then
                    COMPREPLY=($(compgen -W "$(_drelk_packages)" -- "$cur"))
                else
                    COMPREPLY=($(compgen -f -- "$cur"))
                fi
                return 0
            fi
            ;;
        unlink | remove | apply | check | diff)
            # A spec that looks like a path is completed as one.
            if [[ $cur == */* || $cur == .* || $cur == "~"* ]]; then
                compopt -o filenames 2>/dev/null
                local IFS=$'\n'
                COMPREPLY=($(compgen -f -- "$cur"))
                return 0
            fi
            ;;
    esac

    local IFS=$'\n'
    COMPREPLY=($(_drelk_candidates "$cmd" "$cur"))
    # Readline replaces only the part after the last colon.
    if [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local prefix=${cur%"${cur##*:}"}
        local i
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
        done
    fi
    return 0
}

complete -F _drelk drelk

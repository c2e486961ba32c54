# fish completion for drelk
#
# Completes the command words, each command's flags, the package names of the
# repository (and name:entry with the entries of a package's files directory)
# for unlink and remove, the package names for apply, check and diff, and
# file paths for add and adopt.

# The repository, as drelk finds it: DRELK_REPO when set and not empty,
# otherwise ~/.dotfiles, with a leading ~ standing for $HOME.
function __drelk_repo
    set -l repo "$DRELK_REPO"
    test -n "$repo"; or set repo "~/.dotfiles"
    if test -n "$HOME"
        if test "$repo" = "~"
            set repo $HOME
        else if string match -q -- '~/*' $repo
            set repo $HOME/(string sub -s 3 -- $repo)
        end
    end
    echo $repo
end

# Package names: directories of the repository (not links to one) whose name
# does not begin with a dot, in byte order.
function __drelk_packages
    set -l repo (__drelk_repo)
    for entry in $repo/*
        if test -d $entry; and not test -L $entry
            string replace -r '.*/' '' -- $entry
        end
    end | env LC_ALL=C sort
end

# The entries directly inside package $argv[1]'s files directory, dotfiles too.
function __drelk_entries
    set -l files (__drelk_repo)/$argv[1]/files
    for entry in $files/* $files/.*
        string replace -r '.*/' '' -- $entry
    end | env LC_ALL=C sort
end

# True when the word before the one being completed is the command word.
function __drelk_needs_command
    test (count (commandline -opc)) -eq 1
end

# True when the command word is one of $argv.
function __drelk_command_is
    set -l tokens (commandline -opc)
    test (count $tokens) -ge 2; and contains -- $tokens[2] $argv
end

# A package spec that looks like a path is completed as one.
function __drelk_pathlike
    string match -q -r -- '^[.~]|/' (commandline -ct)
end

# Package names, or name:entry once the word holds a colon.
function __drelk_specs
    set -l cur (commandline -ct)
    if string match -q -- '*:*' $cur
        set -l pkg (string split -m 1 : -- $cur)[1]
        for entry in (__drelk_entries $pkg)
            echo $pkg:$entry
        end
    else
        __drelk_packages
    end
end

complete -c drelk -f

complete -c drelk -n __drelk_needs_command -a apply -d 'Link every package into its target root'
complete -c drelk -n __drelk_needs_command -a add -d 'Move a file or directory into a package'
complete -c drelk -n __drelk_needs_command -a unlink -d 'Turn a package back into plain files'
complete -c drelk -n __drelk_needs_command -a remove -d 'Turn a package back into plain files'
complete -c drelk -n __drelk_needs_command -a status -d 'Report stale links per package'
complete -c drelk -n __drelk_needs_command -a check -d 'Report the state of every place of every package'
complete -c drelk -n __drelk_needs_command -a diff -d 'Show what an app wrote over a link'
complete -c drelk -n __drelk_needs_command -a adopt -d "Take the home's version into the repository"
complete -c drelk -n __drelk_needs_command -a import-stow -d 'Turn a GNU Stow directory into packages'
complete -c drelk -n __drelk_needs_command -a facts -d 'Print the facts the table drelk holds in every script'
complete -c drelk -n __drelk_needs_command -a help -d 'Show the usage text'
complete -c drelk -n __drelk_needs_command -s h -l help -d 'Show the usage text'
complete -c drelk -n __drelk_needs_command -s v -l version -d 'Show the version'

complete -c drelk -n '__drelk_command_is apply' -l prune -d 'Remove stale links without asking'
complete -c drelk -n '__drelk_command_is apply' -l dry-run -d 'Only print what apply would do'
complete -c drelk -n '__drelk_command_is apply' -l backup -d 'Move what is in the way aside'
complete -c drelk -n '__drelk_command_is apply' -l prune-orphans -d 'Remove the links no package makes now'
complete -c drelk -n '__drelk_command_is apply' -l no-hooks -d 'Run no hook'
complete -c drelk -n '__drelk_command_is check' -l porcelain -d 'One tab-separated line per finding'

complete -c drelk -n '__drelk_command_is apply check diff; and not __drelk_pathlike' -a '(__drelk_packages)'
complete -c drelk -n '__drelk_command_is apply check diff; and __drelk_pathlike' -F
complete -c drelk -n 'not __drelk_needs_command' -l no-input -d 'Ask nothing; take the safe answers'

complete -c drelk -n '__drelk_command_is add adopt' -F
complete -c drelk -n '__drelk_command_is add' -l package -x -a '(__drelk_packages)' -d 'The package that takes the path'
complete -c drelk -n '__drelk_command_is add' -l target -r -d 'The target root of a new package'
complete -c drelk -n '__drelk_command_is adopt' -l dry-run -d 'Only print what adopt would do'

complete -c drelk -n '__drelk_command_is import-stow' -l dry-run -d 'Only print what would be done'
complete -c drelk -n '__drelk_command_is import-stow' -l dotfiles -d 'dot-NAME becomes .NAME'
complete -c drelk -n '__drelk_command_is import-stow' -l target -r -a '(__fish_complete_directories)' -d 'The target root'
complete -c drelk -n '__drelk_command_is import-stow; and not string match -q -- "-*" (commandline -ct)' -a '(__fish_complete_directories)'

complete -c drelk -n '__drelk_command_is unlink remove' -l dry-run -d 'Only print what would be done'
complete -c drelk -n '__drelk_command_is unlink remove' -l keep -d 'Leave the repository as it is'
complete -c drelk -n '__drelk_command_is unlink remove' -l no-hooks -d 'Run no hook'
complete -c drelk -n '__drelk_command_is unlink remove; and not __drelk_pathlike' -a '(__drelk_specs)'
complete -c drelk -n '__drelk_command_is unlink remove; and __drelk_pathlike' -F

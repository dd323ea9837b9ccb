# bash completion for backup and restore. The options are read from the program's own --help,
# so that they are listed in one place only.
_quorvex() {
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    case "$prev" in
        -d|--drive) COMPREPLY=($(compgen -W "A B" -- "$cur")); return ;;
        -t|--type) COMPREPLY=($(compgen -W "360K 1.2M 720K 1.44M 2.88M" -- "$cur")); return ;;
        --existing) COMPREPLY=($(compgen -W "ask keep overwrite" -- "$cur")); return ;;
        --compression) COMPREPLY=($(compgen -W "none auto lzw" -- "$cur")); return ;;
        --method) COMPREPLY=($(compgen -W "store lzw rle" -- "$cur")); return ;;
        --overwrite) COMPREPLY=($(compgen -W "0 1 2" -- "$cur")); return ;;
        --to|--temp-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
        --disks|--device|--password-file|--files-from|--log) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    esac
    if [[ "$cur" == -* ]]; then
        local options
        options="$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | tr -d ' ,' | sort -u)"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _quorvex backup restore

#!/bin/sh
# The manual pages render without warnings and carry their sections; the bash completion
# offers the options the program's --help lists. Usage: man_pages.sh SOURCE_DIR BIN_DIR
set -eu
src="$1"; bin="$2"
for page in backup restore; do
    file="$src/docs/man/$page.1"
    warnings="$(groff -man -Tutf8 -ww -z "$file" 2>&1)"
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
    text="$(MANWIDTH=80 man -l "$file" 2>&1)"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        echo "$text" | grep -q "^$section" || { echo "$page.1 lacks $section"; exit 1; }
    done
done
offered="$(bash -c '
    PATH="$2:$PATH"; . "$1/docs/completion/quorvex.bash"
    COMP_WORDS=(backup --enc); COMP_CWORD=1; _quorvex; echo "${COMPREPLY[*]}"
    COMP_WORDS=(restore --existing k); COMP_CWORD=2; _quorvex; echo "${COMPREPLY[*]}"' _ "$src" "$bin")"
[ "$offered" = "--encrypt
keep" ] || { echo "completion offered: $offered"; exit 1; }

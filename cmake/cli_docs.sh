#!/usr/bin/env bash
# Writes the kiv man page and bash completion from the built tool's own help,
# so that neither is kept in step by hand. Run by the build after each link of
# the tool (cmake/CliDocs.cmake).
#   cli_docs.sh KIV VERSION MAN_OUT COMPLETION_OUT
set -euo pipefail
kiv="$1" version="$2" man_out="$3" completion_out="$4"

help_of() { "$kiv" "$@" --help; }

# The names listed under "Subcommands:" in a help text (standard input).
subcommands_of() {
  awk '/^Subcommands:/ { on = 1; next } on && /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'
}

# The option names ("-h", "--help", "--from") listed under "Options:".
options_of() {
  awk '/^Options:/ { on = 1; next } on && /^$/ { on = 0 }
       on && /^  -/ { split($1, names, ","); for (i in names) print names[i] }' | sort -u
}

# The choices a help text lists (CLI11 shows them as TYPE:{a,b,c} after a
# name), one "KEY a b c" line each: KEY is an option's name ("--state"), or
# "." for a positional.
choices_of() {
  awk '/^(Options|Positionals):/ { on = 1; pos = ($1 == "Positionals:"); next } on && /^$/ { on = 0 }
       on && /^  [^ ]/ && match($0, /:\{[^}]*\}/) {
         list = substr($0, RSTART + 2, RLENGTH - 3); gsub(/,/, " ", list)
         if (pos) { print ". " list; next }
         n = split($1, names, ","); for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print names[i] " " list
       }'
}

# The options that take a value ("--from ID": a type name after one blank),
# one per line.
valued_options_of() {
  awk '/^Options:/ { on = 1; next } on && /^$/ { on = 0 }
       on && /^  -[^ ]* [^ ]/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }' | sort -u
}

# Where an agent id goes: the positions (1, 2, ...) of the positionals and
# the names of the options whose type is ID, one per line.
id_slots_of() {
  awk '/^(Options|Positionals):/ { on = 1; pos = ($1 == "Positionals:"); next } on && /^$/ { on = 0 }
       on && pos && /^  [^ -]/ { n++; if ($2 == "ID") print n }
       on && !pos && /^  -/ && $2 == "ID" { k = split($1, names, ","); for (i = 1; i <= k; i++) print names[i] }'
}

# Every command path, breadth first: "" (kiv itself), "send", "hook install", ...
paths=("")
for ((i = 0; i < ${#paths[@]}; i++)); do
  read -r -a words <<<"${paths[i]}"
  while read -r sub; do
    [[ -n "$sub" ]] && paths+=("${paths[i]:+${paths[i]} }$sub")
  done < <(help_of "${words[@]}" | subcommands_of)
done

# roff: backslashes escaped, minus signs kept ASCII, a leading dot or quote
# made literal.
roff() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

# The lines of the section headed NAME: (up to the next blank line) of a help
# text; the help text without the sections named (comma-separated).
section_of() { awk -v head="$1:" '$0 == head { on = 1; next } on && /^$/ { exit } on { print }'; }
without_sections() {
  awk -v heads="$*" 'BEGIN { n = split(heads, h, ","); for (i = 1; i <= n; i++) skip[h[i] ":"] = 1 }
       skip[$0] { off = 1; next } off && /^$/ { off = 0; next } !off { print }'
}

{
  main_help="$(help_of)"
  summary="$(head -n 1 <<<"$main_help")"
  printf '.TH KIV 1 "" "kiv %s" "User Commands"\n' "$version"
  printf '.SH NAME\nkiv \\- %s\n' "$(printf '%s' "$summary" | roff)"
  printf '.SH SYNOPSIS\n.nf\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    help_of "${words[@]}" | awk '/^Usage:/ { sub(/^Usage: /, ""); print; exit }' | roff
  done
  printf '.fi\n.SH DESCRIPTION\n.nf\n'
  tail -n +2 <<<"$main_help" | grep -v '^Usage:' | without_sections "Environment,Exit status" | roff
  printf '.fi\n.SH COMMANDS\n'
  for path in "${paths[@]:1}"; do
    read -r -a words <<<"$path"
    printf '.SS "kiv %s"\n.nf\n' "$path"
    # Commands that repeat the general sections leave them to theirs below.
    help_of "${words[@]}" | without_sections "Environment,Exit status" | roff
    printf '.fi\n'
  done
  for section in "Environment" "Exit status"; do
    text="$(section_of "$section" <<<"$main_help")"
    [[ -n "$text" ]] || continue
    printf '.SH %s\n.nf\n' "${section^^}"
    roff <<<"$text"
    printf '.fi\n'
  done
  # Written here, not taken from the help: what a first session looks like,
  # and where kiv keeps its state.
  printf '.SH EXAMPLES\n.nf\n'
  roff <<'TEXT'
kiv init && kiv doctor                 create the workspace and check it

Two agents in two shells; each shell stands in for an agent's process:
  KIV=alice kiv perch open --pid $$    alice is online
  KIV=alice kiv listen --until-pid $$ &
  KIV=alice kiv inbox --follow         show messages as they arrive
  KIV=bob kiv send alice "hello"       sent to alice
  KIV=bob kiv ring alice "lunch?"      wait (30 s) for alice's answer
  kiv broadcast --from bob "build is green"
  echo "a longer text" | kiv send --from bob alice -

kiv list --online                      who is there
kiv stop alice                         end alice's process, clear its perch
kiv hook install                       deliver messages to Claude Code sessions
TEXT
  printf '.fi\n.SH FILES\n.nf\n'
  roff <<'TEXT'
~/.claude/vantle/                      the workspace (HOME, else USERPROFILE)
~/.claude/vantle/kivery/ID/            the perch of agent ID:
    info.json                          its descriptor (process, state, session)
    ready                              present while the agent is online
    spool.db                           its messages (SQLite), pending and delivered
    .has-messages                      present while messages may be pending
~/.claude/vantle/kivery/.registry      the listening agents' addresses (SQLite)
~/.claude/settings.json                Claude Code's settings, where kiv hook install
                                       adds kiv's hooks
TEXT
  printf '.fi\n'
} >"$man_out.tmp"
mv "$man_out.tmp" "$man_out"

{
  printf '# bash completion for kiv %s (made from kiv --help when kiv was built)\n' "$version"
  printf '_kiv_subcommands() {\n  case "$1" in\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    printf '    "%s") echo "%s" ;;\n' "$path" "$(help_of "${words[@]}" | subcommands_of | tr '\n' ' ' | sed 's/ $//')"
  done
  printf '  esac\n}\n'
  printf '_kiv_options() {\n  case "$1" in\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    printf '    "%s") echo "%s" ;;\n' "$path" "$(help_of "${words[@]}" | options_of | tr '\n' ' ' | sed 's/ $//')"
  done
  printf '  esac\n}\n'
  printf '_kiv_valued() {\n  case "$1" in\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    printf '    "%s") echo "%s" ;;\n' "$path" "$(help_of "${words[@]}" | valued_options_of | tr '\n' ' ' | sed 's/ $//')"
  done
  printf '  esac\n}\n'
  printf '_kiv_id_slots() {\n  case "$1" in\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    printf '    "%s") echo "%s" ;;\n' "$path" "$(help_of "${words[@]}" | id_slots_of | tr '\n' ' ' | sed 's/ $//')"
  done
  printf '  esac\n}\n'
  # The values an option takes ("perch open --state"), or a command's first
  # positional ("hook ."), when its help lists them.
  printf '_kiv_values() {\n  case "$1" in\n'
  for path in "${paths[@]}"; do
    read -r -a words <<<"$path"
    while read -r key list; do
      [[ -n "$key" ]] && printf '    "%s") echo "%s" ;;\n' "${path:+$path }$key" "$list"
    done < <(help_of "${words[@]}" | choices_of)
  done
  printf '  esac\n}\n'
  cat <<'BASH'
# Adds to COMPREPLY the agent ids of the workspace as it is now (its perch
# directories) that begin with $1, as typed or as quoted. Only plain ids (not
# ".", "..", nor with '\' or ':'), compared as text: an id is never expanded,
# split or globbed here, and it is offered quoted for the command line, so
# that a perch named 'x$(cmd)' or '*' is a name and nothing more.
_kiv_add_ids() {
  local dir="${HOME:-$USERPROFILE}/.claude/vantle/kivery" perch id quoted
  for perch in "$dir"/*/; do
    [[ -d "$perch" ]] || continue
    perch="${perch%/}"
    id="${perch##*/}"
    [[ -z "$id" || "$id" == . || "$id" == .. || "$id" == *[\\:]* ]] && continue
    printf -v quoted '%q' "$id"
    if [[ "$id" == "$1"* || "$quoted" == "$1"* ]]; then
      COMPREPLY+=("$quoted")
    fi
  done
}
_kiv() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="" path="" word i words=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    [[ "$word" == -- ]] && return 0
    if [[ "$word" == -* ]]; then
      # An option's value is no positional: "--from bob", "--from=bob".
      if [[ " $(_kiv_valued "$path") " == *" $word "* ]]; then
        ((i + 1 < COMP_CWORD)) && [[ "${COMP_WORDS[i + 1]}" == "=" ]] && i=$((i + 1))
        i=$((i + 1))
      fi
      continue
    fi
    if [[ " $(_kiv_subcommands "$path") " == *" $word "* ]]; then
      path="${path:+$path }$word"
      words=0
    else
      words=$((words + 1))
    fi
  done
  # An option's value: after "--state" or "--state=" (bash splits at '=').
  ((COMP_CWORD > 1)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  [[ "$prev" == "=" && COMP_CWORD -gt 2 ]] && prev="${COMP_WORDS[COMP_CWORD - 2]}"
  local ids=" $(_kiv_id_slots "$path") "
  if [[ "$prev" == -* && -n "$(_kiv_values "${path:+$path }$prev")" ]]; then
    COMPREPLY=($(compgen -W "$(_kiv_values "${path:+$path }$prev")" -- "$cur"))
  elif [[ "$prev" == -* && "$ids" == *" $prev "* ]]; then
    COMPREPLY=()
    _kiv_add_ids "$cur"
  elif [[ "$prev" == -* && " $(_kiv_valued "$path") " == *" $prev "* ]]; then
    COMPREPLY=()  # a value kiv cannot know: the default completion
  elif [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$(_kiv_options "$path")" -- "$cur"))
  elif ((words == 0)); then
    COMPREPLY=($(compgen -W "$(_kiv_subcommands "$path") $(_kiv_values "${path:+$path }.")" -- "$cur"))
    if [[ "$ids" == *" 1 "* ]]; then _kiv_add_ids "$cur"; fi
  elif [[ "$ids" == *" $((words + 1)) "* ]]; then
    COMPREPLY=()
    _kiv_add_ids "$cur"
  fi
}
complete -o bashdefault -o default -F _kiv kiv
BASH
} >"$completion_out.tmp"
mv "$completion_out.tmp" "$completion_out"

#!/usr/bin/env python3
"""Writes a program's manual page, and for tavo-cli its bash completion, from the program's own
--help texts, so neither can drift from the options the program really takes.

    make_manpage.py --program PATH --name NAME --version V --date D --page PAGE.in --out NAME.1.gz
                    [--subcommands] [--completion FILE]

PAGE.in is the hand-written part of the page in roff (description, examples, exit status, files);
@KEY@ in it is replaced by the value of --define KEY=VALUE (installed paths); the line
`.\\" @GENERATED@` in it is replaced by the synopsis, the options and, with --subcommands,
one section per command (found by walking the "Subcommands:" lists of the help texts). The page is
written gzip-compressed with the highest compression and no time stamp, as Debian wants it.

The program runs with a throw-away per-user folder (XDG_CONFIG_HOME and HOME under the output's
folder): a build must not leave a log file in the home of whoever builds it.
"""
import argparse
import gzip
import os
import re
import subprocess
import sys

MARKER = '.\\" @GENERATED@'


class Help:
    """One --help text of CLI11: description, usage line and sections of (term, description)."""

    def __init__(self, text):
        self.description = []
        self.usage = ""
        self.sections = []  # [(title, [(term, description)])]
        entries = None
        for line in text.splitlines():
            if not line.strip():
                continue
            if line.startswith("Usage: "):
                self.usage = line[len("Usage: "):].strip()
            elif not line.startswith(" ") and line.endswith(":"):
                entries = []
                self.sections.append((line[:-1], entries))
            elif entries is None:
                self.description.append(line.strip())
            elif re.match(r"^  \S", line):
                parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
                entries.append([parts[0], parts[1] if len(parts) > 1 else ""])
            elif entries:
                entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
            else:
                raise SystemExit(f"unexpected line in the help text: {line!r}")

    def section(self, title):
        for name, entries in self.sections:
            if name == title:
                return entries
        return []

    def options(self):
        """[(names, term, description)] of the options (not the positionals)."""
        result = []
        for term, description in self.section("Options"):
            first = term.split()[0]
            result.append((first.split(","), term, description))
        return result


def run_help(program, words, env):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True, env=env, timeout=120)
    if done.returncode != 0:
        raise SystemExit(f"{program} {' '.join(words)} --help exited with {done.returncode}: {done.stderr}")
    return Help(done.stdout)


def walk(program, env, words=(), depth=0):
    """[(words, Help)] of the program and every command below it, depth first."""
    helps = [(list(words), run_help(program, list(words), env))]
    if depth < 3:
        for term, _ in helps[0][1].section("Subcommands"):
            helps += walk(program, env, (*words, term.split()[0]), depth + 1)
    return helps


def roff(text):
    """Plain text for roff: backslashes escaped, no line that roff would read as a request."""
    text = text.replace("\\", "\\e")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def option_term(term):
    """The option names bold, their values and constraints as they are."""
    first, _, rest = term.partition(" ")
    names = ", ".join("\\fB" + roff(n).replace("-", "\\-") + "\\fR" for n in first.split(","))
    return names + (" " + roff(rest) if rest else "")


def entries_roff(entries, *, options):
    out = []
    for term, description in entries:
        out.append(".TP")
        out.append(option_term(term) if options else "\\fB" + roff(term) + "\\fR")
        out.append(roff(description) if description else "\\&")
    return out


def synopsis(name, helps, subcommands):
    """The usage line of the program and, with subcommands, of each command that does something."""
    top = helps[0][1]
    out = [".SH SYNOPSIS", ".nf", "\\fB" + roff(name) + "\\fR " + roff(top.usage.split(" ", 1)[1] if " " in top.usage else "")]
    if subcommands:
        for words, help in helps[1:]:
            if not help.section("Subcommands"):
                out.append(roff(help.usage))
    return out + [".fi"]


def generated_sections(name, helps, subcommands):
    top = helps[0][1]
    out = [".SH OPTIONS"]
    out += entries_roff(top.section("Options"), options=True)
    if subcommands:
        out += [".SH COMMANDS"]
        out += entries_roff(top.section("Subcommands"), options=False)
        for words, help in helps[1:]:
            out.append('.SS "' + roff(" ".join([name, *words])) + '"')
            out.append(roff(" ".join(help.description)))
            out += [".PP", "Usage: " + roff(help.usage)]
            for title, entries in help.sections:
                kept = [e for e in entries if not e[0].startswith("-h,--help")]
                if not kept:
                    continue
                out += [".PP", roff(title) + ":", ".RS"]
                out += entries_roff(kept, options=title != "Subcommands")
                out.append(".RE")
    return out


def completion(name, helps):
    """A bash completion: the commands at each level, the options of the command typed so far,
    file names after options that take a file, ports after the port options, the listed choices."""
    func = "_" + re.sub(r"\W", "_", name)
    commands, options, choices = [], [], []
    for words, help in helps:
        key = " ".join(["_", *words])  # bash takes no empty key
        subs = [t.split()[0] for t, _ in help.section("Subcommands")]
        if subs:
            commands.append(f"  [{key!r}]={' '.join(subs)!r}")
        flags, valued = [], []
        for names, term, _ in help.options():
            rest = term.split()[1:]
            takes_value = bool(rest) and rest[0] not in ("Excludes:", "Needs:")
            (valued if takes_value else flags).extend(n for n in names if n.startswith("-"))
            listed = re.search(r"\{([^}]*)\}", term)
            for n in names:
                if listed:
                    choices.append(f"  [{(key + ' ' + n)!r}]={listed.group(1).replace(',', ' ')!r}")
        options.append(f"  [{key!r}]={' '.join(flags + valued)!r}")
        options.append(f"  [{(key + ' valued')!r}]={' '.join(valued)!r}")
    port_options = "--serial|--bled112|--xbee"
    return f"""# bash completion for {name}; generated from its --help texts by make_manpage.py.
# shellcheck shell=bash
{func}() {{
  local cur prev
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  local -A commands=(
{chr(10).join(commands)}
  )
  local -A options=(
{chr(10).join(options)}
  )
  local -A choices=(
{chr(10).join(choices)}
  )
  # The command typed so far: the words that name commands, skipping options and their values.
  local path="_" i word skip=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${{COMP_WORDS[i]}}"
    if ((skip)); then skip=0; continue; fi
    if [[ $word == -* ]]; then
      [[ " ${{options["$path valued"]}} " == *" $word "* ]] && skip=1
      continue
    fi
    if [[ " ${{commands["$path"]}} " == *" $word "* ]]; then
      path="$path $word"
    fi
  done
  if [[ $prev == -* && " ${{options["$path valued"]}} " == *" $prev "* ]]; then
    if [[ -n ${{choices["$path $prev"]+set}} ]]; then
      mapfile -t COMPREPLY < <(compgen -W "${{choices["$path $prev"]}}" -- "$cur")
    elif [[ $prev == @({port_options}) ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "${{cur:-/dev/tty}}")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "${{options["$path"]}}" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "${{commands["$path"]}}" -- "$cur")
  fi
}}
complete -F {func} {name}
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--date", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--subcommands", action="store_true")
    parser.add_argument("--completion")
    parser.add_argument("--define", action="append", default=[], metavar="KEY=VALUE",
                        help="replaces @KEY@ in PAGE.in (installed paths)")
    args = parser.parse_args()

    home = os.path.join(os.path.dirname(os.path.abspath(args.out)), "help-home")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(HOME=home, XDG_CONFIG_HOME=home)
    helps = walk(args.program, env) if args.subcommands else [([], run_help(args.program, [], env))]

    page = open(args.page, encoding="utf-8").read()
    for definition in args.define:
        key, _, value = definition.partition("=")
        page = page.replace(f"@{key}@", roff(value).replace("-", "\\-"))
    if MARKER not in page:
        raise SystemExit(f"{args.page} has no line {MARKER}")
    header = (f'.TH {args.name.upper()} 1 "{args.date}" "{args.name} {args.version}" "User Commands"\n'
              f'.SH NAME\n{roff(args.name)} \\- {roff(" ".join(helps[0][1].description))}\n'
              + "\n".join(synopsis(args.name, helps, args.subcommands)) + "\n")
    text = header + page.replace(MARKER, "\n".join(generated_sections(args.name, helps, args.subcommands)))
    with open(args.out, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=0) as z:
            z.write(text.encode("utf-8"))
    if args.completion:
        with open(args.completion, "w", encoding="utf-8") as f:
            f.write(completion(args.name, helps))


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the velmora-cli(1) manual page from the program's own help.

The command tree and the global flags are read from the built program
(`--help` of the program and of every command group), so the page lists
exactly what the program accepts; the sections no help text carries
(settings, files, exit statuses, examples) come from the template.

    make_manpage.py PROGRAM TEMPLATE OUTPUT
"""
import re
import subprocess
import sys

INDENT = 30  # the column where the help text puts descriptions


def help_text(program, words):
    run = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"}, check=False)
    if run.returncode != 0:
        sys.exit(f"{program} {' '.join(words)} --help ended with status {run.returncode}: {run.stderr}")
    return run.stdout


def section(text, title):
    """The entries of an indented section ("Options:", "Subcommands:"):
    a list of (name, description), descriptions continued on the next
    line when the name is too long to share it."""
    entries = []
    inside = False
    for line in text.splitlines():
        if line == title:
            inside = True
            continue
        if not inside:
            continue
        if not line.startswith("  "):
            break
        if line.startswith(" " * INDENT) and entries:
            name, desc = entries[-1]
            entries[-1] = (name, (desc + " " + line.strip()).strip())
            continue
        name, _, desc = line[2:].partition("  ")
        entries.append((name.strip(), desc.strip()))
    return entries


def roff(text):
    return text.replace("\\", "\\e").replace("-", "\\-")


def argument_words(usage_text):
    """The argument of each example line "velmora-cli WORDS <arg> - what"."""
    words = {}
    for m in re.finditer(r"^velmora-cli ((?:[a-z]+ ?)+)(<[a-z-]+>)? - ", usage_text, re.M):
        words[m.group(1).strip()] = m.group(2)
    return words


def commands(program, prefix, top_help, arguments):
    """The leaf commands under `prefix` as (words, description, argument)."""
    found = []
    for name, desc in section(help_text(program, prefix) if prefix else top_help, "Subcommands:"):
        words = prefix + [name]
        sub = section(help_text(program, words), "Subcommands:")
        if sub:
            found += commands(program, words, top_help, arguments)
        else:
            found.append((words, desc, arguments.get(" ".join(words))))
    return found


def option_entry(name, desc):
    """One flag: "-p,--port TEXT:PORT=1080 (Env:PORT)" and its text."""
    m = re.match(r"^(\S+)(?: ([^ (]+))?(?: \(Env:(\w+)\))?$", name)
    if not m:
        sys.exit(f"unexpected option line: {name!r}")
    flags, kind, env = m.groups()
    value = None
    default = None
    if kind:
        kind, _, default = kind.partition("=")
        value = kind.split(":")[-1] if ":" in kind else (env or "VALUE")
    head = ", ".join(f"\\fB{roff(f)}\\fR" for f in flags.split(","))
    if value:
        head += f" \\fI{value}\\fR"
    notes = []
    if default:
        notes.append(f"default {roff(default)}")
    if env:
        notes.append(f"environment \\fB{env}\\fR")
    text = roff(desc[:1].upper() + desc[1:])
    if notes:
        text += " (" + "; ".join(notes) + ")"
    return f".TP\n{head}\n{text}\n"


def main():
    program, template, output = sys.argv[1:4]
    top = help_text(program, [])
    summary = top.splitlines()[0]
    description = top.split("DESCRIPTION:\n", 1)[1].strip() if "DESCRIPTION:\n" in top else ""
    version = subprocess.run([program, "--version"], capture_output=True, text=True,
                             check=True).stdout.split()[-1]

    leaves = commands(program, [], top, argument_words(top))
    command_roff = ""
    for words, desc, arg in leaves:
        head = "\\fB" + " ".join(words) + "\\fR"
        if arg:
            head += " \\fI" + arg.strip("<>") + "\\fR"
        command_roff += f".TP\n{head}\n{roff(desc[:1].upper() + desc[1:])}.\n"
    option_roff = "".join(option_entry(n, d) for n, d in section(top, "Options:"))

    with open(template, encoding="utf-8") as f:
        page = f.read()
    for key, value in {
        "@VERSION@": version,
        "@SUMMARY@": roff(summary),
        "@DESCRIPTION@": roff(description),
        "@COMMANDS@": command_roff.rstrip("\n"),
        "@OPTIONS@": option_roff.rstrip("\n"),
    }.items():
        if key not in page:
            sys.exit(f"{template} has no {key}")
        page = page.replace(key, value)
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()

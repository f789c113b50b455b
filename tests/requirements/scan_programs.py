#!/usr/bin/env python3
"""Finds the programs the project's scripts start and compares them with
scripts/requirements.txt, so that a new program cannot slip past the
fresh-machine check.

    scan_programs.py [--list] ROOT [REQUIREMENTS_FILE]

Reads every *.sh, *.py, *.js, *.cpp, *.h and CMakeLists.txt below ROOT/scripts,
ROOT/tests and ROOT/tools. Prints "missing from the requirements: NAME
(FILE:LINE)" for each program that is neither listed nor named on a
"# not installed: NAME ..." line of the requirements, and exits 1 then;
--list prints every program found with where it was first seen.

A small reader, not a shell: it knows commands after ; | && || ( $( ` and
the keywords, prefixes such as sudo, exec, env, timeout and taskset (and
"command -v NAME", a probe for NAME), here documents, [[ ]] tests, case
labels, arrays, functions defined in any of the scripts (they source each
other), subprocess calls with a literal first argument in Python,
child_process calls and executablePath in JavaScript, /usr/bin/... paths in
C++ string literals and COMMAND in CMake. Names that come from variables are
out of its reach.
"""
import os
import re
import sys

SHELL_WORDS = {
    # keywords and builtins of bash
    "if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done", "case", "esac", "in", "function",
    "select", "time", "!", "{", "}", "[", "[[", "]]", "test", ":", ".", "source", "true", "false", "echo", "printf",
    "read", "cd", "pwd", "export", "unset", "set", "shift", "return", "exit", "local", "declare", "typeset",
    "readonly", "trap", "wait", "kill", "eval", "exec", "command", "type", "hash", "let", "mapfile", "readarray",
    "break", "continue", "getopts", "umask", "ulimit", "alias", "unalias", "shopt", "jobs", "fg", "bg", "disown",
    "builtin", "caller", "pushd", "popd", "dirs", "enable", "help", "history", "logout", "suspend", "times",
    "compgen", "complete",
}
# Prefixes whose argument is the program that really runs.
PREFIXES = {"sudo", "exec", "env", "nice", "nohup", "setsid", "command", "xargs", "builtin"}
PREFIXES_WITH_ARG = {"timeout": 1, "taskset": 1}  # program + one positional (cores, seconds)
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^\]]*\])?\+?=")
PROGRAM_NAME = re.compile(r"^(/[A-Za-z0-9_./+-]+|[A-Za-z0-9_][A-Za-z0-9_.+-]*)$")


def strip_comment(line):
    """The line without a # comment (outside quotes, at a word start)."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"':
                continue
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;|&("):
            return line[:i]
    return line


def logical_lines(text):
    """(line number, text) with continued lines joined and here-document bodies left out."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        number = i + 1
        line = lines[i]
        while line.endswith("\\") and i + 1 < len(lines):
            i += 1
            line = line[:-1] + " " + lines[i]
        # An array assignment may go on over several lines.
        if re.search(r"[A-Za-z0-9_]\+?=\([^)]*$", strip_comment(line)):
            while i < len(lines) and ")" not in strip_comment(lines[i]):
                line += " " + strip_comment(lines[i])
                i += 1
            if i < len(lines):
                line += " " + lines[i]
                i += 1
        i += 1
        code = strip_comment(line)
        yield number, code
        for tag in re.findall(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?", code):
            while i < len(lines) and lines[i].strip() != tag:
                i += 1
            i += 1


def closing_paren(code, i):
    """Index of the ")" that closes the "(" at i, quotes skipped."""
    depth, j = 0, i
    while j < len(code):
        c = code[j]
        if c in "'\"":
            end = code.find(c, j + 1)
            j = len(code) if end < 0 else end
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return j
        j += 1
    return len(code)


def segments_of(code):
    """Commands of one logical line as word lists, substitutions $( ) and ` `
    included as commands of their own; quoting is respected."""
    out = []

    def parse(i, closer):
        words, word, quoted = [], "", False
        segment = []

        def end_word():
            nonlocal word, quoted
            if word or quoted:
                segment.append(word)
            word, quoted = "", False

        def end_segment():
            nonlocal segment
            end_word()
            if segment:
                out.append(segment)
            segment = []

        while i < len(code):
            c = code[i]
            if closer == ")" and c == ")" or closer == "`" and c == "`":
                end_segment()
                return i + 1
            if code.startswith("$((", i):
                depth, i = 0, i + 1
                while i < len(code):
                    depth += {"(": 1, ")": -1}.get(code[i], 0)
                    i += 1
                    if depth == 0:
                        break
                word += "$"
                continue
            if code.startswith("$(", i) or c == "`":
                i = parse(i + (2 if c == "$" else 1), ")" if c == "$" else "`")
                word += "$"
                continue
            if code.startswith("${", i):
                j = code.find("}", i)
                j = len(code) if j < 0 else j
                word += code[i:j + 1]
                i = j + 1
                continue
            if c == "\\":
                word += code[i + 1:i + 2]
                i += 2
                continue
            if c == "'":
                j = code.find("'", i + 1)
                j = len(code) if j < 0 else j
                word += code[i + 1:j]
                quoted = True
                i = j + 1
                continue
            if c == '"':
                i += 1
                quoted = True
                while i < len(code) and code[i] != '"':
                    if code[i] == "\\":
                        word += code[i + 1:i + 2]
                        i += 2
                    elif code.startswith("$(", i) or code[i] == "`":
                        i = parse(i + (2 if code[i] == "$" else 1), ")" if code[i] == "$" else "`")
                        word += "$"
                    else:
                        word += code[i]
                        i += 1
                i += 1
                continue
            if c in " \t":
                end_word()
            elif c == "(" and ASSIGNMENT.match(word) and word.endswith("="):
                # an array's elements are words, not commands
                j = closing_paren(code, i)
                word += code[i:j + 1]
                i = j + 1
                continue
            elif code.startswith(("&&", "||", ";;"), i):
                end_segment()
                i += 1
            elif c in ";|&()":
                end_segment()
            elif c in "<>" and (not word or word.isdigit()):
                word = ""
                # a redirection's target is a file, not a command
                j = i + 1
                while j < len(code) and code[j] in "<>&":
                    j += 1
                while j < len(code) and code[j] in " \t":
                    j += 1
                i = j
                while i < len(code) and code[i] not in " \t;|&()":
                    i += 1
                continue
            else:
                word += c
            i += 1
        end_segment()
        return i

    parse(0, None)
    return out


def command_word(words):
    """The program a command starts, or None."""
    i = 0
    while i < len(words):
        w = words[i]
        if ASSIGNMENT.match(w) or w in ("!", "{", "}", "then", "do", "else", "elif", "if", "while", "until",
                                         "time"):
            i += 1
            continue
        if re.match(r"^\$\{[A-Za-z_][A-Za-z0-9_]*\[@\]\}$", w):
            # "${sudo_cmd[@]}" apt-get ...: an array of prefix words
            i += 1
            continue
        if w in PREFIXES:
            i += 1
            while i < len(words) and words[i].startswith("-"):
                i += 1
            continue
        if w in PREFIXES_WITH_ARG:
            i += 1
            positional = PREFIXES_WITH_ARG[w]
            while i < len(words) and words[i].startswith("-"):
                if words[i] == "-c" and w == "taskset":
                    positional = 0  # the cores are the option's value
                i += 1 + (words[i] in ("-c", "-s", "-k"))
            i += positional
            continue
        return w
    return None


FUNCTION = re.compile(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", re.M)


def shell_programs(text, functions):
    found = []
    in_case = 0
    for number, code in logical_lines(text):
        # [[ ... ]] and (( ... )) hold operands, not commands.
        code = re.sub(r"\[\[.*?\]\]", " true ", code)
        code = re.sub(r"\(\(.*?\)\)", " true ", code)
        # A case label ("pattern)" or "a|b)") is no command.
        if in_case:
            code = re.sub(r"^\s*\(?[^()\s;]+\)", " ", code)
        for words in segments_of(code):
            if not words:
                continue
            if words[0] == "case":
                in_case += 1
            if words[0] == "esac":
                in_case = max(0, in_case - 1)
            name = command_word(words)
            if name and name not in SHELL_WORDS and name not in functions and PROGRAM_NAME.match(name):
                found.append((name, number))
    return found


PY_CALL = re.compile(r"subprocess\.(?:run|Popen|call|check_call|check_output)\(\s*\[\s*([\"'])([^\"']+)\1")
JS_CALL = re.compile(r"\b(?:spawn|spawnSync|execFile|execFileSync)\(\s*([\"'`])([^\"'`]+)\1")
JS_PATH = re.compile(r"executablePath\s*:[^,}\n]*?([\"'`])(/[^\"'`]+)\1")
CPP_PATH = re.compile(r"\"(?:[^\"\n]*\s)?(/usr/s?bin/[A-Za-z0-9_.+-]+)")
CMAKE_COMMAND = re.compile(r"\bCOMMAND\s+([A-Za-z0-9_./+-]+)")


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def programs_of(path, text, functions):
    name = os.path.basename(path)
    if name.endswith(".sh"):
        return shell_programs(text, functions)
    if name.endswith(".py"):
        found = [(m.group(2), line_of(text, m.start())) for m in PY_CALL.finditer(text)]
        # Shell text inside the file (here-strings of scripts it writes) is not scanned.
        return found
    if name.endswith(".js"):
        return [(m.group(2), line_of(text, m.start())) for r in (JS_CALL, JS_PATH) for m in r.finditer(text)]
    if name.endswith((".cpp", ".h")):
        return [(m.group(1), line_of(text, m.start())) for m in CPP_PATH.finditer(text)]
    if name == "CMakeLists.txt":
        return [(m.group(1), line_of(text, m.start())) for m in CMAKE_COMMAND.finditer(text)
                if not m.group(1).startswith("$")]
    return []


def scan(root):
    """{program: "file:line" of its first use}."""
    texts = []
    for top in ("scripts", "tests", "tools"):
        for current, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("node_modules", "fixtures"))
            for f in sorted(files):
                full = os.path.join(current, f)
                try:
                    with open(full, encoding="utf-8") as handle:
                        texts.append((full, handle.read()))
                except (UnicodeDecodeError, OSError):
                    continue
    # Scripts source each other: a function of one is a command in another.
    functions = {m for full, text in texts if full.endswith(".sh") for m in FUNCTION.findall(text)}
    seen = {}
    for full, text in texts:
        for program, number in programs_of(full, text, functions):
            seen.setdefault(program, f"{os.path.relpath(full, root)}:{number}")
    return seen


def read_requirements(path):
    """({what listed}, {names not installed on purpose})."""
    listed, exempt = set(), set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.strip()
            m = re.match(r"#\s*not installed:\s*(.*)", text)
            if m:
                exempt.update(m.group(1).split(" - ")[0].replace(",", " ").split())
                continue
            if not text or text.startswith("#"):
                continue
            fields = text.split("#", 1)[0].split()
            listed.update(fields[1:])
    return listed, exempt


def covered(program, listed, exempt):
    if program in listed or program in exempt:
        return True
    # An absolute path is covered by its program name and the other way round.
    return os.path.basename(program) in listed if program.startswith("/") else False


def main(argv):
    show = "--list" in argv
    args = [a for a in argv if a != "--list"]
    if not args:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    root = args[0]
    requirements = args[1] if len(args) > 1 else os.path.join(root, "scripts", "requirements.txt")
    found = scan(root)
    if show:
        for program in sorted(found):
            print(f"{program} ({found[program]})")
        return 0
    listed, exempt = read_requirements(requirements)
    missing = [p for p in sorted(found) if not covered(p, listed, exempt)]
    for p in missing:
        print(f"missing from the requirements: {p} ({found[p]})")
    if missing:
        return 1
    print(f"ok: {len(found)} programs, each in {os.path.relpath(requirements, root)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

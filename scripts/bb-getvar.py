#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 The dormi-tools authors
# SPDX-License-Identifier: MIT
"""Prints variables of the Yocto recipe as bitbake would expand them.

    bb-getvar.py LAYER_CONF RECIPE [-D NAME=VALUE]... NAME...

Reads the layer's conf/layer.conf (with LAYERDIR set) and then the recipe
(with PN and PV from its file name), with the variables given by -D standing
for what bitbake.conf and the distribution set (DISTRO_FEATURES,
systemd_system_unitdir, sysconfdir, ...), and prints each NAME's expanded
value on one line, white space collapsed; `inherit` lines are passed over.
Only what the recipe of this project uses is understood:
assignments (=, ?=, ??=, :=, +=, =+, .=, =.) with line continuations,
${NAME} and ${@bb.utils.contains(...)} expansions, and override-style names
such as SYSTEMD_SERVICE:${PN}. Anything else (a function, an include, a
flag, :append, a variable nobody sets) is an error, so that the imitated
builds of scripts/integrator-build.sh never run from a recipe they
misread.
"""
import os
import re
import sys


class RecipeError(Exception):
    pass


class Data:
    def __init__(self):
        self.raw = {}

    def getVar(self, name, expand=True):
        if name not in self.raw:
            return None
        return self.expand(self.raw[name]) if expand else self.raw[name]

    def expand(self, text, depth=0):
        if depth > 20:
            raise RecipeError(f"expansion too deep in '{text}'")
        out = []
        i = 0
        while i < len(text):
            if text.startswith("${", i):
                end = matching_brace(text, i + 1)
                inner = text[i + 2:end]
                if inner.startswith("@"):
                    out.append(str(evaluate(self.expand(inner[1:], depth + 1), self)))
                else:
                    name = self.expand(inner, depth + 1)
                    if name not in self.raw:
                        raise RecipeError(f"${{{name}}} is not set")
                    out.append(self.expand(self.raw[name], depth + 1))
                i = end + 1
            else:
                out.append(text[i])
                i += 1
        return "".join(out)


def matching_brace(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
    raise RecipeError(f"no closing brace in '{text}'")


class Utils:
    @staticmethod
    def contains(variable, checkvalues, truevalue, falsevalue, d):
        have = set((d.getVar(variable) or "").split())
        want = set(checkvalues.split()) if isinstance(checkvalues, str) else set(checkvalues)
        return truevalue if want <= have else falsevalue


class Bb:
    utils = Utils


def evaluate(expression, data):
    try:
        return eval(expression, {"__builtins__": {}, "bb": Bb, "d": data})
    except RecipeError:
        raise
    except Exception as error:
        raise RecipeError(f"cannot evaluate ${{@{expression}}}: {error}") from error


ASSIGNMENT = re.compile(r'^([A-Za-z0-9_\-${}:.]+)\s*(\?\?=|\?=|:=|\+=|=\+|\.=|=\.|=)\s*"(.*)"$', re.S)


def logical_lines(path):
    with open(path, encoding="utf-8") as source:
        pending = ""
        for number, line in enumerate(source, 1):
            line = line.rstrip("\n")
            if line.endswith("\\"):
                pending += line[:-1]
                continue
            yield number, pending + line
            pending = ""
        if pending:
            yield number, pending


def read_file(path, data):
    for number, line in logical_lines(path):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        where = f"{path}:{number}"
        if stripped.startswith("inherit "):
            continue
        match = ASSIGNMENT.match(stripped)
        if not match:
            raise RecipeError(f"{where}: not understood: {stripped}")
        name, op, value = match.groups()
        name = data.expand(name)
        if re.search(r":(append|prepend|remove)\b", name) or "[" in name:
            raise RecipeError(f"{where}: not understood: {name}")
        old = data.raw.get(name)
        if op == "=":
            data.raw[name] = value
        elif op in ("?=", "??="):
            if old is None:
                data.raw[name] = value
        elif op == ":=":
            data.raw[name] = data.expand(value)
        elif op == "+=":
            data.raw[name] = value if old is None else old + " " + value
        elif op == "=+":
            data.raw[name] = value if old is None else value + " " + old
        elif op == ".=":
            data.raw[name] = value if old is None else old + value
        elif op == "=.":
            data.raw[name] = value if old is None else value + old


def main(argv):
    args = argv[1:]
    if len(args) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    layer_conf, recipe = args[0], args[1]
    data = Data()
    queries = []
    rest = args[2:]
    while rest:
        arg = rest.pop(0)
        if arg == "-D":
            name, _, value = rest.pop(0).partition("=")
            data.raw[name] = value
        else:
            queries.append(arg)
    try:
        data.raw["LAYERDIR"] = os.path.dirname(os.path.dirname(os.path.abspath(layer_conf)))
        read_file(layer_conf, data)
        del data.raw["LAYERDIR"]
        base = os.path.basename(recipe)
        match = re.fullmatch(r"(.+?)_(.+)\.bb", base)
        if not match:
            raise RecipeError(f"{recipe}: the file name is not <name>_<version>.bb")
        data.raw.setdefault("PN", match.group(1))
        data.raw.setdefault("PV", match.group(2))
        read_file(recipe, data)
        for name in queries:
            name = data.expand(name)
            value = data.getVar(name)
            if value is None:
                raise RecipeError(f"{recipe}: {name} is not set")
            print(" ".join(value.split()))
    except (RecipeError, OSError) as error:
        print(f"bb-getvar.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

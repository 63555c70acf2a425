#!/usr/bin/env python3
"""Digests of the naming check's units, independent of where the checkout and its build live.

Usage: check-names-digest.py <top> <build> <compile_commands.json> <rules-digest> <units> <deps>
Prints "<sha1> <unit relative to top>" for each unit that has a valid dependency list: the digest
covers the rules, the unit's compile command (checkout and build folders replaced by markers) and
the text of every project file the unit includes. A unit whose files vanished is left out (checked).
"""
import hashlib
import json
import sys


def main():
    top, build, db, rules, units_file, deps_file = sys.argv[1:7]
    commands = {}
    for entry in json.load(open(db)):
        text = entry.get("command") or " ".join(entry.get("arguments", []))
        commands[entry["file"]] = (text + "\n" + entry["directory"]).replace(build, "@BUILD@").replace(top, "@TOP@")
    deps = {}
    for line in open(deps_file):
        unit, _, path = line.rstrip("\n").partition("\t")
        deps.setdefault(unit, set()).add(path)
    for unit in (u.strip() for u in open(units_file)):
        files = deps.get(unit)
        if not unit or not files:
            continue
        digest = hashlib.sha1()
        digest.update(rules.encode() + b"\n" + commands.get(unit, "").encode() + b"\n")
        try:
            for path in sorted(files):
                digest.update(path.replace(top, "@TOP@").encode() + b"\n")
                with open(path, "rb") as f:
                    digest.update(f.read())
        except OSError:
            continue
        print(digest.hexdigest(), unit[len(top) + 1:] if unit.startswith(top + "/") else unit)


main()

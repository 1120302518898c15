#!/usr/bin/env python3
"""Checks that a shared library exports its own interface only: every
defined dynamic symbol is of namespace Vorn (its functions, its classes'
type information and virtual tables) or matches one of the --allow patterns.

    CheckExportedSymbols.py --library FILE [--allow REGEX]...
"""
import argparse
import re
import subprocess
import sys

OWN = re.compile(r"^((typeinfo|typeinfo name|vtable) for )?Vorn::")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True)
    parser.add_argument("--allow", action="append", default=[], metavar="REGEX")
    options = parser.parse_args()
    allowed = [re.compile(pattern) for pattern in options.allow]
    listing = subprocess.run(["nm", "-D", "--defined-only", "--demangle", options.library],
                             stdout=subprocess.PIPE, check=True, text=True).stdout
    # "ADDRESS TYPE NAME"; the name may hold spaces.
    names = [line.split(" ", 2)[2] for line in listing.splitlines() if line.count(" ") >= 2]
    own = [name for name in names if OWN.match(name)]
    foreign = [name for name in names
               if not OWN.match(name) and not any(p.search(name) for p in allowed)]
    for name in foreign:
        print("exported, not the library's own:", name)
    print(f"{options.library}: {len(names)} symbols exported, {len(own)} of namespace Vorn, "
          f"{len(foreign)} foreign")
    if not own:
        print("nothing of namespace Vorn is exported")
    return 1 if foreign or not own else 0


if __name__ == "__main__":
    sys.exit(main())

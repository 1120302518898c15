#!/usr/bin/env python3
"""Compiles the C++ snippets of Markdown documents and runs the programs.

Every fenced block marked ```cpp (or c++, cxx) is compiled against the CMake
package of a build tree (the libraries of that build, with every integration
it has). What a block is compiled as depends on the HTML comment on the last
non-blank line before its fence:

  (none)                          a whole source file, compiled as written
                                  (nothing is added); one that defines main()
                                  is linked and run and must exit with 0
  <!-- fragment -->               statements: compiled as the body of a
                                  function, after the public headers and the
                                  common standard headers; its #include lines
                                  go before that function
  <!-- fragment: declarations --> declarations at namespace scope, after the
                                  same headers
  <!-- not compiled: REASON -->   skipped; the reason must be given

Fragments are compiled only, with the unused-entity warnings off; everything
else is compiled with the project's warnings as errors. Each block is compiled
with a #line directive, so the compiler's messages name the document and the
line of the snippet, as do the failures of linking and running.
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

CPP_LANGUAGES = {"cpp", "c++", "cxx"}
FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>`{3,}|~{3,})[ \t]*(?P<info>[^`\s]*)")
MARKER = re.compile(r"^\s*<!--\s*(?P<text>.*?)\s*-->\s*$")
MAIN = re.compile(r"\bint\s+main\s*\(")
INCLUDE = re.compile(r"^\s*#\s*include\b")
RUN_SECONDS = 120

PRELUDE = """\
#include <VornMessaging.h>
#include <VornMessagingAsio/AsioMainThreadQueue.h>
#if __has_include(<VornMessagingGLib/GLibMainThreadQueue.h>)
#include <VornMessagingGLib/GLibMainThreadQueue.h>
#endif
#if __has_include(<VornMessagingQt/QtMainThreadQueue.h>)
#include <VornMessagingQt/QtMainThreadQueue.h>
#endif
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>
"""

PROJECT = """\
# Generated: one target per C++ snippet of the documents.
cmake_minimum_required(VERSION 3.25)
project(VornMessagingDocumentSnippets LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

find_package(VornMessaging CONFIG REQUIRED COMPONENTS Asio OPTIONAL_COMPONENTS GLib Qt
             PATHS "${{VORN_PACKAGE_DIR}}" NO_DEFAULT_PATH)
set(libraries Vorn::Messaging Vorn::MessagingAsio Threads::Threads)
if(VornMessaging_GLib_FOUND)
  list(APPEND libraries Vorn::MessagingGLib)
endif()
if(VornMessaging_Qt_FOUND)
  find_package(Qt5 REQUIRED COMPONENTS Core)
  list(APPEND libraries Vorn::MessagingQt Qt5::Core)
endif()

function(snippet name source kind)
  if(kind STREQUAL "program")
    add_executable(${{name}} ${{source}})
  else()
    add_library(${{name}} OBJECT ${{source}})
  endif()
  target_link_libraries(${{name}} PRIVATE ${{libraries}})
  target_compile_options(${{name}} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror ${{ARGN}})
endfunction()

{targets}
"""


class DocumentError(Exception):
    pass


@dataclass
class Snippet:
    document: str  # as the messages name it
    fence_line: int  # 1-based line of the opening fence
    code: str
    kind: str  # "unit", "statements", "declarations" or "skipped"

    @property
    def first_line(self):
        return self.fence_line + 1

    @property
    def location(self):
        return f"{self.document}:{self.fence_line}"

    @property
    def target(self):
        stem = re.sub(r"[^A-Za-z0-9]", "_", self.document)
        return f"snippet_{stem}_{self.fence_line}"

    @property
    def is_program(self):
        return self.kind == "unit" and MAIN.search(self.code) is not None


def kind_from_marker(previous_line, location):
    match = MARKER.match(previous_line or "")
    if not match:
        return "unit"
    text = match.group("text")
    if text == "fragment":
        return "statements"
    if text == "fragment: declarations":
        return "declarations"
    if text.startswith("not compiled"):
        reason = text[len("not compiled"):].lstrip(":").strip()
        if not reason:
            raise DocumentError(f"{location}: '<!-- not compiled: ... -->' needs a reason")
        return "skipped"
    if text.startswith("fragment"):
        raise DocumentError(f"{location}: unknown snippet marker '<!-- {text} -->'")
    return "unit"  # any other comment is prose


def extract(path, name):
    lines = path.read_text(encoding="utf-8").splitlines()
    snippets = []
    index = 0
    previous = None  # the last non-blank line outside a block
    while index < len(lines):
        match = FENCE.match(lines[index])
        if not match:
            if lines[index].strip():
                previous = lines[index]
            index += 1
            continue
        fence_line = index + 1
        indent, fence = match.group("indent"), match.group("fence")
        language = match.group("info").lower()
        closing = re.compile(r"^[ \t]*" + re.escape(fence[0]) + "{" + str(len(fence)) + r",}[ \t]*$")
        body = []
        index += 1
        while index < len(lines) and not closing.match(lines[index]):
            line = lines[index]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            index += 1
        if index == len(lines):
            raise DocumentError(f"{name}:{fence_line}: the block is never closed")
        index += 1
        if language in CPP_LANGUAGES:
            location = f"{name}:{fence_line}"
            kind = kind_from_marker(previous, location)
            snippets.append(Snippet(name, fence_line, "\n".join(body) + "\n", kind))
        previous = None
    return snippets


def source_of(snippet):
    directive = f'#line {snippet.first_line} "{snippet.document}"\n'
    if snippet.kind == "unit":
        return directive + snippet.code
    if snippet.kind == "declarations":
        return PRELUDE + directive + snippet.code
    # Statements: the includes go to the top; blank lines keep the numbering.
    includes, body = [], []
    for number, line in enumerate(snippet.code.splitlines()):
        if INCLUDE.match(line):
            includes.append(f'#line {snippet.first_line + number} "{snippet.document}"\n{line}\n')
            body.append("")
        else:
            body.append(line)
    return (PRELUDE + "".join(includes) + "\nvoid CompiledDocumentSnippet()\n{\n" + directive +
            "\n".join(body) + "\n}\n")


def write_if_changed(path, text):
    if not path.exists() or path.read_text(encoding="utf-8") != text:
        path.write_text(text, encoding="utf-8")


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="where document names are taken from")
    parser.add_argument("--document", action="append", default=[],
                        help="a Markdown file or glob, relative to --root (repeatable)")
    parser.add_argument("--package", required=True, help="the build tree with the CMake package")
    parser.add_argument("--work", required=True, help="scratch folder, kept between runs")
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--generator", default="Ninja")
    parser.add_argument("--sanitize", default="", help="empty, 'address' or 'thread'")
    parser.add_argument("--jobs", default=os.environ.get("VORN_TEST_JOBS", "2"))
    parser.add_argument("--expect-failure", action="append", default=[], metavar="DOC:LINE",
                        help="the snippet at this fence must fail (a check of this script)")
    parser.add_argument("--expect-message", action="append", default=[], metavar="TEXT",
                        help="the failures' output must contain TEXT (a check of this script)")
    options = parser.parse_args()

    root = Path(options.root).resolve()
    work = Path(options.work).resolve()
    package = Path(options.package).resolve()
    (work / "src").mkdir(parents=True, exist_ok=True)

    documents = []
    for pattern in options.document:
        found = sorted(root.glob(pattern))
        if not found:
            print(f"no document matches {pattern}")
            return 1
        documents += found
    try:
        snippets = [s for d in documents for s in extract(d, d.relative_to(root).as_posix())]
    except DocumentError as error:
        print(error)
        return 1
    if not snippets:
        print("no C++ snippet in the documents: nothing would be checked")
        return 1

    compiled = [s for s in snippets if s.kind != "skipped"]
    targets = []
    for snippet in compiled:
        source = work / "src" / f"{snippet.target}.cpp"
        write_if_changed(source, source_of(snippet))
        kind = "program" if snippet.is_program else "object"
        extra = " -Wno-unused" if snippet.kind != "unit" else ""
        targets.append(f"snippet({snippet.target} src/{source.name} {kind}{extra})")
    write_if_changed(work / "CMakeLists.txt", PROJECT.format(targets="\n".join(targets)))

    flags = {"address": "-fsanitize=address,undefined -fno-sanitize-recover=all "
                        "-fno-omit-frame-pointer",
             "thread": "-fsanitize=thread -fno-omit-frame-pointer",
             "": ""}[options.sanitize]
    link_flags = {"address": "-fsanitize=address,undefined", "thread": "-fsanitize=thread",
                  "": ""}[options.sanitize]
    build = work / "build"
    configured = run(["cmake", "-S", str(work), "-B", str(build), "-G", options.generator,
                      f"-DCMAKE_CXX_COMPILER={options.cxx}", f"-DCMAKE_CXX_FLAGS={flags}",
                      f"-DCMAKE_EXE_LINKER_FLAGS={link_flags}",
                      f"-DVORN_PACKAGE_DIR={package}"])
    if configured.returncode != 0:
        print(configured.stdout)
        print("the snippets' project does not configure")
        return 1
    # Everything at once first; then each target on its own, which is at once
    # done for those that built and shows the messages of those that did not.
    keep_going = ["--", "-k", "0"] if options.generator == "Ninja" else ["--", "-k"]
    run(["cmake", "--build", str(build), "-j", str(options.jobs)] + keep_going)

    failures = []  # (snippet, text)
    ran = 0
    for snippet in compiled:
        built = run(["cmake", "--build", str(build), "--target", snippet.target])
        if built.returncode != 0:
            linking = re.search(r"undefined reference|ld returned|linker command failed", built.stdout)
            what = "link" if linking else "compile"
            failures.append((snippet, f"does not {what}:\n{built.stdout}"))
            continue
        if not snippet.is_program:
            continue
        try:
            result = run([str(build / snippet.target)], cwd=str(build), timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            failures.append((snippet, f"did not finish within {RUN_SECONDS} s"))
            continue
        ran += 1
        if result.returncode != 0:
            failures.append((snippet, f"exited with status {result.returncode}:\n{result.stdout}"))

    report = []
    for snippet, text in failures:
        report.append(f"{snippet.location}: the C++ snippet ({snippet.kind}) {text}")
    output = "\n".join(report)
    if output:
        print(output)
    skipped = len(snippets) - len(compiled)
    print(f"{len(snippets)} C++ snippets in {len(documents)} documents: {len(compiled)} compiled, "
          f"{ran} programs run, {skipped} not compiled, {len(failures)} failed")

    if options.expect_failure or options.expect_message:
        # A check of this script: exactly the expected snippets fail, and the
        # messages say what is expected.
        failed = sorted(s.location for s, _ in failures)
        expected = sorted(options.expect_failure)
        missing = [text for text in options.expect_message if text not in output]
        if failed != expected or missing:
            print(f"expected failures {expected}, got {failed}; messages missing: {missing}")
            return 1
        return 0
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

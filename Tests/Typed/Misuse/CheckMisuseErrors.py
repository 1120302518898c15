#!/usr/bin/env python3
"""Compiles each mistake a user can make with Subscribe and checks what the
compiler says: the compilation fails with exactly one error, and that error
names the mistake. A correct use compiles, so that a failure of the flags is
not taken for a good message.

    CheckMisuseErrors.py --cxx COMPILER --flags RESPONSE_FILE --work FOLDER
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

PREAMBLE = """\
#include "VornMessaging.h"

#include <memory>

class Ping : public Vorn::MessageImpl<Ping> {};
class Pong : public Vorn::MessageImpl<Pong> {};

struct Panel {
    void OnPing(const Ping&) {}
    void OnPingAndCount(const Ping&, int) {}
};

void OnPingAndCount(const Ping&, int) {}

Vorn::Subscription Use(Vorn::Broadcaster& target, Panel& panel)
{
    (void)panel;
    return %s;
}
"""

# (name, the expression returned, what the one error must say); None: compiles.
CASES = [
    ("CorrectMemberFunction", "Vorn::Subscribe(target, &Panel::OnPing, &panel)", None),
    ("ExtraParameter", "Vorn::Subscribe(target, [](const Ping&, int) {})",
     "the handler must take exactly one parameter, a const reference to a message class"),
    ("NoParameter", "Vorn::Subscribe(target, [] {})",
     "the handler must take exactly one parameter"),
    ("FunctionWithExtraParameter", "Vorn::Subscribe(target, &OnPingAndCount)",
     "the handler must take exactly one parameter"),
    ("GenericLambdaWithoutClasses", "Vorn::Subscribe(target, [](const auto&) {})",
     "cannot be deduced from a generic or overloaded call operator; list the classes"),
    ("ParameterNotAMessageClass", "Vorn::Subscribe(target, [](const int&) {})",
     "must be a message class"),
    ("ListedClassNotAMessageClass", "Vorn::Subscribe<int>(target, [](const auto&) {})",
     "must be a message class"),
    ("BaseMessageClass",
     "Vorn::Subscribe<Vorn::Message>(target, [](const Vorn::Message&) {})",
     "not to Vorn::Message"),
    ("NonConstReference", "Vorn::Subscribe(target, [](Ping&) {})",
     "take const A&, not A&"),
    ("ListedClassNotHandled", "Vorn::Subscribe<Ping, Pong>(target, [](const Ping&) {})",
     "the handler must be callable with one argument, a const reference to each message class"),
    ("MemberFunctionWithoutObject", "Vorn::Subscribe(target, &Panel::OnPing)",
     "a member function needs its object"),
    ("MemberFunctionWithExtraParameter",
     "Vorn::Subscribe(target, &Panel::OnPingAndCount, &panel)",
     "the member function must take exactly one parameter"),
    ("MemberFunctionOnAnObjectByValue", "Vorn::Subscribe(target, &Panel::OnPing, panel)",
     "the object is a pointer, or a std:: or boost:: shared_ptr or weak_ptr"),
    ("OwnerThatIsNoSmartPointer", "Vorn::Subscribe(target, [](const Ping&) {}, 42)",
     "the owner is a std:: or boost:: shared_ptr or weak_ptr"),
]

ERROR = re.compile(r"(^|:\d+:\d+: )(fatal )?error: ")


def check(case, options):
    name, expression, expected = case
    source = os.path.join(options.work, name + ".cpp")
    with open(source, "w") as file:
        file.write(PREAMBLE % expression)
    result = subprocess.run(
        [options.cxx, "-std=c++17", "-fsyntax-only", "@" + options.flags, source],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = result.stdout
    errors = [line for line in output.splitlines() if ERROR.search(line)]
    if expected is None:
        if result.returncode != 0:
            return f"{name}: a correct use does not compile:\n{output}"
        return None
    if result.returncode == 0:
        return f"{name}: compiles, but is a mistake"
    if expected not in output:
        return f"{name}: the error does not say \"{expected}\":\n{output}"
    if len(errors) != 1:
        return f"{name}: {len(errors)} errors instead of one:\n" + "\n".join(errors)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--flags", required=True, help="response file: include folders, defines")
    parser.add_argument("--work", required=True, help="scratch folder")
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("VORN_TEST_JOBS", "2")))
    options = parser.parse_args()
    os.makedirs(options.work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        failures = [f for f in pool.map(lambda c: check(c, options), CASES) if f]
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} uses of Subscribe compiled: {len(failures)} not as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

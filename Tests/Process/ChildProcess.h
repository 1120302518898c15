// Runs a child program of the process tests to its end and collects what it
// wrote to standard error.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace VornTest {

struct ChildOutcome {
    std::string mStandardError;
    int mStatus;
};

// Runs inProgram with inArgument to its end, but for at most a minute: a child
// that hangs is killed, and shows as killed. inEnvironment is handed to env(1)
// before the program: settings such as "NAME=value", or "-u NAME" to unset one.
inline ChildOutcome RunBoundedChild(const char* inProgram, const std::string& inArgument,
                                    const std::string& inEnvironment = std::string())
{
    const std::string command = "timeout -s KILL 60 env " + inEnvironment + " \"" + inProgram +
                                "\" " + inArgument + " 2>&1 1>/dev/null";
    ChildOutcome outcome{std::string(), -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << inProgram;
        return outcome;
    }
    char buffer[512];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        outcome.mStandardError.append(buffer, read);
    }
    outcome.mStatus = pclose(pipe);
    return outcome;
}

}  // namespace VornTest

// Scripted mode: a fixed conversation on the service endpoint instead of
// the boot, to check the program's replies byte for byte.
#pragma once

#include <string>
#include <vector>

#include "endpoint.h"
#include "hex.h"
#include "options.h"

struct ScriptStep {
    enum class Kind { send, expect } kind;
    BytePattern bytes;
    int line;
};

struct Script {
    std::string path;
    std::vector<ScriptStep> steps;
};

// False with error ("FILE:LINE: what") when the file cannot be read or a
// line is not a step.
bool load_script(const std::string& path, Script& script, std::string& error);

struct ScriptVerdict {
    bool passed = false;
    std::string failure;  // the first mismatch, for standard error
};

// Plays every step on the connected program; stops at the first mismatch.
ScriptVerdict play_script(const Script& script, Endpoint& endpoint, const Options& options,
                          ExchangeLog& log);

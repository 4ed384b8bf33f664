#include "script.h"

#include <algorithm>
#include <fstream>

namespace {

constexpr size_t SHOWN_BYTES = 32;

std::string where(const Script& script, const ScriptStep& step) {
    return script.path + ":" + std::to_string(step.line);
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

ScriptVerdict failed(const std::string& failure, ExchangeLog& log) {
    std::string one_line = failure;
    for (char& c : one_line)
        if (c == '\n')
            c = ' ';
    log.mismatch("script: %s", one_line.c_str());
    return ScriptVerdict{false, failure};
}

}  // namespace

bool load_script(const std::string& path, Script& script, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    script.path = path;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        text = trimmed(text);
        if (text.empty() || text[0] == '#')
            continue;
        std::string::size_type blank = text.find_first_of(" \t");
        std::string word = text.substr(0, blank);
        std::string rest = blank == std::string::npos ? "" : text.substr(blank);
        ScriptStep step{ScriptStep::Kind::send, {}, line};
        if (word == "send") {
            step.kind = ScriptStep::Kind::send;
        } else if (word == "expect") {
            step.kind = ScriptStep::Kind::expect;
        } else {
            error = path + ":" + std::to_string(line) + ": '" + printable(word) +
                    "' is not a step (send or expect)";
            return false;
        }
        std::string problem;
        if (!parse_hex_pattern(rest, step.kind == ScriptStep::Kind::expect, step.bytes, problem)) {
            error = path + ":" + std::to_string(line) + ": " + problem;
            return false;
        }
        script.steps.push_back(std::move(step));
    }
    if (script.steps.empty()) {
        error = path + ": has no steps";
        return false;
    }
    return true;
}

ScriptVerdict play_script(const Script& script, Endpoint& endpoint, const Options& options,
                          ExchangeLog& log) {
    for (const ScriptStep& step : script.steps) {
        if (step.kind == ScriptStep::Kind::send) {
            Bytes message(step.bytes.begin(), step.bytes.end());
            if (!endpoint.send(message))
                return failed(where(script, step) + ": send: the program is gone", log);
            log.note("%s script %s: sent %zu bytes [%s]", endpoint.name(),
                     where(script, step).c_str(), message.size(),
                     hex_dump(message, SHOWN_BYTES).c_str());
            continue;
        }
        Received reply = endpoint.receive(static_cast<int>(options.reply_timeout_ms));
        switch (reply.arrival) {
            case Arrival::message:
                break;
            case Arrival::timeout:
                return failed(where(script, step) + ": expect " +
                                  pattern_text(step.bytes, SHOWN_BYTES) + ": no reply within " +
                                  std::to_string(options.reply_timeout_ms) + " ms",
                              log);
            case Arrival::closed:
                return failed(where(script, step) + ": expect: the program disconnected", log);
            case Arrival::stopped:
                return failed(where(script, step) + ": expect: stopped by a signal", log);
        }
        long at = first_difference(step.bytes, reply.bytes);
        if (at >= 0) {
            std::string why =
                reply.bytes.size() != step.bytes.size() &&
                        static_cast<size_t>(at) == std::min(reply.bytes.size(), step.bytes.size())
                    ? "got " + std::to_string(reply.bytes.size()) + " bytes, expected " +
                          std::to_string(step.bytes.size())
                    : "first difference at byte " + std::to_string(at);
            return failed(where(script, step) + ": expect mismatch, " + why + "\n  expected " +
                              pattern_text(step.bytes) + "\n  got      " + hex_dump(reply.bytes),
                          log);
        }
        log.note("%s script %s: got %zu bytes [%s] as expected", endpoint.name(),
                 where(script, step).c_str(), reply.bytes.size(),
                 hex_dump(reply.bytes, SHOWN_BYTES).c_str());
    }
    log.note("script %s: passed, %zu steps", script.path.c_str(), script.steps.size());
    return ScriptVerdict{true, ""};
}

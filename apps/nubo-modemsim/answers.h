// SPDX-License-Identifier: MIT
// What the simulated modem answers to a command: a script entry, else its built-in
// diagnostics, else "OK" for anything that begins with AT. The engine sends these bytes and
// --print-answer prints them, so the tests, the benchmark and the demo take what they
// expect from the same table that answers on the line.
#pragma once

#include <set>
#include <string>

#include "script.h"

namespace modemsim {

// The built-in diagnostics answers (AT&V1 and AT&V2), with `rate` as the connect rate.
Script builtin_answers(const std::string& rate);

class Answers {
  public:
    // `silent` holds command keys that are never answered.
    Answers(Script script, const std::string& rate, std::set<std::string> silent, bool final_crlf);

    // The entry for a command key, or null when the modem has none for it.
    const Entry* lookup(const std::string& key) const;

    // Whether a command is kept silent (by --silent or by its entry, which may be null).
    bool silent(const std::string& key, const Entry* entry) const;

    // The bytes that go out after the echo of the command's carriage return; empty when the
    // command is not answered at all.
    std::string bytes_for(const std::string& key) const;

    std::string bytes(const Entry& entry) const { return frame(entry, final_crlf_); }

  private:
    Script script_;
    Script builtin_;
    std::set<std::string> silent_;
    bool final_crlf_;
    Entry ok_;
};

}  // namespace modemsim

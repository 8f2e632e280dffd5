#pragma once

// The Redis console's command tables: every command line has a safety class,
// and only "blocked" lines are refused. The tables are fixed at start and only
// read afterwards.

#include <string>
#include <string_view>
#include <vector>

#include "backend/service/kv_records.h"

namespace vex {

// The class of one command name, trimmed and compared in upper case.
CommandSafety ClassifyCommand(std::string_view name);

// The class of a whole command line: sub-command families (CLIENT, CONFIG,
// MEMORY, ...) are judged by their second word.
CommandSafety ClassifyCommandArgs(const std::vector<std::string> &argv);

bool IsCommandAllowed(const std::vector<std::string> &argv);

// Commands whose text reply is a status, shown as kind "status".
bool isStatusReplyCommand(std::string_view upperName);

// The line the query log gets for a console command: the words joined by
// single blanks, with every credential the line carries replaced by
// "***REDACTED***" (passwords given to CONFIG SET, AUTH and HELLO AUTH,
// MIGRATE AUTH/AUTH2, SENTINEL SET auth-pass, SENTINEL CONFIG SET
// sentinel-pass, ACL SETUSER password rules). credentialBearing tells whether
// anything was masked.
struct ConsoleLogLine {
  std::string line;
  bool credentialBearing = false;
};
ConsoleLogLine consoleLogLine(const std::vector<std::string> &argv);

// text (an error answer to argv) with every credential of argv masked, the
// beginnings of them that the server quotes when it echoes arguments too.
std::string maskConsoleSecrets(std::string_view text, const std::vector<std::string> &argv);

} // namespace vex

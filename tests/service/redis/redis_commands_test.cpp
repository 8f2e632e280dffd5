/*
 * Checks the console's command classifier against a table of argument lists. For each list,
 * ClassifyCommandArgs must return the expected safety class, and IsCommandAllowed must allow every
 * class except blocked. CLIENT, CONFIG, MEMORY, ACL and CLUSTER are judged by their subcommand,
 * every script and function call in the table needs confirmation, and an unknown name falls to
 * write. It also pins which commands give status replies, and how consoleLogLine masks credential
 * arguments and marks the line.
 */
#include "backend/service/redis/redis_commands.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

TEST(RedisCommands, SafetyClasses) {
  struct Case {
    std::vector<std::string> argv;
    const char *want;
  };
  // The command word is matched without regard to case or surrounding spaces, as ' fcall_ro ' and
  // ' get ' show. A subcommand-taking word with no subcommand (CLIENT, CONFIG, MEMORY) is blocked,
  // and so are an empty word, a blank word and an empty argv.
  const Case cases[] = {
      {{"CLIENT", "LIST"}, kCommandSafetyRead},
      {{"client", "kill", "1"}, kCommandSafetyBlocked},
      {{"CLIENT"}, kCommandSafetyBlocked},
      {{"CONFIG", "GET", "maxmemory"}, kCommandSafetyRead},
      {{"config", "set", "maxmemory", "1"}, kCommandSafetyConfirm},
      {{"CONFIG"}, kCommandSafetyBlocked},
      {{"MEMORY", "USAGE", "k"}, kCommandSafetyRead},
      {{"memory", " purge "}, kCommandSafetyBlocked},
      {{"MEMORY"}, kCommandSafetyBlocked},
      {{"ACL", "WHOAMI"}, kCommandSafetyRead},
      {{"ACL", "SETUSER", "bob"}, kCommandSafetyBlocked},
      {{"CLUSTER", "keyslot", "k"}, kCommandSafetyRead},
      {{"CLUSTER", "FAILOVER"}, kCommandSafetyBlocked},
      {{"SLOWLOG", "RESET"}, kCommandSafetyBlocked},
      {{"FlushAll"}, kCommandSafetyConfirm},
      {{"SUBSCRIBE", "ch"}, kCommandSafetyBlocked},
      // A script can call commands of every class, whatever its command's name.
      {{"EVAL", "return redis.call('FLUSHALL')", "0"}, kCommandSafetyConfirm},
      {{"eval_ro", "return redis.call('CLUSTER','FLUSHSLOTS')", "0"}, kCommandSafetyConfirm},
      {{"EVALSHA", "0123456789abcdef0123456789abcdef01234567", "0"}, kCommandSafetyConfirm},
      {{"EVALSHA_RO", "0123456789abcdef0123456789abcdef01234567", "0"}, kCommandSafetyConfirm},
      {{"FCALL", "f", "0"}, kCommandSafetyConfirm},
      {{" fcall_ro ", "f", "0"}, kCommandSafetyConfirm},
      {{"HSET", "h", "f", "v"}, kCommandSafetyWrite},
      {{"NOSUCHCOMMAND"}, kCommandSafetyWrite},
      {{""}, kCommandSafetyBlocked},
      {{"   "}, kCommandSafetyBlocked},
      {{" get ", "k"}, kCommandSafetyRead},
      {{"json.get", "k"}, kCommandSafetyRead},
      {{"select", "2"}, kCommandSafetyRead},
      {{}, kCommandSafetyBlocked},
  };
  // Builds a trace such as '[CLIENT][LIST]' so a failing case names its argv, with blank words
  // still visible as '[   ]'.
  for (const Case &c : cases) {
    std::string name;
    for (const auto &w : c.argv) {
      name += "[" + w + "]";
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(ClassifyCommandArgs(c.argv), c.want);
    // Read, write and confirm all count as allowed, so the check reduces to 'not blocked'.
    EXPECT_EQ(IsCommandAllowed(c.argv), std::string(c.want) != kCommandSafetyBlocked);
  }
  // The single word still follows the plain tables.
  EXPECT_EQ(ClassifyCommand("memory"), kCommandSafetyRead);
  EXPECT_EQ(ClassifyCommand("config"), kCommandSafetyWrite);
}

// SET and PING answer with status lines, while ECHO and TYPE do not; the console tests rely on
// this to tell kind status from bulk.
TEST(RedisCommands, StatusReplies) {
  EXPECT_TRUE(isStatusReplyCommand("SET"));
  EXPECT_TRUE(isStatusReplyCommand("PING"));
  EXPECT_FALSE(isStatusReplyCommand("ECHO"));
  EXPECT_FALSE(isStatusReplyCommand("TYPE"));
}

// Each masked argument becomes ***REDACTED***, and the command, option names and other words keep
// their case and order. What is masked is the word after requirepass, masterauth or a tls-*-pass
// name in CONFIG SET (matched without case), the password of AUTH, the password after a user in
// HELLO's AUTH, the password after MIGRATE's AUTH or AUTH2, and the value of sentinel's auth-pass
// or sentinel-pass. ACL SETUSER rules starting with >, <, # or ! keep their first character, and ~
// key patterns stay.
TEST(RedisCommands, LogLineMasksEveryCredential) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
    bool credential;
  };
  // Words are joined by single spaces, so MIGRATE's empty key shows up as two spaces in a row.
  const Case cases[] = {
      {{"GET", "k"}, "GET k", false},
      {{"CONFIG", "SET", "maxmemory", "1"}, "CONFIG SET maxmemory 1", false},
      {{"config", "set", "RequirePass", "s3cret", "maxmemory", "1", "masterauth", "m4ster"},
       "config set RequirePass ***REDACTED*** maxmemory 1 masterauth ***REDACTED***",
       true},
      {{"CONFIG", "SET", "tls-key-file-pass", "a", "tls-client-key-file-pass", "b"},
       "CONFIG SET tls-key-file-pass ***REDACTED*** tls-client-key-file-pass ***REDACTED***",
       true},
      {{"AUTH", "pw"}, "AUTH ***REDACTED***", true},
      {{"auth", "bob", "pw"}, "auth bob ***REDACTED***", true},
      {{"HELLO", "3", "AUTH", "bob", "pw", "SETNAME", "x"},
       "HELLO 3 AUTH bob ***REDACTED*** SETNAME x",
       true},
      {{"MIGRATE", "h", "6379", "", "0", "5000", "AUTH", "pw"},
       "MIGRATE h 6379  0 5000 AUTH ***REDACTED***",
       true},
      {{"MIGRATE", "h", "6379", "k", "0", "5000", "auth2", "bob", "pw"},
       "MIGRATE h 6379 k 0 5000 auth2 bob ***REDACTED***",
       true},
      {{"SENTINEL", "SET", "m", "quorum", "2", "auth-pass", "pw"},
       "SENTINEL SET m quorum 2 auth-pass ***REDACTED***",
       true},
      {{"SENTINEL", "CONFIG", "SET", "sentinel-pass", "pw"},
       "SENTINEL CONFIG SET sentinel-pass ***REDACTED***",
       true},
      {{"ACL", "SETUSER", "bob", "on", ">pw1", "<pw2", "#abc", "!def", "~k*"},
       "ACL SETUSER bob on >***REDACTED*** <***REDACTED*** #***REDACTED*** !***REDACTED*** ~k*",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    // In these cases credentialBearing is true exactly for the lines where some word was masked.
    ConsoleLogLine l = consoleLogLine(c.argv);
    EXPECT_EQ(l.line, c.line);
    EXPECT_EQ(l.credentialBearing, c.credential);
  }
}

} // namespace
} // namespace vex

#pragma once

// CloudWatch Logs served by an AwsFake, answered as AWS documents the JSON
// 1.1 operations: DescribeLogGroups over a region of log groups paged by
// nextToken, StartQuery, GetQueryResults answering each query's polls from a
// script of statuses and, once complete, three result rows in pages (with
// "@ptr" in every row and a field present only in one), and StopQuery.
// Shared by the engine's wire test, the process test and the SDK
// cross-check.

#include <string>
#include <vector>

#include "tests/fakes/aws_fake.h"

namespace vex::testing {

struct CwlFakeLogsOptions {
  int logGroups = 120;
  // The status of each poll of a query, in turn; the last one repeats.
  std::vector<std::string> statuses = {"Scheduled", "Running", "Complete"};
  int rowsPerAnswer = 2; // result rows per GetQueryResults answer
};

void ServeCwlFakeLogs(AwsFake &fake, CwlFakeLogsOptions opts);

// An error answer shaped as CloudWatch Logs sends it.
FakeReply CwlFakeError(int status, const std::string &code, const std::string &message);

} // namespace vex::testing

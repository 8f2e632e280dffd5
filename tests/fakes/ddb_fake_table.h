#pragma once

// One DynamoDB table served by an AwsFake: "Music" with partition key pk (S)
// and sort key sk (N), items {pk, sk, title, tags (SS), meta (M)}, answered
// as AWS documents DescribeTable, ListTables, ExecuteStatement (a SELECT of
// the whole table paged by NextToken; any other statement succeeds with no
// items) and ExecuteTransaction. Shared by the engine tests, the process
// test, the SDK cross-check and the benchmark.

#include <cstdint>
#include <string>

#include "tests/fakes/aws_fake.h"

namespace vex::testing {

struct DdbFakeTableOptions {
  std::int64_t items = 45;
  std::int64_t pageSize = 20; // items per answer at most, as the 1 MB cap cuts pages
};

void ServeDdbFakeTable(AwsFake &fake, DdbFakeTableOptions opts);

} // namespace vex::testing

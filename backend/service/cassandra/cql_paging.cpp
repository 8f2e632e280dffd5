/*
 * Serves pages by offset over a source that pages only forwards. cqlReadPage runs cqlReadPageInner
 * and forgets the statement's kept states when it fails. The inner function resumes from a kept
 * state, skips ahead to the offset with counting fetches, reads the page with scanning fetches,
 * remembers the state at the page's end, and then probes one row to set hasNext. Non-queries go to
 * cqlReadAll. A server that returns more rows than asked sends the request to cqlPageOfFullRead,
 * which slices a full read.
 */
#include "backend/service/cassandra/cql_paging.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include "backend/platform/text.h"
#include "backend/service/cassandra/cql_classify.h"

namespace vex {

Error cqlCanceled() { return Error(ErrorKind::kCancelled, "query canceled"); }

// ------------------------------------------------------------ reads

namespace {

bool cancelled(const ContextPtr &ctx) { return ctx->Done(); }

} // namespace

// The first fetch passes an empty state, and each later fetch passes the state the previous page
// returned, all of them scanning, until a page has no next state. The limit is tested before a
// page is kept: with a limit of 1000000, 999990 rows held plus a page of 20 fails and clears the
// sink.
Result<cqlPage> cqlReadAll(const ContextPtr &ctx, cqlPageSource &src, std::int64_t fetchSize,
                           std::int64_t rowLimit, ResultRows *rows) {
  cqlPage page;
  Bytes state;
  for (;;) {
    if (cancelled(ctx)) {
      return cqlCanceled();
    }
    auto f = src.fetch(ctx, state, std::max<std::int64_t>(fetchSize, 1), true);
    if (!f.ok()) {
      return f.error();
    }
    if (!f->isRows) {
      return cqlPage{};
    }
    const std::size_t held = rows != nullptr ? rows->size() : page.rows.size();
    if (static_cast<std::int64_t>(held + f->rows.size()) > rowLimit) {
      if (rows != nullptr) {
        rows->Clear();
      }
      return Error("The result has more than " + std::to_string(rowLimit) +
                   " rows, so none were returned. Narrow the statement and run it again.");
    }
    page.isRows = true;
    // Columns come from the latest page that carries them; a page without any keeps the earlier
    // ones.
    if (!f->columns.empty() || page.columns.empty()) {
      page.columns = std::move(f->columns);
    }
    if (rows != nullptr) {
      if (Status st = rows->AddAll(f->rows); !st.ok()) {
        return st.error();
      }
    } else {
      std::move(f->rows.begin(), f->rows.end(), std::back_inserter(page.rows));
    }
    if (f->next.empty()) {
      return page;
    }
    state = std::move(f->next);
  }
}

// Reads everything again under the unpaged limit and keeps rows [from, to). For 25 rows, offset 10
// and page size 10: from is 10, to is 20, and hasNext is true since 15 rows remain. At offset 20:
// from is 20, to is 25, and 5 > 10 is false.
Result<cqlPage> cqlPageOfFullRead(const ContextPtr &ctx, cqlPageSource &src, std::int64_t fetchSize,
                                  std::int64_t offset, std::int64_t pageSize) {
  auto all = cqlReadAll(ctx, src, fetchSize, kCqlMaxUnpagedRows);
  if (!all.ok() || !all->isRows) {
    return all;
  }
  cqlPage page;
  page.isRows = true;
  page.columns = std::move(all->columns);
  auto &rows = all->rows;
  const std::int64_t n = static_cast<std::int64_t>(rows.size());
  const std::int64_t from = std::min(offset, n);
  const std::int64_t to = std::min(n, from + pageSize);
  page.rows.assign(std::make_move_iterator(rows.begin() + from),
                   std::make_move_iterator(rows.begin() + to));
  page.hasNext = n - from > pageSize;
  return page;
}

Result<cqlPage> cqlReadPageInner(const ContextPtr &ctx, cqlPageSource &src, cqlPagingStates &cache,
                                 const std::string &keyspace, const std::string &sql,
                                 const std::string &argsJSON, std::int64_t pageSize,
                                 std::int64_t offset, std::int64_t fetchSize) {
  // Statements other than queries are read whole under the unpaged limit, and offset and page size
  // play no part.
  if (classifyCQL(sql) != CQLStatementKind::Query) {
    return cqlReadAll(ctx, src, fetchSize, kCqlMaxUnpagedRows);
  }
  const std::int64_t O = std::max<std::int64_t>(offset, 0);
  const std::int64_t F = std::max<std::int64_t>(fetchSize, 1);
  const std::int64_t P = std::max<std::int64_t>(pageSize, 1);
  // The key keeps pageSize as given, not P, so states kept for one page size are never reused for
  // another.
  const cqlCursorKey key{keyspace, sql, argsJSON, pageSize};
  auto [C, state] = cache.nearest(key, O);
  if (O - C > kCursorMaxGap) {
    return Error("Offset " + std::to_string(O) + " is too far ahead: reaching it would read and " +
                 "discard " + std::to_string(O - C) + " rows, and the limit is " +
                 std::to_string(kCursorMaxGap) +
                 ". Run the statement again from the editor to start at the first row, or " +
                 "narrow the query.");
  }
  // One fetch of at most ask rows, resuming at the paging state from, or what
  // the page answers instead: the cancel, the fetch's failure, no page for a
  // reply that is not rows, and the page cut from a full read for more rows
  // than asked for.
  auto fetchAtMost = [&](const Bytes &from, std::int64_t ask,
                         bool scan) -> std::variant<cqlFetched, Result<cqlPage>> {
    if (cancelled(ctx)) {
      return Result<cqlPage>(cqlCanceled());
    }
    auto f = src.fetch(ctx, from, ask, scan);
    if (!f.ok()) {
      return Result<cqlPage>(f.error());
    }
    if (!f->isRows) {
      return Result<cqlPage>(cqlPage{});
    }
    // A server that returns more rows than asked breaks counting by fetches, so the page is cut
    // from a full read instead.
    if (f->count > ask) {
      return cqlPageOfFullRead(ctx, src, F, O, P);
    }
    return std::move(f).value();
  };
  cqlPage page;
  // Counting fetches ask for at most the rows left to skip. From C 0 to O 250 with F 100 they ask
  // for 100, 100, then 50, and C moves by the count actually returned.
  while (C < O) {
    auto step = fetchAtMost(state, std::min(F, O - C), false);
    if (auto *answer = std::get_if<Result<cqlPage>>(&step)) {
      return std::move(*answer);
    }
    cqlFetched &f = std::get<cqlFetched>(step);
    // The result ends before the offset, so the answer is an empty page of rows with hasNext
    // false.
    if (f.next.empty()) {
      page.isRows = true;
      page.columns = std::move(f.columns);
      return page;
    }
    C += f.count;
    state = std::move(f.next);
  }
  page.isRows = true;
  // Each scanning fetch asks only for the rows still missing, so the page never holds more than P
  // rows.
  while (static_cast<std::int64_t>(page.rows.size()) < P) {
    auto step = fetchAtMost(state, P - static_cast<std::int64_t>(page.rows.size()), true);
    if (auto *answer = std::get_if<Result<cqlPage>>(&step)) {
      return std::move(*answer);
    }
    cqlFetched &f = std::get<cqlFetched>(step);
    if (!f.columns.empty() || page.columns.empty()) {
      page.columns = std::move(f.columns);
    }
    std::move(f.rows.begin(), f.rows.end(), std::back_inserter(page.rows));
    if (f.next.empty()) {
      page.hasNext = false;
      return page;
    }
    state = std::move(f.next);
  }
  // Kept before the probe, so the next page of this statement resumes at O + P and not past the
  // row the probe counts.
  cache.remember(key, O + P, state);
  // One-row counting fetches run until one returns a row or the result ends; pages of zero rows
  // that still have a next state are passed over.
  for (;;) {
    if (cancelled(ctx)) {
      return cqlCanceled();
    }
    auto f = src.fetch(ctx, state, 1, false);
    if (!f.ok()) {
      return f.error();
    }
    if (f->count > 0) {
      page.hasNext = true;
      return page;
    }
    if (f->next.empty()) {
      page.hasNext = false;
      return page;
    }
    state = std::move(f->next);
  }
}

Result<cqlPage> cqlReadPage(const ContextPtr &ctx, cqlPageSource &src, cqlPagingStates &cache,
                            const std::string &keyspace, const std::string &sql,
                            const std::string &argsJSON, std::int64_t pageSize, std::int64_t offset,
                            std::int64_t fetchSize) {
  // Any failure, a cancel included, forgets every state kept for this key, so the next request for
  // it finds no kept state to resume from.
  auto r = cqlReadPageInner(ctx, src, cache, keyspace, sql, argsJSON, pageSize, offset, fetchSize);
  if (!r.ok()) {
    cache.forget(cqlCursorKey{keyspace, sql, argsJSON, pageSize});
  }
  return r;
}

// A bind-marker LIMIT names an argument index. It counts only when that argument is text holding
// optionally signed decimal digits after trimming; otherwise it reads as 0. No LIMIT gives 0,
// LIMIT 1 gives 1, LIMIT 100 gives 99, and a bound text of 5000000000 gives 2147483647.
std::int64_t cqlResumeCap(const std::string &sql, const std::vector<Value> &args) {
  const CQLSelectLimitResult limit = cqlSelectLimit(sql);
  if (!limit.found) {
    return 0;
  }
  std::int64_t n = 0;
  if (limit.form == CQLLimitForm::Number) {
    n = limit.value;
  } else if (limit.form == CQLLimitForm::BindMarker) {
    const auto i = static_cast<std::size_t>(limit.value);
    if (limit.value >= 0 && i < args.size() && args[i].kind() == Value::Kind::Text) {
      std::string_view t = TrimAsciiSpace(args[i].asText());
      std::string_view digits = t;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        digits.remove_prefix(1);
      }
      const bool readable =
          !digits.empty() &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (readable) {
        const char *b = t.data() + (t[0] == '+' ? 1 : 0);
        const auto [p, ec] = std::from_chars(b, t.data() + t.size(), n);
        // Values beyond int64 saturate by sign, so a huge negative ends as 1 and a huge positive
        // as the int32 cap.
        if (ec == std::errc::result_out_of_range) {
          n = t[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                          : std::numeric_limits<std::int64_t>::max();
        } else if (ec != std::errc() || p != t.data() + t.size()) {
          n = 0;
        }
      }
    }
  }
  if (n <= 0) {
    return 1;
  }
  return std::clamp<std::int64_t>(n - 1, 1, 2147483647);
}

} // namespace vex

/*
 * Builds the cluster's topology over one control connection. readTable sends a plain QUERY at
 * consistency ONE and hands each decoded row to a callback. readTopology calls it on system.local
 * for the control node and the partitioner, then on system.peers for the other nodes. The cell
 * helpers turn text, inet and text-collection cells into strings, answering empty for nulls and
 * for shapes they do not know.
 */
#include "backend/platform/cql/cql_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "backend/platform/cql/cql_frame.h"

namespace vex::cql {

namespace {

// The text of a text cell or of an inet cell, for the peer tables.
std::string cellText(const Type &t, const CellRef &c) {
  if (c.length < 0) {
    return {};
  }
  if (t.code == TypeCode::Inet) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Only 4-byte and 16-byte addresses are converted; any other length leaves buf zeroed, so the
    // answer is empty.
    if (c.length == 4) {
      inet_ntop(AF_INET, c.data, buf, sizeof buf);
    } else if (c.length == 16) {
      inet_ntop(AF_INET6, c.data, buf, sizeof buf);
    }
    return buf;
  }
  return std::string(reinterpret_cast<const char *>(c.data), static_cast<std::size_t>(c.length));
}

bool isUnspecified(const std::string &a) { return a.empty() || a == "0.0.0.0" || a == "::"; }

// The texts of a set or list of texts (the tokens column).
std::vector<std::string> cellTexts(const Type &t, const CellRef &c) {
  std::vector<std::string> out;
  // A collection starts with a 4-byte element count, so a shorter cell holds none. The loop keeps
  // each element read before the first short read.
  if (c.length < 4 || (t.code != TypeCode::Set && t.code != TypeCode::List)) {
    return out;
  }
  Reader r(c.data, static_cast<std::size_t>(c.length));
  const std::int32_t n = r.i32();
  for (std::int32_t i = 0; i < n && r.ok(); ++i) {
    std::string s = r.longStr();
    if (r.ok()) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Runs q on control and calls fn with each row of its answer.
void readTable(Connection &control, const ContextPtr &ctx, std::chrono::milliseconds limit,
               const std::string &q,
               const std::function<void(const Rows &, const std::vector<CellRef> &)> &fn) {
  std::string body;
  Writer w(body);
  w.longStr(q);
  QueryParams p;
  writeQueryParams(w, kOne, p);
  auto r = control.roundTrip(ctx, kOpQuery, body, limit);
  // A failed trip, an ERROR answer or a non-Rows result leaves fn uncalled. ForEach's status is
  // dropped, so the rows before a truncation still count.
  if (!r.ok() || r->opcode != kOpResult) {
    return;
  }
  auto res = decodeResult(r->body, r->at, {});
  if (!res.ok() || res->kind != ResultKind::Rows) {
    return;
  }
  const Rows &rows = res->rows;
  (void)rows.ForEach([&](const std::vector<CellRef> &cells) {
    fn(rows, cells);
    return true;
  });
}

} // namespace

Topology readTopology(Connection &control, const ContextPtr &ctx, std::chrono::milliseconds limit) {
  Topology topology;
  std::vector<NodeInfo> &nodes = topology.nodes;
  std::string &partitioner = topology.partitioner;
  std::string controlHost, port;
  // Peers are dialed at the control node's port.
  splitDial(control.address(), controlHost, port);
  // The control node is listed even when the system.local read fails, then with no datacenter or
  // tokens.
  NodeInfo self{control.address(), {}, {}, true};
  readTable(control, ctx, limit,
            "SELECT data_center, partitioner, tokens FROM system.local WHERE key = 'local'",
            [&](const Rows &rows, const std::vector<CellRef> &cells) {
              if (rows.columns.size() < 3) {
                return;
              }
              self.datacenter = cellText(rows.columns[0].type, cells[0]);
              partitioner = cellText(rows.columns[1].type, cells[1]);
              self.tokens = cellTexts(rows.columns[2].type, cells[2]);
            });
  nodes.push_back(std::move(self));
  readTable(control, ctx, limit, "SELECT peer, rpc_address, data_center, tokens FROM system.peers",
            [&](const Rows &rows, const std::vector<CellRef> &cells) {
              if (rows.columns.size() < 4) {
                return;
              }
              std::string addr = cellText(rows.columns[1].type, cells[1]);
              // When rpc_address is null or a wildcard, the peer column's address is dialed
              // instead.
              if (isUnspecified(addr)) {
                addr = cellText(rows.columns[0].type, cells[0]);
              }
              const std::string dial = dialText(addr, port);
              // A peer with no usable address is skipped, as is one whose dial text equals the
              // control node's, so no node is listed twice.
              if (isUnspecified(addr) || dial == control.address()) {
                return;
              }
              nodes.push_back({dial, cellText(rows.columns[2].type, cells[2]),
                               cellTexts(rows.columns[3].type, cells[3]), false});
            });
  return topology;
}

} // namespace vex::cql

#pragma once

// The MySQL driver of the generic SQL connection layer, over MariaDB
// Connector/C; it serves MySQL and MariaDB servers alike.
//
// Statements without arguments go over the text protocol (a text with a "?"
// is first prepared, and refused when the server counts placeholders in it),
// statements with arguments as server-side prepared statements. Either way a
// row comes out
// the same: integer columns as 64-bit integers (unsigned BIGINT as an
// unsigned one), FLOAT and DOUBLE as 32- and 64-bit floating-point numbers,
// NULL as null, DECIMAL, dates and times as text in the server's own form,
// columns with a character set as text holding the server's bytes unchecked,
// and every other column (BIT, binary strings, geometry) as bytes. Column
// type names are the upper-case names of mysqlTypeName.
//
// Every connection runs over TCP (a host of "localhost" never means the
// unix socket), never reads option files, never reconnects by itself, and
// refuses LOAD DATA LOCAL INFILE: a server, or whoever sits between, could
// otherwise ask for any file the process can read. Authentication plug-ins
// that hand the password over as it is (mysql_clear_password, dialog) are
// refused as well.
//
// Interrupt shuts the connection's socket down: Connector/C has no other way
// to stop a call that waits on the server, so an interrupted connection is
// broken from then on and the pool discards it. Stopping only the statement
// is the job of a KILL QUERY sent on another connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/secret_bytes.h"
#include "backend/platform/sql/sql_driver.h"

struct st_mysql;

namespace vex {

enum class MySQLTLSMode {
  kDisabled,  // plain connections only
  kPreferred, // TLS when the server offers it, plain otherwise
  kRequired,  // TLS or no connection
};

struct MySQLTLSOptions {
  MySQLTLSMode mode = MySQLTLSMode::kDisabled;
  // Checks the server's chain during the handshake, before the login is
  // sent, against caFile, or the system's trusted roots when caFile is empty.
  bool verifyChain = false;
  // Also checks that the certificate names the host dialled.
  bool verifyHost = false;
  std::string caFile;
  // The client pair, both or neither. The key must be unencrypted: any
  // passphrase the key asks for is refused rather than prompted for.
  std::string certFile;
  std::string keyFile;
  // Runs once the TLS handshake and the login are done and before the
  // connection is handed out, with the certificates the server sent (DER,
  // its own first). An error fails the connection.
  std::function<Status(const std::vector<std::string> &chain)> checkPeerChain;
};

struct MySQLOptions {
  std::string host;
  // 1 to 65535; anything else fails every connection.
  std::int64_t port = 3306;
  std::string user;
  SecretBytes password;
  // Empty: no default database.
  std::string database;
  MySQLTLSOptions tls;
};

// The error of a call that Interrupt stopped.
inline constexpr std::string_view kMySQLInterrupted = "Query execution was interrupted";

// What raw access to a MySQL connection sees (SqlConn::Raw, SqlTx::Raw).
class MySQLConn : public SqlDriverConn {
public:
  // The server's id of this connection (CONNECTION_ID()), the target of a
  // KILL QUERY; read once at connect, no round trip.
  virtual std::uint64_t ServerThreadID() const = 0;
  // The version text the server greeted with ("8.0.36", "10.11.6-MariaDB");
  // no round trip.
  virtual std::string ServerVersion() const = 0;
  // The TLS cipher in use; empty on a plain connection.
  virtual std::string TLSCipher() const = 0;
  virtual st_mysql *handle() const = 0;
  // Brings the session back to the state of a fresh login (COM_RESET_CONNECTION):
  // user variables, temporary tables, prepared statements, locks of GET_LOCK
  // and session settings are gone, an open transaction is rolled back; the
  // character set of the login stays. A connection that fails it is broken.
  virtual Status ResetSession() = 0;
};

class MySQLDriver final : public SqlDriver {
public:
  explicit MySQLDriver(MySQLOptions opts);

  std::string_view Name() const override { return "mysql"; }
  // The context's end (cancel or deadline) stops the connect and the login
  // at the next wait on the network; a host-name lookup runs to its end.
  Result<std::unique_ptr<SqlDriverConn>> Open(const ContextPtr &ctx) override;

private:
  const MySQLOptions opts_;
};

// The type name of a result column from its protocol field type, flags and
// character set number (63 is binary): "INT", "UNSIGNED BIGINT", "VARCHAR",
// "VARBINARY", "ENUM", "TEXT", "BLOB" and so on; empty for a type it does not
// know.
std::string mysqlTypeName(int fieldType, unsigned flags, unsigned charsetNr);

} // namespace vex

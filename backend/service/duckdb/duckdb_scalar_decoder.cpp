// The DuckDB driver's own decoder of result cells.

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "backend/service/duckdb/duckdb_driver.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex::duckdb_detail {
namespace {

// The driver's own decoder: the scalar types whose cells need no rendering.
class ScalarDecoder final : public DuckDBRowDecoder {
public:
  // Make checks each column type before any row is read. A type outside the listed scalars refuses
  // the whole decoder with an error such as "unsupported DuckDB column type DECIMAL(18,3)", so
  // Read only meets listed types. The data and validity pointers stay null until Begin fills them.
  static Result<std::unique_ptr<DuckDBRowDecoder>>
  Make(const std::vector<duckdb_logical_type> &types) {
    auto d = std::make_unique<ScalarDecoder>();
    for (duckdb_logical_type t : types) {
      const duckdb_type id = duckdb_get_type_id(t);
      switch (id) {
      case DUCKDB_TYPE_BOOLEAN:
      case DUCKDB_TYPE_TINYINT:
      case DUCKDB_TYPE_SMALLINT:
      case DUCKDB_TYPE_INTEGER:
      case DUCKDB_TYPE_BIGINT:
      case DUCKDB_TYPE_UTINYINT:
      case DUCKDB_TYPE_USMALLINT:
      case DUCKDB_TYPE_UINTEGER:
      case DUCKDB_TYPE_UBIGINT:
      case DUCKDB_TYPE_FLOAT:
      case DUCKDB_TYPE_DOUBLE:
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB:
      case DUCKDB_TYPE_SQLNULL:
        break;
      default:
        return Error(fmt::format("unsupported DuckDB column type {}", DuckDBTypeName(t)));
      }
      // There is one Col per result column, in result order, so its index is both the chunk's
      // vector index and the row's cell index.
      d->cols_.push_back({id, nullptr, nullptr});
    }
    return std::unique_ptr<DuckDBRowDecoder>(std::move(d));
  }

  // The pointers taken here point into this chunk, so Read must be given only row indexes of the
  // chunk passed here last.
  void Begin(duckdb_data_chunk chunk) override {
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      duckdb_vector v = duckdb_data_chunk_get_vector(chunk, i);
      cols_[i].data = duckdb_vector_get_data(v);
      cols_[i].validity = duckdb_vector_get_validity(v);
    }
  }

  // Read writes row[c] by index for every column, so the row must already hold at least as many
  // cells as there are columns. i counts rows within the current chunk.
  Status Read(idx_t i, Row &row) override {
    for (std::size_t c = 0; c < cols_.size(); ++c) {
      const Col &col = cols_[c];
      Value &cell = row[c];
      // A SQLNULL column is null in every row, and a null validity mask counts every row as valid.
      if (col.type == DUCKDB_TYPE_SQLNULL ||
          (col.validity != nullptr && !duckdb_validity_row_is_valid(col.validity, i))) {
        cell = Value();
        continue;
      }
      switch (col.type) {
      case DUCKDB_TYPE_BOOLEAN:
        cell = Value(static_cast<const bool *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_TINYINT:
        cell = Value(static_cast<int>(static_cast<const int8_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_SMALLINT:
        cell = Value(static_cast<int>(static_cast<const int16_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_INTEGER:
        cell = Value(static_cast<int>(static_cast<const int32_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_BIGINT:
        cell = Value(static_cast<long long>(static_cast<const int64_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UTINYINT:
        cell = Value(static_cast<int>(static_cast<const uint8_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_USMALLINT:
        cell = Value(static_cast<int>(static_cast<const uint16_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UINTEGER:
        // UINTEGER widens to long long because its top values, up to 4294967295, do not fit an
        // int. UBIGINT keeps its unsigned 64-bit value.
        cell = Value(static_cast<long long>(static_cast<const uint32_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_UBIGINT:
        cell = Value(static_cast<unsigned long long>(static_cast<const uint64_t *>(col.data)[i]));
        break;
      case DUCKDB_TYPE_FLOAT:
        cell = Value(static_cast<const float *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_DOUBLE:
        cell = Value(static_cast<const double *>(col.data)[i]);
        break;
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB: {
        // duckdb_string_t_data gives the bytes whether the string is stored inline or behind a
        // pointer. The explicit length keeps embedded zero bytes in both VARCHAR text and BLOB
        // bytes.
        auto *s = static_cast<duckdb_string_t *>(col.data) + i;
        const char *p = duckdb_string_t_data(s);
        const uint32_t n = duckdb_string_t_length(*s);
        if (col.type == DUCKDB_TYPE_VARCHAR) {
          cell = Value(std::string(p, n));
        } else {
          const auto *b = reinterpret_cast<const std::uint8_t *>(p);
          cell = Value(Bytes(b, b + n));
        }
        break;
      }
      // Make refuses every other type, so this branch only writes a null cell.
      default:
        cell = Value();
        break;
      }
    }
    return OkStatus();
  }

private:
  // type is fixed by Make. data and validity are refreshed by each Begin.
  struct Col {
    duckdb_type type;
    void *data;
    uint64_t *validity;
  };
  std::vector<Col> cols_;
};

} // namespace

// This is the exported entry point, and it fails exactly when Make does.
Result<std::unique_ptr<DuckDBRowDecoder>>
NewScalarDecoder(const std::vector<duckdb_logical_type> &types) {
  return ScalarDecoder::Make(types);
}

} // namespace vex::duckdb_detail

#pragma once

// Query parameters as the user writes them (":name", "@name", "${name}",
// "#{name}", "%(name)s", "$1", bare "?") turned into the placeholders of the
// target engine, with the values handed to its driver to bind. The values never
// enter the text.

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/value.h"
#include "backend/service/records.h"

namespace vex {

struct RewrittenParams {
  std::string sql;
  std::vector<Value> args; // one per placeholder: a text, or null
};

// One pass over sql. References inside quoted strings, quoted identifiers,
// dollar quotes and comments are left alone; so are references whose key no
// record has. With no records the text comes back unchanged and unscanned.
// Never fails: whatever it does not recognise is copied as text.
RewrittenParams RewriteParams(std::string_view sql, const std::vector<ParamValue> &params,
                              ParamPlaceholderStyle style);

} // namespace vex

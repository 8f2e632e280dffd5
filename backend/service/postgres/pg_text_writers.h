#pragma once

// Writers of the portable texts of Decoded values: dates and times in fixed
// notations, intervals, network and hardware addresses, geometry, and the
// element and bound texts of arrays and ranges.

#include <cstdint>
#include <string>

#include "backend/service/postgres/pg_decoded.h"

namespace vex::pg {

// "YYYY-MM-DD" of a day counted from 2000-01-01.
void appendDay(std::string &out, std::int64_t days);
std::string infinityText(const Infinity &inf);
// "YYYY-MM-DD HH:MM:SS[.f]", the offset after a space with withOffset;
// timestamptz instants on the local clock. The append* writers add to out.
void appendTimestampText(std::string &out, const Instant &in, bool withOffset);
void appendTimeOfDayText(std::string &out, const TimeOfDay &t);
void appendIntervalText(std::string &out, const Interval &iv);
std::string addressText(const NetPrefix &p);
std::string prefixText(const NetPrefix &p);
std::string hwAddrText(const HwAddr &hw);
std::string charText(const CharCode &c);
std::string geometryText(const Geometry &g);
std::string formatRange(const RangeVal &r);
std::string formatArray(const ArrayVal &a);
// Appends one element of an array text as formatArray writes it.
void appendArrayElem(std::string &out, const Decoded &d);
// The text of any decoded value, for kinds without a rule of their own.
std::string ownText(const Decoded &d);

} // namespace vex::pg

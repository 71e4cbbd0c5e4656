/*
 * Checks the two encodings the store writes: instants as local-time text, each case switching TZ
 * through ScopedTimeZone, and the JSON text of session metadata.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/storage/store_internal.h"
#include "internal/storage/test_db.h"

namespace storage {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// at(0, -1) gives one nanosecond before the epoch, the case that must print the full "999999999"
// fraction on 1969-12-31.
Clock::time_point at(long long epochSeconds, long long nanos = 0) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(seconds(epochSeconds) + nanoseconds(nanos)));
}

struct TimeCase {
  const char* name;
  const char* zone;
  Clock::time_point time;
  const char* expected;
};

// POSIX zone strings carry their own daylight-saving rules, so the cases do
// not depend on the zone files installed.
constexpr char kUTC[] = "UTC0";
// In POSIX form "CET-1" is one hour east of UTC; "M3.5.0" is the last Sunday of March and "/3"
// moves the end of summer time to 03:00.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr char kUSEast[] = "EST5EDT,M3.2.0,M11.1.0";
// Half-hour offsets make the minutes of the offset visible, as in "-03:30".
constexpr char kNewfoundland[] = "NST3:30NDT,M3.2.0,M11.1.0";
constexpr char kIndia[] = "IST-5:30";

TEST(FormatTimeTest, LocalTextForm) {
  const TimeCase cases[] = {
      {"zero fraction has no point", kUTC, at(1714564987), "2024-05-01 12:03:07+00:00"},
      {"trailing zeros go", kUTC, at(1714564987, 250'000'000), "2024-05-01 12:03:07.25+00:00"},
      {"one tenth", kUTC, at(1714564987, 100'000'000), "2024-05-01 12:03:07.1+00:00"},
      {"all nine digits", kUTC, at(1714564987, 123'456'789), "2024-05-01 12:03:07.123456789+00:00"},
      {"leading zeros stay", kUTC, at(1714564987, 1), "2024-05-01 12:03:07.000000001+00:00"},
      {"before 1970", kUTC, at(0, -1), "1969-12-31 23:59:59.999999999+00:00"},
      {"positive offset in summer", kCentralEurope, at(1714564987, 250'000'000),
       "2024-05-01 14:03:07.25+02:00"},
      {"positive offset in winter", kCentralEurope, at(1705320000), "2024-01-15 13:00:00+01:00"},
      {"negative offset in summer, day before", kUSEast, at(1719804600),
       "2024-06-30 23:30:00-04:00"},
      {"negative offset in winter", kUSEast, at(1733054400), "2024-12-01 07:00:00-05:00"},
      {"last second before the change", kUSEast, at(1710053999), "2024-03-10 01:59:59-05:00"},
      {"first second after the change", kUSEast, at(1710054000), "2024-03-10 03:00:00-04:00"},
      {"negative half hour", kNewfoundland, at(1705320000), "2024-01-15 08:30:00-03:30"},
      {"positive half hour, day after", kIndia, at(1714593600), "2024-05-02 01:30:00+05:30"},
  };
  for (const auto& c : cases) {
    // A fresh zone for each case, restored when the loop body ends; the change cases show
    // 01:59:59-05:00 followed one second later by 03:00:00-04:00.
    testdb::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(detail::formatTime(c.time), c.expected) << c.name;
  }
}

TEST(EncodeMetadataTest, JSONText) {
  using Map = std::map<std::string, nlohmann::json>;
  EXPECT_EQ(detail::encodeMetadata(Map{}), "{}");
  EXPECT_EQ(detail::encodeMetadata(std::nullopt), "null");
  // The map keeps keys sorted, so "a" is written before "b", and the text carries no whitespace.
  EXPECT_EQ(detail::encodeMetadata(Map{{"b", 1}, {"a", {{"x", nullptr}}}}),
            R"({"a":{"x":null},"b":1})");
  // Bytes that are not UTF-8 are replaced instead of losing the map.
  EXPECT_EQ(detail::encodeMetadata(Map{{"k", "a\xff"}}), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace storage

// Time texts and semantic versions.
#include <gtest/gtest.h>

#include <optional>

#include "policy/semver.hpp"
#include "policy/time_text.hpp"

namespace {

using namespace vocarin::policy;

// Checks the time and version readers against fixed texts: values that must be read, with their
// results, and near misses that must come back empty instead of being repaired. The version tests
// also fix the order of versions. The tests share no state and can run in any order.
TEST(PolicyTimeText, UtcTimestampsReadOnlyTheExactForm) {
  EXPECT_EQ(parse_utc_timestamp("2024-02-29T00:00:00Z"), 1709164800);
  EXPECT_EQ(parse_utc_timestamp("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_utc_timestamp("9999-12-31T23:59:59Z"), 253402300799);
  // Covers impossible dates, a year before 1970, and small slips of form such as a one-digit month
  // or a sign in place of a digit.
  for (const char* bad : {"2026-02-29T00:00:00Z", "1969-12-31T23:59:59Z", "2024-02-29T00:00:00z",
                          "2024-2-29T00:00:00Z", "2024-02-29T00:00:00.5Z", "2024-02-29 00:00:00Z",
                          "2024-02-29T24:00:00Z", "2024-02-29T00:00:60Z", "+024-02-29T00:00:00Z", ""}) {
    EXPECT_EQ(parse_utc_timestamp(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(format_utc_timestamp(1709164800), "2024-02-29T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(253402300799), "9999-12-31T23:59:59Z");
}

TEST(PolicyTimeText, CivilDatesFollowTheGregorianLeapRules) {
  EXPECT_TRUE(civil_to_unix(2000, 2, 29, 0, 0, 0).has_value());   // divisible by 400
  EXPECT_FALSE(civil_to_unix(2100, 2, 29, 0, 0, 0).has_value());  // by 100 only
  EXPECT_TRUE(civil_to_unix(2024, 2, 29, 0, 0, 0).has_value());
  // A real calendar day, refused only for its year.
  EXPECT_FALSE(civil_to_unix(1900, 2, 28, 0, 0, 0).has_value());  // before 1970
  EXPECT_FALSE(civil_to_unix(2024, 1, 1, 0, 0, 60).has_value());  // no leap second
  EXPECT_FALSE(civil_to_unix(10000, 1, 1, 0, 0, 0).has_value());
  EXPECT_FALSE(civil_to_unix(2024, 4, 31, 0, 0, 0).has_value());
  EXPECT_FALSE(civil_to_unix(2024, 13, 1, 0, 0, 0).has_value());
  EXPECT_EQ(civil_to_unix(2000, 3, 1, 0, 0, 0), 951868800);
  // The second position is exclusive: 1 to 5 covers "0123", which reads as 123. An empty range or
  // a character that is no digit gives no value.
  EXPECT_EQ(parse_digits("x0123y", 1, 5), 123);
  EXPECT_EQ(parse_digits("12", 1, 1), std::nullopt);
  EXPECT_EQ(parse_digits("1-2", 0, 3), std::nullopt);
}

TEST(PolicyTimeText, HttpDatesReadOnlyTheFixedForm) {
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("  Sun,   06 Nov 1994 08:49:37:99 GMT "), 784111777);  // extra time parts ignored
  EXPECT_EQ(parse_http_date("Xyz, 06 Nov 1994 08:49:37 GMT"), 784111777);          // weekday not checked
  for (const char* bad : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 06 nov 1994 08:49:37 GMT",
                          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "06 Nov 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sun, 06 Nov 1994 08:49 GMT",
                          "Sun, 31 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
}

TEST(PolicySemVer, StrictReadingAndCanonicalText) {
  // Includes 2^64, one more than an unsigned 64-bit part can hold; the good list has the largest
  // value that fits.
  for (const char* bad : {"v1.0.0", "01.0.0", "1.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "1.0.0.0",
                          "18446744073709551616.0.0", "1.0.0-a_b", " 1.0.0", ""}) {
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  }
  // Leading zeros are allowed in build metadata, as in +001, but not in a numeric pre-release part
  // such as -01. Each text must come back unchanged.
  for (const char* good : {"0.0.0", "1.4.0-beta.2", "1.0.0+b1", "1.0.0-0.3.7+exp.sha.5114f85",
                           "18446744073709551615.0.0", "1.0.0-x-y-z.--", "1.0.0+001"}) {
    auto v = SemVer::parse(good);
    ASSERT_TRUE(v.has_value()) << good;
    EXPECT_EQ(v->text(), good);
  }
}

TEST(PolicySemVer, PrecedenceWithBuildMetadataAsTheLastTieBreak) {
  // Listed in rising order, and each entry is compared with its neighbour. Semantic Versioning
  // itself gives build metadata no rank; here 1.0.0 comes before 1.0.0+1.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+1",    "1.0.0+2",
                         "1.0.1",            "1.1.0",         "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_FALSE(*a == *b);
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+2"), *SemVer::parse("1.0.0+2"));
  // Numeric parts compare as numbers; as text, "10" would come before "2".
  EXPECT_LT(*SemVer::parse("1.0.0-2"), *SemVer::parse("1.0.0-10"));
}

}  // namespace

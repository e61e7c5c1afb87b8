/*
 * Formats times as IMF-fixdate and parses the three date forms HTTP allows. formatHttpDate breaks
 * a time_t into UTC fields with gmtime_r and writes day name, date, month, year and clock at fixed
 * positions, and httpDateNow caches that text per thread for the current second. Parsing runs the
 * text through a DateReader cursor, one parser per form; each fills Fields and hands them to
 * toTime, which range-checks the date and converts it through daysFromCivil. parseHttpDate tries
 * the forms in turn and returns the first that consumes the whole text.
 */
#include "frame/http_date.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace kestrum::frame {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void putTwoDigits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 of a proleptic Gregorian civil date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Moves January and February to the end of the previous year, so a leap day is the last day of
    // its counted year; 1994-02-01 counts as month 11 of 1993, with March as month 0.
    year -= month <= 2;
    // Floor division by 400, so negative years fall into eras below zero; each 400-year era holds
    // 146097 days.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Days before the month in a March-based year, plus the day; Nov 6 gives m = 8, (1224 + 2) / 5
    // = 245, plus 5, so 250.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Shifts the origin so 1970-01-01 is 0; for 1994-11-06, era 4 and day of era 144155 give
    // 584388 + 144155 - 719468 = 9075.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1..12; every caller builds it from a name index plus one. 2000 is leap, 1900
    // is not.
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// A cursor over the date text; every step consumes on success and reports failure as false.
class DateReader {
  public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool done() const { return rest_.empty(); }

    bool literal(std::string_view expected) {
        // substr stops at the end of rest_, so a shorter remainder compares unequal instead of
        // reading past it.
        if (rest_.substr(0, expected.size()) != expected) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }

    // Names match without regard to case; the day name is not checked against the date.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
        // A prefix match in array order; no name in these arrays is a prefix of another, so order
        // never decides the result.
        for (unsigned i = 0; i < N; ++i) {
            const std::string_view candidate = names[i];
            if (rest_.size() < candidate.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < candidate.size() && same; ++k)
                same = lowerAscii(rest_[k]) == lowerAscii(candidate[k]);
            if (same) {
                rest_.remove_prefix(candidate.size());
                return i;
            }
        }
        return std::nullopt;
    }

    // Exactly `width` digits.
    std::optional<unsigned> digits(std::size_t width) {
        // A short or non-digit run fails without consuming anything.
        if (rest_.size() < width) return std::nullopt;
        unsigned value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = rest_[i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        rest_.remove_prefix(width);
        return value;
    }

    // One or two digits.
    std::optional<unsigned> shortNumber() {
        // Two digits only when the second character is a digit: "6 " reads 6 and leaves the blank,
        // "16" reads 16.
        if (rest_.size() >= 2 && rest_[1] >= '0' && rest_[1] <= '9') return digits(2);
        return digits(1);
    }

  private:
    std::string_view rest_;
};

struct Fields {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;
    unsigned hour, minute, second;
};

std::optional<std::time_t> toTime(const Fields& f) {
    // Rejects day 0 and impossible dates such as 31 Apr or 29 Feb 1900.
    if (f.day < 1 || f.day > daysInMonth(f.year, f.month)) return std::nullopt;
    // A second of 60 is rejected like any other out-of-range value.
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    const std::int64_t days = daysFromCivil(f.year, f.month, f.day);
    // 1994-11-06 08:49:37 gives 9075 * 86400 + 31777 = 784111777.
    return static_cast<std::time_t>(days * 86400 + f.hour * 3600 + f.minute * 60 + f.second);
}

bool readClock(DateReader& in, Fields& f) {
    // The hour takes one or two digits in all three forms; minutes and seconds need exactly two.
    const auto hour = in.shortNumber();
    if (!hour || !in.literal(":")) return false;
    const auto minute = in.digits(2);
    if (!minute || !in.literal(":")) return false;
    const auto second = in.digits(2);
    if (!second) return false;
    f.hour = *hour;
    f.minute = *minute;
    f.second = *second;
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseImfFixdate(std::string_view text) {
    DateReader in(text);
    Fields f{};
    if (!in.name(kDayNames) || !in.literal(", ")) return std::nullopt;
    const auto day = in.digits(2);
    if (!day || !in.literal(" ")) return std::nullopt;
    const auto month = in.name(kMonthNames);
    if (!month || !in.literal(" ")) return std::nullopt;
    const auto year = in.digits(4);
    // The form fails unless " GMT" ends the text; anything after it rejects the whole string.
    if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" GMT") || !in.done())
        return std::nullopt;
    f.year = *year;
    // name returns a 0-based index, Fields holds months 1..12.
    f.month = *month + 1;
    f.day = *day;
    return toTime(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parseRfc850(std::string_view text) {
    DateReader in(text);
    Fields f{};
    if (!in.name(kLongDayNames) || !in.literal(", ")) return std::nullopt;
    const auto day = in.digits(2);
    if (!day || !in.literal("-")) return std::nullopt;
    const auto month = in.name(kMonthNames);
    if (!month || !in.literal("-")) return std::nullopt;
    const auto year = in.digits(2);
    if (!year || !in.literal(" ") || !readClock(in, f) || !in.literal(" GMT") || !in.done())
        return std::nullopt;
    // Two-digit years: 69..99 are the 1900s, the rest the 2000s.
    f.year = *year >= 69 ? 1900 + *year : 2000 + *year;
    f.month = *month + 1;
    f.day = *day;
    return toTime(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parseAsctime(std::string_view text) {
    DateReader in(text);
    Fields f{};
    if (!in.name(kDayNames) || !in.literal(" ")) return std::nullopt;
    const auto month = in.name(kMonthNames);
    if (!month || !in.literal(" ")) return std::nullopt;
    // Consumed only when present, so "Nov  6", "Nov 6" and "Nov 16" all parse.
    in.literal(" ");  // a one-digit day is padded with a blank
    const auto day = in.shortNumber();
    if (!day || !in.literal(" ") || !readClock(in, f) || !in.literal(" ")) return std::nullopt;
    const auto year = in.digits(4);
    // asctime carries no zone; its clock is converted as UTC like the others.
    if (!year || !in.done()) return std::nullopt;
    f.year = *year;
    f.month = *month + 1;
    f.day = *day;
    return toTime(f);
}

}  // namespace

// For years 0..9999 every part sits at a fixed offset, 29 bytes in all; tm_wday and tm_mon index
// the name arrays directly.
std::size_t formatHttpDate(std::time_t t, char* out) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    const std::string_view day = kDayNames[static_cast<std::size_t>(parts.tm_wday)];
    const std::string_view month = kMonthNames[static_cast<std::size_t>(parts.tm_mon)];
    char* p = out;
    p = std::copy(day.begin(), day.end(), p);
    *p++ = ',';
    *p++ = ' ';
    putTwoDigits(p, parts.tm_mday);
    p += 2;
    *p++ = ' ';
    p = std::copy(month.begin(), month.end(), p);
    *p++ = ' ';
    const long long year = 1900LL + parts.tm_year;
    // 1994 is written as "19" then "94" and 987 as "09" "87"; other years go through to_chars with
    // sign and all digits, lengthening the text.
    if (year >= 0 && year <= 9999) {
        putTwoDigits(p, static_cast<int>(year / 100));
        putTwoDigits(p + 2, static_cast<int>(year % 100));
        p += 4;
    } else {
        p = std::to_chars(p, p + 24, year).ptr;
    }
    *p++ = ' ';
    putTwoDigits(p, parts.tm_hour);
    p[2] = ':';
    putTwoDigits(p + 3, parts.tm_min);
    p[5] = ':';
    putTwoDigits(p + 6, parts.tm_sec);
    p += 8;
    p = std::copy_n(" GMT", 4, p);
    return static_cast<std::size_t>(p - out);
}

std::string formatHttpDate(std::time_t t) {
    char buffer[64];
    return std::string(buffer, formatHttpDate(t, buffer));
}

std::string_view httpDateNow() {
    // Each thread owns its buffer, so no lock is needed; the view returned is overwritten once the
    // same thread calls again in a later second.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[64];
    thread_local std::size_t cachedLength = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        cachedLength = formatHttpDate(now, cached);
        cachedSecond = now;
    }
    return {cached, cachedLength};
}

// Each form must consume the whole text and the three begin differently, so at most one can match
// a given string.
std::optional<std::time_t> parseHttpDate(std::string_view text) {
    if (auto t = parseImfFixdate(text)) return t;
    if (auto t = parseRfc850(text)) return t;
    return parseAsctime(text);
}

}  // namespace kestrum::frame

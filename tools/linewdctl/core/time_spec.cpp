// The --since/--until time forms; see time_spec.h.
#include "core/time_spec.h"

#include <cstdio>

namespace ctl {

const char kTimeSpecForms[] = "YYYY-MM-DD[ HH:MM[:SS]], today, yesterday, or -N followed by s, m, h or d";

namespace {

// Reads exactly count decimal digits at *p and moves *p past them.
bool Digits(const char** p, int count, int* value) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    char c = (*p)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *p += count;
  *value = v;
  return true;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// mktime can return -1 for a time that exists, so success is told by the
// week day it fills in rather than by the result.
bool LocalToSeconds(struct tm* local, long long* seconds) {
  local->tm_isdst = -1;
  local->tm_wday = -1;
  time_t t = mktime(local);
  if (local->tm_wday < 0) return false;
  *seconds = static_cast<long long>(t);
  return true;
}

// Midnight at the start of the day that lies days_back days before now's.
// The day is stepped on the calendar, not by 86400 seconds, so that a day of
// 23 or 25 hours at a change of summer time still gives its midnight.
bool StartOfDay(time_t now, int days_back, long long* seconds) {
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return false;
  local.tm_mday -= days_back;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  return LocalToSeconds(&local, seconds);
}

bool Relative(const char* p, time_t now, long long* seconds, std::string* error) {
  // Nine digits bound the span far inside a long long even in days.
  long long count = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
    if (digits == 9) {
      *error = "the number is too long";
      return false;
    }
    count = count * 10 + (*p - '0');
  }
  if (digits == 0 || p[0] == '\0' || p[1] != '\0') {
    *error = "expected -N followed by s, m, h or d";
    return false;
  }
  long long unit = 0;
  switch (*p) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default:
      *error = std::string("the unit '") + *p + "' is not s, m, h or d";
      return false;
  }
  *seconds = static_cast<long long>(now) - count * unit;
  return true;
}

bool Absolute(const char* p, long long* seconds, std::string* error) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(&p, 4, &year) || *p++ != '-' || !Digits(&p, 2, &month) || *p++ != '-' ||
      !Digits(&p, 2, &day)) {
    *error = std::string("expected ") + kTimeSpecForms;
    return false;
  }
  if (*p == ' ') {
    ++p;
    if (!Digits(&p, 2, &hour) || *p++ != ':' || !Digits(&p, 2, &minute)) {
      *error = "expected HH:MM or HH:MM:SS after the date";
      return false;
    }
    if (*p == ':') {
      ++p;
      if (!Digits(&p, 2, &second)) {
        *error = "expected two digits of seconds after HH:MM:";
        return false;
      }
    }
  }
  if (*p != '\0') {
    *error = std::string("unexpected '") + p + "' after the time";
    return false;
  }
  char reason[64];
  if (year < 1970) {
    snprintf(reason, sizeof reason, "the year %04d is before 1970", year);
  } else if (month < 1 || month > 12) {
    snprintf(reason, sizeof reason, "there is no month %02d", month);
  } else if (day < 1 || day > DaysInMonth(year, month)) {
    snprintf(reason, sizeof reason, "there is no day %02d in %04d-%02d", day, year, month);
  } else if (hour > 23 || minute > 59 || second > 59) {
    snprintf(reason, sizeof reason, "there is no time %02d:%02d:%02d", hour, minute, second);
  } else {
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    if (LocalToSeconds(&local, seconds)) return true;
    snprintf(reason, sizeof reason, "the time is out of range");
  }
  *error = reason;
  return false;
}

}  // namespace

bool ParseTimeSpec(const std::string& text, time_t now, long long* seconds, std::string* error) {
  long long result = 0;
  bool ok = false;
  std::string reason;
  if (text == "today") {
    ok = StartOfDay(now, 0, &result);
    if (!ok) reason = "the local time of now is out of range";
  } else if (text == "yesterday") {
    ok = StartOfDay(now, 1, &result);
    if (!ok) reason = "the local time of now is out of range";
  } else if (!text.empty() && text[0] == '-') {
    ok = Relative(text.c_str() + 1, now, &result, &reason);
  } else {
    ok = Absolute(text.c_str(), &result, &reason);
  }
  if (!ok) {
    *error = reason;
    return false;
  }
  *seconds = result;
  return true;
}

}  // namespace ctl

#include "ptlib/ptime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>

// ---------------------------------------------------------------------------------------------
// PClock

namespace {

std::atomic<bool> g_manual{false};
std::atomic<PInt64> g_manualTick{0};
std::atomic<PInt64> g_manualWall{0};
// What the process clock adds to the system's once a manual clock has ended: it goes on from
// where the manual clock stood, so that it never steps back (a deadline taken on the manual clock
// stays a deadline of the same clock).
std::atomic<PInt64> g_tickOffset{0};

PInt64 SystemTick() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PInt64 SystemTickUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PInt64 SystemWall() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* const DayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

PInt64 PClock::TickMilliseconds() {
  return g_manual ? g_manualTick.load() : SystemTick() + g_tickOffset.load();
}

PInt64 PClock::TickMicroseconds() {
  return g_manual ? g_manualTick.load() * 1000 : SystemTickUs() + g_tickOffset.load() * 1000;
}

PInt64 PClock::SystemTickMilliseconds() {
  return SystemTick();
}

PInt64 PClock::WallMicroseconds() {
  return g_manual ? g_manualWall.load() : SystemWall();
}

void PClock::SetManual(bool manual) {
  if (manual && !g_manual) {
    g_manualTick = SystemTick() + g_tickOffset.load();
    g_manualWall = SystemWall();
  } else if (!manual && g_manual) {
    g_tickOffset = g_manualTick.load() - SystemTick();
  }
  g_manual = manual;
}

bool PClock::IsManual() {
  return g_manual;
}

void PClock::Advance(const PTimeInterval& interval) {
  if (!g_manual)
    return;
  g_manualTick += interval.GetMilliSeconds();
  g_manualWall += interval.GetMilliSeconds() * 1000;
}

void PClock::SetWallTime(const PTime& time) {
  if (g_manual)
    g_manualWall = time.GetTimestamp();
}

// ---------------------------------------------------------------------------------------------
// PTimeInterval

PObject::Comparison PTimeInterval::Compare(const PObject& obj) const {
  const PTimeInterval* other = dynamic_cast<const PTimeInterval*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  return ms_ < other->ms_ ? LessThan : (ms_ > other->ms_ ? GreaterThan : EqualTo);
}

void PTimeInterval::PrintOn(std::ostream& strm) const {
  char buf[40];
  PInt64 abs = ms_ < 0 ? -ms_ : ms_;
  std::snprintf(buf, sizeof(buf), "%s%lld.%03d", ms_ < 0 ? "-" : "", (long long)(abs / 1000),
                int(abs % 1000));
  strm << buf;
}

DWORD PTimeInterval::GetInterval() const {
  if (ms_ <= 0)
    return 0;
  if (ms_ > PInt64(UINT32_MAX))
    return UINT32_MAX;
  return DWORD(ms_);
}

void PTimeInterval::SetInterval(PInt64 millisecs, long seconds, long minutes, long hours,
                                int days) {
  ms_ = millisecs + 1000 * (seconds + 60 * (minutes + 60 * (hours + 24 * PInt64(days))));
}

// ---------------------------------------------------------------------------------------------
// PTime

PTime::PTime() : micros_(PClock::WallMicroseconds()) {}

PTime::PTime(int second, int minute, int hour, int day, int month, int year, int zone) {
  struct tm tm {};
  tm.tm_sec = second;
  tm.tm_min = minute;
  tm.tm_hour = hour;
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  time_t t;
  if (zone == Local) {
    tm.tm_isdst = -1;
    t = mktime(&tm);
  } else {
    t = timegm(&tm) - time_t(zone) * 60;
  }
  micros_ = PInt64(t) * 1000000;
}

PObject::Comparison PTime::Compare(const PObject& obj) const {
  const PTime* other = dynamic_cast<const PTime*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  return micros_ < other->micros_ ? LessThan : (micros_ > other->micros_ ? GreaterThan : EqualTo);
}

bool PTime::Split(struct tm& tm, int zone, int* offsetMinutes) const {
  time_t secs = GetTimeInSeconds();
  if (micros_ < 0 && micros_ % 1000000 != 0)
    --secs;
  if (zone == Local) {
    if (localtime_r(&secs, &tm) == nullptr)
      return false;
    if (offsetMinutes != nullptr)
      *offsetMinutes = int(tm.tm_gmtoff / 60);
    return true;
  }
  time_t shifted = secs + time_t(zone) * 60;
  if (gmtime_r(&shifted, &tm) == nullptr)
    return false;
  if (offsetMinutes != nullptr)
    *offsetMinutes = zone;
  return true;
}

int PTime::GetSecond() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_sec;
}
int PTime::GetMinute() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_min;
}
int PTime::GetHour() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_hour;
}
int PTime::GetDay() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_mday;
}
int PTime::GetMonth() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_mon + 1;
}
int PTime::GetYear() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_year + 1900;
}
int PTime::GetDayOfWeek() const {
  struct tm tm {};
  Split(tm, Local);
  return tm.tm_wday;
}

int PTime::GetLocalTimeZoneMinutes() const {
  struct tm tm {};
  int offset = 0;
  Split(tm, Local, &offset);
  return offset;
}

PString PTime::AsString(TimeFormat format, int zone) const {
  struct tm tm {};
  int offset = 0;
  if (!Split(tm, zone, &offset))
    return PString();
  char buf[80];
  switch (format) {
    case RFC1123: {
      char zoneText[16];
      if (offset == 0)
        std::snprintf(zoneText, sizeof(zoneText), "GMT");
      else
        std::snprintf(zoneText, sizeof(zoneText), "%c%02d%02d", offset < 0 ? '-' : '+',
                      (offset < 0 ? -offset : offset) / 60, (offset < 0 ? -offset : offset) % 60);
      std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d %s",
                    DayNames[tm.tm_wday % 7], tm.tm_mday, MonthNames[tm.tm_mon % 12],
                    tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zoneText);
      break;
    }
    case LongDateTime:
      std::snprintf(buf, sizeof(buf), "%s %02d %s %04d %02d:%02d:%02d", DayNames[tm.tm_wday % 7],
                    tm.tm_mday, MonthNames[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                    tm.tm_min, tm.tm_sec);
      break;
    case ShortDateTime:
      std::snprintf(buf, sizeof(buf), "%02d/%02d/%02d %02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                    tm.tm_year % 100, tm.tm_hour, tm.tm_min);
      break;
    case DateTime24:
    default:
      std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      break;
  }
  return PString(buf);
}

PString PTime::AsString(const char* format, int zone) const {
  struct tm tm {};
  if (format == nullptr || !Split(tm, zone))
    return PString();
  char buf[256];
  size_t n = std::strftime(buf, sizeof(buf), format, &tm);
  return PString(buf, PINDEX(n));
}

void PTime::PrintOn(std::ostream& strm) const {
  strm << AsString().str();
}

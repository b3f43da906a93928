// Time intervals, absolute times and the process clock (which tests may drive by hand).
#pragma once

#include <ctime>
#include <iosfwd>

#include "ptlib/object.h"
#include "ptlib/pstring.h"

// A span of time with millisecond resolution.
class PTimeInterval : public PObject {
  PCLASSINFO(PTimeInterval, PObject);

public:
  PTimeInterval(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0,
                int days = 0)
      : ms_(millisecs + 1000 * (seconds + 60 * (minutes + 60 * (hours + 24 * PInt64(days))))) {}

  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PTimeInterval(*this); }
  void PrintOn(std::ostream& strm) const override;  // seconds with three decimals

  PInt64 GetMilliSeconds() const { return ms_; }
  long GetSeconds() const { return long(ms_ / 1000); }
  long GetMinutes() const { return long(ms_ / 60000); }
  int GetHours() const { return int(ms_ / 3600000); }
  int GetDays() const { return int(ms_ / 86400000); }
  // The interval in milliseconds as an unsigned 32-bit value (0 when negative).
  DWORD GetInterval() const;
  virtual void SetInterval(PInt64 millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0,
                           int days = 0);

  PTimeInterval operator-() const { return PTimeInterval(-ms_); }
  PTimeInterval operator+(const PTimeInterval& t) const { return PTimeInterval(ms_ + t.ms_); }
  PTimeInterval& operator+=(const PTimeInterval& t) {
    ms_ += t.ms_;
    return *this;
  }
  PTimeInterval operator-(const PTimeInterval& t) const { return PTimeInterval(ms_ - t.ms_); }
  PTimeInterval& operator-=(const PTimeInterval& t) {
    ms_ -= t.ms_;
    return *this;
  }
  PTimeInterval operator*(int f) const { return PTimeInterval(ms_ * f); }
  PTimeInterval& operator*=(int f) {
    ms_ *= f;
    return *this;
  }
  PTimeInterval operator/(int f) const { return PTimeInterval(f != 0 ? ms_ / f : 0); }
  PTimeInterval& operator/=(int f) {
    ms_ = f != 0 ? ms_ / f : 0;
    return *this;
  }

  bool operator==(const PTimeInterval& t) const { return ms_ == t.ms_; }
  bool operator!=(const PTimeInterval& t) const { return ms_ != t.ms_; }
  bool operator<(const PTimeInterval& t) const { return ms_ < t.ms_; }
  bool operator>(const PTimeInterval& t) const { return ms_ > t.ms_; }
  bool operator<=(const PTimeInterval& t) const { return ms_ <= t.ms_; }
  bool operator>=(const PTimeInterval& t) const { return ms_ >= t.ms_; }
  bool operator==(long ms) const { return ms_ == ms; }
  bool operator!=(long ms) const { return ms_ != ms; }
  bool operator<(long ms) const { return ms_ < ms; }
  bool operator>(long ms) const { return ms_ > ms; }
  bool operator<=(long ms) const { return ms_ <= ms; }
  bool operator>=(long ms) const { return ms_ >= ms; }

protected:
  PInt64 ms_;
};

// The largest interval; waits given this interval (or more) never time out.
#define PMaxTimeInterval PTimeInterval(PInt64(0x7fffffff))

// An absolute time, microsecond resolution.
class PTime : public PObject {
  PCLASSINFO(PTime, PObject);

public:
  enum { Local = 9999, UTC = 0, GMT = UTC };
  enum TimeFormat { RFC1123, LongDateTime, ShortDateTime, DateTime24 };

  PTime();  // now, from the process clock
  PTime(time_t tsecs, PInt64 usecs = 0) : micros_(PInt64(tsecs) * 1000000 + usecs) {}
  // Calendar fields in the given zone (minutes east of UTC, or Local).
  PTime(int second, int minute, int hour, int day, int month, int year, int zone = Local);

  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PTime(*this); }
  void PrintOn(std::ostream& strm) const override;  // RFC 1123 form, local zone

  BOOL IsValid() const { return micros_ > 0; }
  time_t GetTimeInSeconds() const { return time_t(micros_ / 1000000); }
  long GetMicrosecond() const { return long(micros_ % 1000000); }
  PInt64 GetTimestamp() const { return micros_; }
  int GetSecond() const;
  int GetMinute() const;
  int GetHour() const;
  int GetDay() const;
  int GetMonth() const;  // 1..12
  int GetYear() const;
  int GetDayOfWeek() const;  // 0 = Sunday
  // Minutes east of UTC of the local zone at this time.
  int GetLocalTimeZoneMinutes() const;

  // RFC 1123: "Mon, 14 Dec 2026 09:04:44 +0100" ("GMT" for a zero offset).
  PString AsString(TimeFormat format = RFC1123, int zone = Local) const;
  // strftime-style format.
  PString AsString(const char* format, int zone = Local) const;

  PTime operator+(const PTimeInterval& t) const {
    return FromMicros(micros_ + t.GetMilliSeconds() * 1000);
  }
  PTime& operator+=(const PTimeInterval& t) {
    micros_ += t.GetMilliSeconds() * 1000;
    return *this;
  }
  PTime operator-(const PTimeInterval& t) const {
    return FromMicros(micros_ - t.GetMilliSeconds() * 1000);
  }
  PTime& operator-=(const PTimeInterval& t) {
    micros_ -= t.GetMilliSeconds() * 1000;
    return *this;
  }
  PTimeInterval operator-(const PTime& t) const {
    return PTimeInterval((micros_ - t.micros_) / 1000);
  }

  bool operator==(const PTime& t) const { return micros_ == t.micros_; }
  bool operator!=(const PTime& t) const { return micros_ != t.micros_; }
  bool operator<(const PTime& t) const { return micros_ < t.micros_; }
  bool operator>(const PTime& t) const { return micros_ > t.micros_; }
  bool operator<=(const PTime& t) const { return micros_ <= t.micros_; }
  bool operator>=(const PTime& t) const { return micros_ >= t.micros_; }

private:
  static PTime FromMicros(PInt64 us) {
    PTime t(time_t(0));
    t.micros_ = us;
    return t;
  }
  bool Split(struct tm& tm, int zone, int* offsetMinutes = nullptr) const;
  PInt64 micros_;
};

// The process clock behind PTime, PTimer::Tick and every timed wait of this layer.
// In manual mode time stands still until Advance moves it: timers fire and timed waits end as
// if that much time had passed. The tick never steps back: when manual mode ends it goes on at
// the system's pace from where the manual clock stood (which may be hours ahead of the system's),
// so that the deadlines of waits and timers begun on the manual clock keep their meaning.
class PClock {
public:
  static PInt64 TickMilliseconds();  // monotonic, across the changes of mode too
  // The same clock to the microsecond, for measuring what takes less than a millisecond; a
  // manual clock moves it in whole milliseconds, and entering manual mode may take it back by
  // less than one.
  static PInt64 TickMicroseconds();
  // The system's monotonic clock, set by hand or not (for paces that are real time).
  static PInt64 SystemTickMilliseconds();
  static PInt64 WallMicroseconds();  // since 1970-01-01 UTC

  static void SetManual(bool manual);  // entering manual mode freezes the present values
  static bool IsManual();
  static void Advance(const PTimeInterval& interval);
  static void SetWallTime(const PTime& time);  // manual mode only
};

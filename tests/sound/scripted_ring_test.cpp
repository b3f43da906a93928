// The channel's failure rows that no device reaches on its own, over a ring whose answers the
// test chooses: a refused play, a failing status query, a restore that fails otherwise than
// lost, a ring that stops playing, and a region lock that finds the ring lost.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ptlib/dsound.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::TraceCapture;

// What the ring answers: an error per operation, and the status bits it reports.
struct Script {
  std::map<std::string, int> fail;
  unsigned status = soundring::StatusPlaying;
  int Answer(const char* op) const {
    auto it = fail.find(op);
    return it == fail.end() ? soundring::Ok : it->second;
  }
};

class ScriptRing : public soundring::MemoryRing {
public:
  ScriptRing(const Script& script, soundring::Direction dir, const soundring::Format& format,
             unsigned bytes)
      : MemoryRing(dir, format, bytes, 160), script_(script) {}

  int Lock(unsigned offset, unsigned bytes, void** p1, unsigned* n1, void** p2,
           unsigned* n2) override {
    // The first lock clears the ring on the first write; "Lock" answers the later ones.
    if (++locks_ > 1 && script_.Answer("Lock") != soundring::Ok)
      return script_.Answer("Lock");
    return MemoryRing::Lock(offset, bytes, p1, n1, p2, n2);
  }
  int Play() override { return script_.Answer("Play"); }
  int Stop() override { return soundring::Ok; }
  int GetStatus(unsigned* status) override {
    *status = script_.status;
    return script_.Answer("GetStatus");
  }
  int Restore() override { return script_.Answer("Restore"); }
  // The device sits far from the start of the ring, so the first units always have room.
  int GetCurrentPosition(unsigned* cursor, unsigned* other) override {
    *cursor = 1280;
    *other = 1440;
    return soundring::Ok;
  }

private:
  const Script& script_;
  unsigned locks_ = 0;
};

class ScriptDevice : public soundring::Device {
public:
  ScriptDevice(const Script& script, soundring::Direction dir) : script_(script), dir_(dir) {}
  int CreateRing(const soundring::Format& format, unsigned bytes,
                 std::unique_ptr<soundring::Ring>* ring) override {
    *ring = std::make_unique<ScriptRing>(script_, dir_, format, bytes);
    return soundring::Ok;
  }

private:
  const Script& script_;
  soundring::Direction dir_;
};

class ScriptBackend : public soundring::Backend {
public:
  explicit ScriptBackend(const Script& script) : script_(script) {}
  void Enumerate(soundring::Direction, std::vector<soundring::DeviceInfo>* devices) override {
    *devices = {{"script", "script"}};
  }
  int CreateDevice(const std::string&, soundring::Direction dir,
                   std::unique_ptr<soundring::Device>* device, std::string*) override {
    *device = std::make_unique<ScriptDevice>(script_, dir);
    return soundring::Ok;
  }

private:
  const Script& script_;
};

struct Row {
  const char* what;
  Script script;
  const char* trace;  // nullptr: no level-1 trace at all
  BOOL result;
  PChannel::Errors code;
  int number;
};

TEST(ScriptedRing, WriteFailureRows) {
  constexpr int kFlag = 0x40000000;
  const Row rows[] = {
      {"play refused",
       {{{"Play", soundring::DeviceFault}}},
       " Failed to Play buffer. Error: 0x6",
       FALSE,
       PChannel::NotOpen,
       kFlag | soundring::DeviceFault},
      {"status query fails",
       {{{"GetStatus", soundring::InvalidCall}}},
       " Write failed: Buffer GetStatus() Error: 0x4",
       FALSE,
       PChannel::NotOpen,
       kFlag | soundring::InvalidCall},
      {"restore fails otherwise than lost",
       {{{"Restore", soundring::DeviceFault}}, soundring::StatusPlaying | soundring::StatusLost},
       " Write failed: Buffer Restore() Error: 0x6",
       FALSE,
       PChannel::NotOpen,
       kFlag | soundring::DeviceFault},
      {"restored, clearing lock fails",
       {{{"Lock", soundring::DeviceFault}}, soundring::StatusPlaying | soundring::StatusLost},
       " Write failed: Buffer Lock() Error: 0x6",
       FALSE,
       PChannel::NotOpen,
       kFlag | soundring::DeviceFault},
      {"not playing",
       {{}, 0},
       " Write failed: Buffer Status is not PLAYING",
       FALSE,
       PChannel::NoError,
       0},
      // A lost lock counts the unit as written, at its pace: no failure.
      {"lock finds the ring lost",
       {{{"Lock", soundring::BufferLost}}},
       nullptr,
       TRUE,
       PChannel::NoError,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptBackend backend(row.script);
    PSoundChannelDirectSound channel(backend);
    ASSERT_TRUE(channel.Open("script", PSoundChannel::Player));
    TraceCapture trace(1);
    std::vector<uint8_t> block(640, 1);
    EXPECT_EQ(channel.Write(block.data(), 640), row.result);
    if (row.trace != nullptr) {
      EXPECT_TRUE(trace.Contains(row.trace)) << trace.Text();
    } else {
      EXPECT_EQ(trace.Text(), "");
    }
    if (row.result) {
      EXPECT_EQ(channel.GetLastWriteCount(), 640);
    }
    EXPECT_EQ(channel.GetErrorCode(PChannel::LastWriteError), row.code);
    EXPECT_EQ(channel.GetErrorNumber(PChannel::LastWriteError), row.number);
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_TRUE(channel.Close());
  }
}

}  // namespace

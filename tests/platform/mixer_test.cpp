// Choosing a device's volume control by name.
#include "platform/mixer.h"

#include <gtest/gtest.h>

namespace {

namespace mixer = talvox::platform::mixer;

TEST(Mixer, DeviceNamesMapToAlsaMixers) {
  struct Case {
    const char* device;
    const char* mixer;
  };
  const Case cases[] = {
      {"HDA Intel PCH: ALC892 Analog (hw:0,0)", "hw:0"},
      {"USB Audio: - (hw:12,3)", "hw:12"},
      {"default", "default"},
      {"pulse", "pulse"},
      {"pipewire", "pipewire"},
      {"sysdefault", "sysdefault"},
      {"Default", ""},
      {"pulse2", ""},
      {"Card (hw:1,0) \t\n", "hw:1"},
      {"Loop (hw:2,0) then (hw:3,1)", "hw:3"},
      {"(hw:x,0)", ""},
      {"(hw:1,)", ""},
      {"(hw:,1)", ""},
      {"(hw:1,0) x", ""},
      {"(hw:1,0", ""},
      {"hw:0,0", ""},
      {"", ""},
      {"null", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mixer::AlsaMixerName(c.device), c.mixer) << c.device;
}

class FixedControl : public mixer::Control {
public:
  explicit FixedControl(unsigned max) : max(max) {}
  unsigned Minimum() const override { return 0; }
  unsigned Maximum() const override { return max; }
  bool Get(unsigned* v) override {
    *v = 0;
    return true;
  }
  bool Set(unsigned) override { return true; }
  bool WaitForChange(int) override { return false; }
  void Interrupt() override {}
  unsigned max;
};

TEST(Mixer, AddedBackEndsComeFirstInOrderAndUnknownNamesHaveNone) {
  mixer::AddBackend("first", [](const std::string& d, mixer::Side) {
    return d == "x" ? std::make_unique<FixedControl>(1) : nullptr;
  });
  mixer::AddBackend("second", [](const std::string& d, mixer::Side s) {
    return d == "x" || (d == "y" && s == mixer::Side::Microphone)
               ? std::make_unique<FixedControl>(2)
               : nullptr;
  });
  EXPECT_EQ(mixer::Open("x", mixer::Side::Speaker)->Maximum(), 1u);
  EXPECT_EQ(mixer::Open("y", mixer::Side::Microphone)->Maximum(), 2u);
  std::string why;
  EXPECT_EQ(mixer::Open("y", mixer::Side::Speaker, &why), nullptr);
  EXPECT_NE(why.find("no mixer"), std::string::npos);
  mixer::RemoveBackend("first");
  EXPECT_EQ(mixer::Open("x", mixer::Side::Speaker)->Maximum(), 2u);
  mixer::RemoveBackend("second");
  EXPECT_EQ(mixer::Open("x", mixer::Side::Speaker), nullptr);
}

}  // namespace

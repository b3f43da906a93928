// G.726 at 32 kbit/s between the running program and baresip (its g726 module), both ways
// through kamailio, with a media relay between the two: kamailio points each side's session
// description at the relay, which keeps a copy of every payload.
//
// The two sides do not pack code words alike: the program sends RTP's order (RFC 3551, first
// code word in the low bits of each octet), baresip the AAL2 order (first in the high bits)
// under the same name. The copies show that: decoded by our own G.726 decoder, ours give a
// clean 700 Hz tone only in RTP's order and baresip's a clean 1300 Hz tone only in the AAL2
// order.
// The relay turns each side's order into the other's, as a gateway between the two would; with
// that, each side's recording carries the other's tone, so the program decodes correctly
// packed G.726 as it arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/g726engine.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/rtp_relay.h"
#include "interop/support/tone_check.h"
#include "support/free_ports.h"
#include "support/wait.h"
#include "system/support/codec_call.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using interop::RtpRelay;
using talvox::test::WaitUntil;

constexpr double kOurTone = 700, kBobsTone = 1300;
constexpr unsigned kProgramRtpPorts = 8;
// Three seconds of G.726-32 each way: 4000 octets a second.
constexpr size_t kCallOctets = 3 * 4000;

size_t Octets(const std::vector<RtpRelay::Packet>& packets) {
  size_t n = 0;
  for (const RtpRelay::Packet& p : packets)
    n += p.payload.size();
  return n;
}

// Whether the packets came in sequence without a gap (what is decoded below is then the
// whole stream).
bool InSequence(const std::vector<RtpRelay::Packet>& packets) {
  for (size_t i = 1; i < packets.size(); ++i)
    if (packets[i].sequence != uint16_t(packets[i - 1].sequence + 1))
      return false;
  return true;
}

// The payloads one after another through one decoder, read in RTP's order or (aal2) in the
// other.
std::vector<int16_t> Decode(const std::vector<RtpRelay::Packet>& packets, bool aal2) {
  G726Engine decoder(32000);
  std::vector<int16_t> out;
  for (RtpRelay::Packet p : packets) {
    if (aal2)
      interop::SwapG726Nibbles(p.payload);
    std::vector<int16_t> pcm(p.payload.size() * 2);
    const int n = decoder.DecodeBytes(p.payload.data(), p.payload.size(), pcm.data(), pcm.size());
    if (n > 0)
      out.insert(out.end(), pcm.begin(), pcm.begin() + n);
  }
  return out;
}

// How clean the tone is over the 20 ms frames (the first half second, both coders settling,
// left out): the median part of a frame's energy in it.
double ToneClarity(const std::vector<int16_t>& samples, double hz) {
  std::vector<double> parts;
  for (size_t at = 4000; at + interop::kToneFrame <= samples.size(); at += interop::kToneFrame)
    parts.push_back(interop::Purity(samples, at, hz));
  if (parts.empty())
    return 0;
  std::nth_element(parts.begin(), parts.begin() + long(parts.size() / 2), parts.end());
  return parts[parts.size() / 2];
}

class G726WithBaresip : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(relay.Ready());
    // The program's RTP range has room for a few pairs: it takes the first, or the next where
    // something else has a port of it. baresip has one pair.
    programRtp = talvox::test::FreeUdpRange(kProgramRtpPorts, true);
    bobRtp = talvox::test::FreeUdpRange(2, true);
    ASSERT_NE(programRtp, 0u);
    ASSERT_NE(bobRtp, 0u);
    // The program's description sends baresip to the relay's side B, baresip's sends the
    // program to side A.
    interop::KamailioRegistrar::Options options;
    options.mediaPorts = {{programRtp, relay.PortFacingB(), kProgramRtpPorts},
                          {bobRtp, relay.PortFacingA()}};
    std::string error;
    ASSERT_TRUE(registrar.Start(options, error)) << error;
    relay.SetRewrite(RtpRelay::kAToB, interop::SwapG726Nibbles);
    relay.SetRewrite(RtpRelay::kBToA, interop::SwapG726Nibbles);
    ASSERT_TRUE(relay.Start(programRtp, bobRtp));

    ASSERT_TRUE(interop::WriteTone(talvox.File("mic.wav"), kOurTone, 10));
    ASSERT_TRUE(interop::WriteTone(talvox.File("bob.wav"), kBobsTone, 30));
    ASSERT_TRUE(talvox.SetAccount(Registrar(), "alice", "secret"));
    talvox.SetSoundFiles(talvox.File("mic.wav"), talvox.File("speaker.wav"));
    talvox.SetBoolean("Codecs", "UseLowBandwidthCodec", true);
    talvox.SetString("Codecs", "CodecsOrderLowBandwidth", "G.726-32*");
    talvox.SetBoolean("Audio", "EchoCancelation", false);
    talvox.SetBoolean("Main", "AutoAnswer", true);
    talvox.SetInteger("Main", "RtpIpPortBase", long(programRtp));
    talvox.SetInteger("Main", "RtpIpPortMax", long(programRtp + kProgramRtpPorts - 1));

    interop::BaresipPeer::Options bobOptions;
    bobOptions.registrarPort = registrar.GetPort();
    bobOptions.source = talvox.File("bob.wav");
    bobOptions.codecs = {"g726"};
    bobOptions.rtpPort = bobRtp;
    ASSERT_TRUE(bob.Start(bobOptions, error)) << error;
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
    ASSERT_TRUE(WaitUntil([&] { return Bound("alice") && Bound("bob"); }, 15s))
        << registrar.DumpLocations() << bob.Log();
  }

  std::string Registrar() const { return registrar.HostPort(); }
  bool Bound(const std::string& user) const { return registrar.IsBound(user); }
  size_t BobSaw(const std::string& text) const {
    return systest::TalvoxInstance::Occurrences(bob.Log(), text);
  }
  // Connected: both sides send until three seconds of audio went each way.
  void TalkAwhile() {
    ASSERT_TRUE(WaitUntil([&] { return BobSaw("Call established") == 1; }, 15s))
        << talvox.Trace() << bob.Log();
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Octets(relay.Packets(RtpRelay::kAToB)) >= kCallOctets &&
                 Octets(relay.Packets(RtpRelay::kBToA)) >= kCallOctets;
        },
        20s))
        << "program to baresip: " << Octets(relay.Packets(RtpRelay::kAToB))
        << " octets, baresip to program: " << Octets(relay.Packets(RtpRelay::kBToA)) << "\n"
        << registrar.ReadLog() << bob.Log();
  }
  void ExpectEnded() {
    ASSERT_TRUE(WaitUntil(
        [&] {
          return talvox.Traced("Cleared call with") &&
                 BobSaw("session closed") + BobSaw("terminated (duration") >= 1;
        },
        15s))
        << talvox.Trace() << bob.Log();
    relay.Stop();
  }

  // What each side sent, in which order, and what each side heard. Both sides send the payload
  // type of the offer.
  void ExpectToneBothWays(unsigned offeredType) {
    const auto ours = relay.Packets(RtpRelay::kAToB);
    const auto bobs = relay.Packets(RtpRelay::kBToA);
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(bobs.empty());
    EXPECT_EQ(ours.front().payloadType, offeredType);
    EXPECT_EQ(bobs.front().payloadType, offeredType);
    EXPECT_EQ(relay.Dropped(), 0u);
    EXPECT_TRUE(InSequence(ours));
    EXPECT_TRUE(InSequence(bobs));
    // The program's own count of what it sent agrees with what passed the relay; of what came
    // back it took in no more than passed (baresip may send on until the BYE reaches it).
    EXPECT_EQ(talvox.LargestTracedNumber("Transmit statistics:  packets="), long(ours.size()));
    const long received = talvox.LargestTracedNumber("Receive statistics:  packets=");
    EXPECT_GT(received, 0);
    EXPECT_LE(received, long(bobs.size()));

    // Read in the wrong order, adjacent code words trade places: the tone survives but with
    // several per cent of noise; read right, it comes out clean.
    const double oursInRtpOrder = ToneClarity(Decode(ours, false), kOurTone);
    const double oursInAal2Order = ToneClarity(Decode(ours, true), kOurTone);
    const double bobsInRtpOrder = ToneClarity(Decode(bobs, false), kBobsTone);
    const double bobsInAal2Order = ToneClarity(Decode(bobs, true), kBobsTone);
    std::printf("our payloads: %.4f of the energy in our tone read in RTP's order, %.4f read in "
                "AAL2 order\n",
                oursInRtpOrder, oursInAal2Order);
    std::printf("baresip's payloads: %.4f of the energy in its tone read in RTP's order, %.4f "
                "read in AAL2 order\n",
                bobsInRtpOrder, bobsInAal2Order);
    EXPECT_GE(oursInRtpOrder, 0.99);
    EXPECT_LT(oursInAal2Order, 0.97);
    EXPECT_GE(bobsInAal2Order, 0.99);
    EXPECT_LT(bobsInRtpOrder, 0.97);

    // Turned into each other's order on the way, the tones arrive: each recording carries the
    // other side's tone without gaps for at least two of the three seconds, never its own.
    ASSERT_EQ(talvox.Close(), 0) << talvox.Log();
    const systest::Heard ourSpeaker =
        systest::Listen(talvox.File("speaker.wav"), kBobsTone, kOurTone);
    EXPECT_GE(ourSpeaker.with, 100u);
    EXPECT_GE(ourSpeaker.with * 100, ourSpeaker.span * 95);
    EXPECT_EQ(ourSpeaker.own, 0u);

    bob.Stop();
    const std::vector<std::string> recordings = bob.Recordings();
    ASSERT_EQ(recordings.size(), 1u) << bob.Log();
    const systest::Heard his = systest::Listen(recordings.back(), kOurTone, kBobsTone);
    EXPECT_GE(his.with, 100u);
    EXPECT_GE(his.with * 100, his.span * 95);
    EXPECT_EQ(his.own, 0u);
    for (const char* way : {"decoder", "encoder"})
      EXPECT_TRUE(bob.LogContains("Set audio " + std::string(way) + ": G726-32 8000Hz"))
          << bob.Log();
  }

  RtpRelay relay;
  unsigned programRtp = 0, bobRtp = 0;
  interop::KamailioRegistrar registrar;
  interop::BaresipPeer bob;
  systest::TalvoxInstance talvox{"g726"};
};

TEST_F(G726WithBaresip, WeCallBaresip) {
  ASSERT_EQ(talvox.Send("CALL bob"), "0");
  ASSERT_NO_FATAL_FAILURE(TalkAwhile());
  ASSERT_EQ(talvox.Send("HANGUP 0"), "0");
  ASSERT_NO_FATAL_FAILURE(ExpectEnded());
  // The static type of G726-32.
  ExpectToneBothWays(2);
}

TEST_F(G726WithBaresip, BaresipCallsUs) {
  ASSERT_FALSE(bob.Command("dial", "sip:alice@" + Registrar()).empty());
  ASSERT_NO_FATAL_FAILURE(TalkAwhile());
  ASSERT_FALSE(bob.Command("hangup").empty());
  ASSERT_NO_FATAL_FAILURE(ExpectEnded());
  // baresip offers G726-32 under a dynamic type.
  ExpectToneBothWays(97);
}

}  // namespace

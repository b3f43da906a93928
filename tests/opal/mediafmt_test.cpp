// The media-format catalogue, format options, format lists with their name patterns, and the
// manager's codec mask and order.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"

namespace {

// The accessor is kept as a function pointer, not as a reference, so the test can call it twice
// and compare the two addresses.
struct CatalogueRow {
  const OpalMediaFormat& (*accessor)();
  const char* name;
  unsigned payloadType;
  const char* encoding;
  int bytesPerFrame;
  unsigned frameTime;
  unsigned clockRate;
  // In the telephone-event row all three are 0. The test then expects both frames-per-packet
  // options to be absent and skips the bounds checks. In the other rows maxFrames is the inclusive
  // upper bound for both directions.
  int rxFrames, txFrames, maxFrames;  // 0: no such option
  // In the audio rows this is bytesPerFrame × 8 × clockRate / frameTime, rounded down: iLBC-13k3
  // gives 50 × 8 × 8000 / 240 = 13333.3, so 13333. A changed frame size or time therefore needs a
  // new value here too. The telephone-event row does not follow the rule and states its own 640.
  unsigned maxBitRate;
  unsigned session;
};

// C++ does not convert a pointer to a function returning const OpalAudioFormat& into one returning
// const OpalMediaFormat&, even though the references themselves convert. Each instantiation is a
// small function of the type the table needs. It passes the same object on without a copy, so the
// address check still sees the catalogue's own object. GetOpalRFC2833 goes into the table without
// this wrapper.
template <const OpalAudioFormat& (*F)()>
const OpalMediaFormat& Base() {
  return F();
}

const CatalogueRow kCatalogue[] = {
    {Base<GetOpalPCM16>, "PCM-16", 127, "", 16, 8, 8000, 240, 30, 256, 128000, 1},
    {Base<GetOpalL16_MONO_16KHZ>, "Linear-16-Mono-16kHz", 127, "", 16, 4, 16000, 120, 15, 256,
     512000, 1},
    // 16 bytes × 8 × 32000 / 2 by the catalogue's rule, whatever 16-bit mono would need.
    {Base<GetOpalL16_MONO_32KHZ>, "Linear-16-Mono-32kHz", 127, "", 16, 2, 32000, 60, 7, 256,
     2048000, 1},
    {Base<GetOpalG711_ULAW_64K>, "G.711-uLaw-64k", 0, "PCMU", 8, 8, 8000, 160, 20, 256, 64000, 1},
    {Base<GetOpalG711_ALAW_64K>, "G.711-ALaw-64k", 8, "PCMA", 8, 8, 8000, 160, 20, 256, 64000, 1},
    {Base<GetOpalG729>, "G.729", 18, "G729", 10, 80, 8000, 24, 2, 256, 8000, 1},
    {Base<GetOpalG7231>, "G.723.1", 4, "G723", 24, 240, 8000, 8, 1, 256, 6400, 1},
    {Base<GetOpalGSM0610>, "GSM-06.10", 3, "GSM", 33, 160, 8000, 7, 2, 7, 13200, 1},
    {Base<GetOpalG726_40K>, "G.726-40k", 96, "G726-40", 5, 8, 8000, 250, 30, 256, 40000, 1},
    {Base<GetOpalG726_32K>, "G.726-32k", 2, "G726-32", 4, 8, 8000, 250, 30, 256, 32000, 1},
    {Base<GetOpalG726_24K>, "G.726-24k", 96, "G726-24", 3, 8, 8000, 250, 30, 256, 24000, 1},
    {Base<GetOpalG726_16K>, "G.726-16k", 96, "G726-16", 2, 8, 8000, 250, 30, 256, 16000, 1},
    {Base<GetOpaliLBC_13k3>, "iLBC-13k3", 96, "iLBC", 50, 240, 8000, 7, 3, 256, 13333, 1},
    {Base<GetOpaliLBC_15k2>, "iLBC-15k2", 96, "iLBC-15k2", 38, 160, 8000, 7, 4, 256, 15200, 1},
    {GetOpalRFC2833, "UserInput/RFC2833", 101, "telephone-event", 4, 1200, 8000, 0, 0, 0, 640, 0},
};

TEST(MediaFormatCatalogue, EveryFormatAsCatalogued) {
  for (const CatalogueRow& row : kCatalogue) {
    SCOPED_TRACE(row.name);
    const OpalMediaFormat& f = row.accessor();
    // Addresses are compared because == would also hold for two separate objects of the same name.
    EXPECT_EQ(&f, &row.accessor()) << "one object per accessor";
    EXPECT_EQ(f.GetName(), row.name);
    EXPECT_EQ(unsigned(f.GetPayloadType()), row.payloadType);
    EXPECT_EQ(f.GetEncodingName(), row.encoding);
    EXPECT_EQ(f.GetFrameSize(), row.bytesPerFrame);
    EXPECT_EQ(f.GetFrameTime(), row.frameTime);
    EXPECT_EQ(f.GetClockRate(), row.clockRate);
    EXPECT_EQ(f.GetBandwidth(), row.maxBitRate);
    EXPECT_EQ(f.GetDefaultSessionID(), row.session);
    EXPECT_TRUE(f.NeedsJitterBuffer());
    for (const auto& [option, value] : {std::pair{"Rx Frames Per Packet", row.rxFrames},
                                        std::pair{"Tx Frames Per Packet", row.txFrames}}) {
      EXPECT_EQ(f.HasOption(option), value != 0) << option;
      if (value == 0)
        continue;
      EXPECT_EQ(f.GetOptionInteger(option), value) << option;
      // The bounds are 1 and the maximum frames per packet, in both directions.
      OpalMediaFormat copy = f;
      // A refused value must not be clamped to the nearest bound; the call reports FALSE. With a
      // maximum of 256, 0 and 257 are refused and 256 is taken. The work is done on a copy because
      // f refers to the shared catalogue object.
      EXPECT_FALSE(copy.SetOptionInteger(option, 0)) << option;
      EXPECT_FALSE(copy.SetOptionInteger(option, row.maxFrames + 1)) << option;
      EXPECT_TRUE(copy.SetOptionInteger(option, row.maxFrames)) << option;
      EXPECT_EQ(copy.GetOptionInteger(option), row.maxFrames);
    }
    // By name from the register: the same values.
    OpalMediaFormat byName(row.name);
    // Equality says no more than that the names agree, so the payload type and the option count
    // are compared separately below.
    EXPECT_EQ(byName, f);
    EXPECT_EQ(byName.GetPayloadType(), f.GetPayloadType());
    EXPECT_EQ(byName.GetOptionCount(), f.GetOptionCount());
  }
}

TEST(MediaFormatCatalogue, GsmRefusesEightFramesPerPacket) {
  OpalMediaFormat gsm = GetOpalGSM0610();
  EXPECT_FALSE(gsm.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 8));
  EXPECT_FALSE(gsm.SetOptionInteger(OpalAudioFormat::RxFramesPerPacketOption(), 8));
  // The two refused calls leave the default of 2 in place.
  EXPECT_EQ(gsm.GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 2);
  EXPECT_TRUE(gsm.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 7));
  // The catalogue object is not changed through a copy.
  EXPECT_EQ(GetOpalGSM0610().GetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption()), 2);
}

// A copy carrying a negotiated payload type or other options is still the same format.
TEST(MediaFormat, SameNameIsSameFormat) {
  // The copy differs from the catalogue in two ways, payload type 97 instead of 96 and 3 transmit
  // frames instead of 30, and must still compare equal.
  OpalMediaFormat negotiated = GetOpalG726_24K();
  negotiated.SetPayloadType(RTP_DataFrame::PayloadTypes(97));
  negotiated.SetOptionInteger(OpalAudioFormat::TxFramesPerPacketOption(), 3);
  EXPECT_EQ(negotiated, GetOpalG726_24K());
  EXPECT_EQ(GetOpalG726_24K().GetPayloadType(), RTP_DataFrame::DynamicBase);

  OpalMediaFormatList list;
  list += GetOpalG726_24K();
  list += negotiated;  // already there: the first stays
  ASSERT_EQ(list.GetSize(), 1);
  // 96 here, not 97, shows that adding an equal format neither replaces nor updates the entry
  // already in the list.
  EXPECT_EQ(list[0].GetPayloadType(), RTP_DataFrame::DynamicBase);

  EXPECT_LT(OpalMediaFormat(GetOpalG7231()), OpalMediaFormat(GetOpalG729()));
}

TEST(MediaFormat, EmptyFormatAndUnknownName) {
  // Looking up a name the register does not hold gives an empty format equal to a
  // default-constructed one, so a caller has to test IsEmpty() to notice a misspelt name.
  OpalMediaFormat unknown("G.728");
  EXPECT_TRUE(unknown.IsEmpty());
  EXPECT_EQ(unknown.GetPayloadType(), RTP_DataFrame::IllegalPayloadType);
  EXPECT_EQ(unknown.GetOptionCount(), 0);
  EXPECT_EQ(unknown, OpalMediaFormat());
  OpalMediaFormatList list;
  list += unknown;
  EXPECT_TRUE(list.IsEmpty()) << "an empty format never enters a list";
}

TEST(MediaFormat, TypedOptions) {
  // After the encoding name come the jitter flag, bit rate, frame size, frame time and clock rate,
  // which PrintOptions shows below in that order. Building the object also registers it under its
  // name, so the name must stay unique among the tests of this program.
  OpalMediaFormat f("Test-Format-Options", 1, RTP_DataFrame::PayloadTypes(99), "X-TEST", FALSE,
                    1000, 10, 80, 8000);
  EXPECT_TRUE(f.AddOption(OpalMediaOption::Integer("Level", 5, 1, 9)));
  EXPECT_TRUE(f.AddOption(OpalMediaOption::Boolean("Fast", true)));
  EXPECT_FALSE(f.AddOption(OpalMediaOption::Integer("Level", 2))) << "one option per name";
  EXPECT_EQ(f.GetOptionInteger("Level"), 5);

  // The rows run in order on the same object, so later checks depend on them. Level accepts both
  // ends of its range, 1 and then 9; the refused 0 and 10 leave it at 9, which is the value
  // printed further down.
  struct {
    const char* option;
    int value;
    bool accepted;
  } rows[] = {
      {"Level", 1, true},    {"Level", 9, true}, {"Level", 0, false},
      {"Level", 10, false},  {"Fast", 1, false},  // a boolean takes no integer
      {"Missing", 1, false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(f.SetOptionInteger(r.option, r.value), r.accepted ? TRUE : FALSE)
        << r.option << " = " << r.value;
  EXPECT_FALSE(f.SetOptionBoolean("Level", true)) << "an integer takes no boolean";
  EXPECT_TRUE(f.SetOptionBoolean("Fast", false));
  // The second argument is what comes back when the option does not exist.
  EXPECT_EQ(f.GetOptionInteger("Missing", 42), 42);

  std::ostringstream lines;
  f.PrintOptions(lines);
  // The constructor's own options come first, then the added ones in the order they were added.
  // Level shows 9 from the table above and Fast shows false from the boolean call, not the values
  // they were created with.
  EXPECT_EQ(lines.str(), "Needs Jitter = false\n"
                         "Max Bit Rate = 1000\n"
                         "Max Frame Size = 10\n"
                         "Frame Time = 80\n"
                         "Clock Rate = 8000\n"
                         "Level = 9\n"
                         "Fast = false\n");

  // The register keeps the format as it was built, not as changed afterwards.
  EXPECT_FALSE(OpalMediaFormat("Test-Format-Options").HasOption("Level"));
  OpalMediaFormat second("Test-Format-Options", 1, RTP_DataFrame::PayloadTypes(100), "X-OTHER",
                         FALSE, 0, 0, 0, 0);
  EXPECT_EQ(OpalMediaFormat("Test-Format-Options").GetEncodingName(), "X-TEST")
      << "the first format of a name stays registered";
}

// ---------------------------------------------------------------------------------------------
// Name patterns, mask and order

TEST(MediaFormatList, Patterns) {
  // A pattern must cover the whole name, ignoring case, and "*" stands for any run of characters,
  // including none. That is why "G.729*" matches G.729 and "G.726-3*2k" matches G.726-32k, while
  // "G.711" without a star misses the longer name. In the last row the star can take nothing, but
  // no "x" is left to match. An empty pattern selects nothing.
  struct {
    const char* name;
    const char* pattern;
    bool matches;
  } rows[] = {
      {"G.711-uLaw-64k", "G.711*", true},
      {"G.711-uLaw-64k", "G.711", false},
      {"G.729", "G.729", true},
      {"G.729", "G.729*", true},
      {"G.729", "g.729", true},
      {"GSM-06.10", "gsm*", true},
      {"G.726-40k", "*k", true},
      {"G.723.1", "*k", false},
      {"G.711-ALaw-64k", "G.7*k", true},
      {"G.729", "G.7*k", false},
      {"iLBC-13k3", "*LBC*", true},
      {"iLBC-13k3", "*", true},
      {"G.726-32k", "G.726-32*", true},
      {"G.726-32k", "G.726-3*2k", true},
      {"G.726-32k", "", false},
      {"G.711-uLaw-64k", "*u*L*w*", true},
      {"G.711-uLaw-64k", "G.711-uLaw-64k*x", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(OpalMediaFormatList::MatchesPattern(r.name, r.pattern), r.matches)
        << r.name << " ~ " << r.pattern;
}

// What the sound card offers and every codec can turn it into, as a call has it before the
// mask and order are applied (see the transcoder tests for the order of the codecs).
OpalMediaFormatList AllFormats() {
  // The sequence matters to the tests below: FindAndRemove expects G.723.1 at index 5 and G.729 at
  // 6, and the mask and order tables expect unnamed formats to follow in this sequence.
  OpalMediaFormatList list;
  for (const OpalMediaFormat* f : std::initializer_list<const OpalMediaFormat*>{
           &GetOpalPCM16(), &GetOpalL16_MONO_16KHZ(), &GetOpalL16_MONO_32KHZ(),
           &GetOpalG711_ULAW_64K(), &GetOpalG711_ALAW_64K(), &GetOpalG7231(), &GetOpalG729(),
           &GetOpalGSM0610(), &GetOpalG726_40K(), &GetOpalG726_32K(), &GetOpalG726_24K(),
           &GetOpalG726_16K(), &GetOpaliLBC_13k3(), &GetOpaliLBC_15k2()})
    list += *f;
  return list;
}

// The stream operator joins the names with commas and no spaces, and an empty list gives an empty
// string, so whole lists can be compared as text.
std::string Names(const OpalMediaFormatList& list) {
  std::ostringstream s;
  s << list;
  return s.str();
}

class NullEndPoint : public OpalEndPoint {
public:
  explicit NullEndPoint(OpalManager& manager) : OpalEndPoint(manager, "null", 0) {}
  // Calls through this endpoint are refused; the fixture builds its connection by hand instead.
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

// The manager's mask and order as the call engine sets them from its settings, applied to a
// connection's formats.
class MaskAndOrder : public ::testing::Test {
protected:
  // The connection is constructed from the call and the endpoint, so both have to exist first.
  void SetUp() override {
    endpoint = new NullEndPoint(manager);  // owned by the manager
    OpalCall* made = manager.CreateCall();
    call = PSafePtr<OpalCall>(made);
    made->safeAutoDelete = TRUE;
    connection = new OpalConnection(*call, *endpoint, "mask-order");
    endpoint->AddConnection(connection);
  }
  void TearDown() override { connection->Release(); }

  // Both lists are set on each use, so no row inherits settings from the one before.
  // AdjustMediaFormats edits the list in place, and a fresh one is built each time because a mask
  // may have emptied the last.
  std::string Adjusted(const char* order, const char* mask) {
    manager.SetMediaFormatOrder(PString(order).Tokenise("|"));
    manager.SetMediaFormatMask(PString(mask).Tokenise("|"));
    OpalMediaFormatList list = AllFormats();
    manager.AdjustMediaFormats(*connection, list);
    return Names(list);
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the call pointer
  // has to be dropped while the manager still exists. TearDown releases the connection earlier
  // still, before any member is destroyed.
  OpalManager manager;
  NullEndPoint* endpoint = nullptr;
  PSafePtr<OpalCall> call;
  OpalConnection* connection = nullptr;
};

TEST_F(MaskAndOrder, Table) {
  // Each order entry takes its matches in the list's own sequence: "g.7*k" yields both G.711
  // formats and then the four G.726 ones, but not G.723.1 or G.729, which do not end in k. The
  // mask then applies to what no entry took, which is how G.711-uLaw-64k survives although the
  // mask names it.
  struct {
    const char* order;
    const char* mask;
    const char* expected;
  } rows[] = {
      // The two built-in orders with everything else disabled.
      {"G.729*|G.723*|GSM*|G.726-32*|G.711*", "*",
       "G.729,G.723.1,GSM-06.10,G.726-32k,G.711-uLaw-64k,G.711-ALaw-64k"},
      {"G.711*|G.726-32*|G.723*|G.729*|GSM*", "*",
       "G.711-uLaw-64k,G.711-ALaw-64k,G.726-32k,G.723.1,G.729,GSM-06.10"},
      // No mask: the formats the order does not name follow in their own order.
      {"G.729*|G.723*|GSM*|G.726-32*|G.711*", "",
       "G.729,G.723.1,GSM-06.10,G.726-32k,G.711-uLaw-64k,G.711-ALaw-64k,PCM-16,"
       "Linear-16-Mono-16kHz,Linear-16-Mono-32kHz,G.726-40k,G.726-24k,G.726-16k,iLBC-13k3,"
       "iLBC-15k2"},
      // Explicit disables; the order keeps what it names even when the mask names it too.
      {"G.711*", "PCM*|Linear*|G.726*|iLBC*|G.711-uLaw-64k",
       "G.711-uLaw-64k,G.711-ALaw-64k,G.723.1,G.729,GSM-06.10"},
      // "*" in the middle, patterns in another case, empty entries.
      {"g.7*k||ilbc*", "*|",
       "G.711-uLaw-64k,G.711-ALaw-64k,G.726-40k,G.726-32k,G.726-24k,"
       "G.726-16k,iLBC-13k3,iLBC-15k2"},
      // An entry that selects nothing changes nothing; nothing ordered and everything masked
      // leaves nothing.
      {"G.728*|GSM*", "*", "GSM-06.10"},
      {"", "*", ""},
  };
  for (const auto& r : rows)
    EXPECT_EQ(Adjusted(r.order, r.mask), r.expected) << "order " << r.order << " mask " << r.mask;
}

// The call engine sets the lists from the window's thread while calls adjust formats on
// theirs.
TEST_F(MaskAndOrder, SettingsChangeWhileCallsAdjust) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // Order and mask are set by two separate calls, so an adjustment on the other thread can
      // fall between them.
      manager.SetMediaFormatOrder(PString(i % 2 ? "G.729*|G.711*" : "G.711*|G.729*").Tokenise("|"));
      manager.SetMediaFormatMask(PString("*").Tokenise("|"));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    OpalMediaFormatList list = AllFormats();
    manager.AdjustMediaFormats(*connection, list);
    const std::string names = Names(list);
    // The two exact strings are the finished results of the alternating orders. PCM-16 is present
    // while the mask is not yet set, and an empty result fits an order read before the first
    // change with a mask read after it. A partly replaced order, giving for example G.729 alone,
    // would fail.
    ASSERT_TRUE(names.empty() || names == "G.729,G.711-uLaw-64k,G.711-ALaw-64k" ||
                names == "G.711-uLaw-64k,G.711-ALaw-64k,G.729" ||
                names.find("PCM-16") != std::string::npos)
        << names;
  }
  stop = true;
  writer.join();
}

TEST(MediaFormatList, FindAndRemove) {
  OpalMediaFormatList list = AllFormats();
  EXPECT_EQ(list.FindFormat("G.729"), 6);
  // G.723.1 at 5 and G.729 at 6 both match, and the lower index is returned.
  EXPECT_EQ(list.FindFormat("g.72*"), 5) << "the first match";
  EXPECT_EQ(list.FindFormat("G.728"), P_MAX_INDEX);
  list -= GetOpalG729();
  EXPECT_FALSE(list.HasFormat("G.729"));
  // "*k" takes both G.711 and all four G.726 formats, and "PCM*" takes PCM-16. The iLBC names stay
  // because they end in 3 and 2, and the Linear ones because they end in z.
  list.Remove(PString("*k|PCM*").Tokenise("|"));
  EXPECT_EQ(Names(list), "Linear-16-Mono-16kHz,Linear-16-Mono-32kHz,G.723.1,GSM-06.10,iLBC-13k3,"
                         "iLBC-15k2");
}

}  // namespace

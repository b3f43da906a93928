#include "sip/sipmime.h"

#include <gtest/gtest.h>

#include <sstream>

#include "sip/sipurl.h"

namespace {

SIPMIMEInfo ParseOk(const char* block) {
  SIPMIMEInfo mime;
  std::string error;
  EXPECT_TRUE(mime.Parse(block, error)) << error;
  return mime;
}

}  // namespace

TEST(SIPMIMEInfo, CompactAndMixedCaseNamesReachTheFullNames) {
  SIPMIMEInfo mime = ParseOk(
      "i: id1\r\nm: <sip:a@h>\r\ne: gzip\r\nl: 0\r\nc: text/plain\r\nf: <sip:f@h>\r\ns: subj\r\n"
      "k: timer\r\nt: <sip:t@h>\r\nv: SIP/2.0/UDP h\r\no: refer\r\nu: presence\r\nr: <sip:r@h>\r\n"
      "b: <sip:b@h>\r\ncSeQ: 1 INVITE\r\n");
  EXPECT_EQ(mime.GetCallID().str(), "id1");
  EXPECT_EQ(mime.GetContact().str(), "<sip:a@h>");
  EXPECT_EQ(mime.Get("Content-Encoding").str(), "gzip");
  EXPECT_EQ(mime.GetContentLength(), 0);
  EXPECT_EQ(mime.GetContentType().str(), "text/plain");
  EXPECT_EQ(mime.GetFrom().str(), "<sip:f@h>");
  EXPECT_EQ(mime.Get("subject").str(), "subj");
  EXPECT_EQ(mime.Get("Supported").str(), "timer");
  EXPECT_EQ(mime.GetTo().str(), "<sip:t@h>");
  EXPECT_EQ(mime.GetVia().str(), "SIP/2.0/UDP h");
  EXPECT_EQ(mime.GetEvent().str(), "refer");
  EXPECT_EQ(mime.Get("Allow-Events").str(), "presence");
  EXPECT_EQ(mime.GetReferTo().str(), "<sip:r@h>");
  EXPECT_EQ(mime.GetReferredBy().str(), "<sip:b@h>");
  EXPECT_EQ(mime.GetCSeq().str(), "1 INVITE");
  EXPECT_EQ(mime.GetNameAt(0).str(), "Call-ID");
  EXPECT_EQ(mime.Get("I").str(), "id1");  // a compact name also works for looking up
}

TEST(SIPMIMEInfo, GettersGiveEmptyOrDefaultWhenAbsent) {
  SIPMIMEInfo mime = ParseOk("Expires: soon\r\nMin-Expires: 99999999999\r\n");
  EXPECT_EQ(mime.GetCallID().str(), "");
  EXPECT_EQ(mime.GetUserAgent().str(), "");
  EXPECT_EQ(mime.GetExpires(), UINT_MAX);  // not a number
  EXPECT_EQ(mime.GetExpires(3600), 3600u);
  EXPECT_EQ(mime.GetMinExpires(), UINT_MAX);  // clamped
  EXPECT_EQ(mime.GetContentLength(), -1);
  EXPECT_TRUE(mime.GetViaList().IsEmpty());
  EXPECT_EQ(mime.Get("X-None", "dflt").str(), "dflt");
}

TEST(SIPMIMEInfo, FoldedLinesJoinWithOneBlank) {
  SIPMIMEInfo mime = ParseOk("Subject: first\r\n   second\r\n\tthird\nX-Empty:\r\n");
  EXPECT_EQ(mime.Get("Subject").str(), "first second third");
  EXPECT_TRUE(mime.Contains("x-empty"));
  EXPECT_EQ(mime.Get("X-Empty").str(), "");
}

TEST(SIPMIMEInfo, RefusesMalformedBlocks) {
  struct Case {
    std::string block;
    const char* why;
  } cases[] = {
      {" folded: first\r\n", "continuation first"},
      {"NoColon\r\n", "no colon"},
      {"Bad Name: x\r\n", "blank inside the name"},
      {": empty name\r\n", "empty name"},
      {std::string("X-Nul: a\0b\r\n", 12), "NUL byte"},
      {"Call-ID: a\r\ni: b\r\n", "Call-ID twice (compact)"},
      {"CSeq: 1 INVITE\r\nCSeq: 1 INVITE\r\n", "CSeq twice"},
      {"Content-Length: 0\r\nl: 0\r\n", "Content-Length twice"},
      {"To: <sip:a@h>\r\nTo: <sip:a@h>\r\n", "To twice"},
  };
  for (const Case& c : cases) {
    SIPMIMEInfo mime;
    std::string error;
    EXPECT_FALSE(mime.Parse(c.block, error)) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
  }
  std::string many;
  for (size_t i = 0; i <= SIPMIMEInfo::MaxFields; ++i)
    many += "X-H: " + std::to_string(i) + "\r\n";
  SIPMIMEInfo mime;
  std::string error;
  EXPECT_FALSE(mime.Parse(many, error));
}

TEST(SIPMIMEInfo, ListsSpanLinesAndRespectQuotesAndBrackets) {
  SIPMIMEInfo mime = ParseOk("Via: SIP/2.0/UDP a;branch=z9hG4bK1, SIP/2.0/UDP b\r\n"
                             "X-Other: 1\r\n"
                             "Via: SIP/2.0/TCP c\r\n"
                             "Record-Route: <sip:p1;lr>, \"Proxy, Two\" <sip:p2;lr>\r\n"
                             "Route: <sip:x,y@h;lr>\r\n");
  PStringList via = mime.GetViaList();
  ASSERT_EQ(via.GetSize(), 3);
  EXPECT_EQ(via[0].str(), "SIP/2.0/UDP a;branch=z9hG4bK1");
  EXPECT_EQ(via[2].str(), "SIP/2.0/TCP c");
  PStringList rr = mime.GetRecordRoute();
  ASSERT_EQ(rr.GetSize(), 2);
  EXPECT_EQ(rr[1].str(), "\"Proxy, Two\" <sip:p2;lr>");
  EXPECT_EQ(mime.GetRoute().GetSize(), 1);

  // Setting a list puts one field per entry where the first one was.
  mime.SetViaList(PStringList({"SIP/2.0/UDP n1", "SIP/2.0/UDP n2"}));
  EXPECT_EQ(mime.GetNameAt(0).str(), "Via");
  EXPECT_EQ(mime.GetValueAt(1).str(), "SIP/2.0/UDP n2");
  EXPECT_EQ(mime.GetNameAt(2).str(), "X-Other");
}

TEST(SIPMIMEInfo, SetReplacesInPlaceAndKeepsOtherFieldsInOrder) {
  SIPMIMEInfo mime = ParseOk("X-A: 1\r\nSubject: s1\r\nX-B: 2\r\nSubject: s2\r\nX-A: 3\r\n");
  mime.Set("subject", "new");
  mime.Set("User-Agent", "MarbeckSip");
  mime.Add("X-A", "4");
  std::ostringstream printed;
  printed << mime;
  EXPECT_EQ(printed.str(),
            "X-A: 1\r\nSubject: new\r\nX-B: 2\r\nX-A: 3\r\nUser-Agent: MarbeckSip\r\nX-A: 4\r\n");
  EXPECT_EQ(mime.GetAll("X-A").GetSize(), 3);
  EXPECT_TRUE(mime.Remove("X-A"));
  EXPECT_FALSE(mime.Contains("x-a"));
  mime.SetContact(SIPURL("Al <sip:al@h>"));
  EXPECT_EQ(mime.GetContact().str(), "\"Al\" <sip:al@h>");
}

TEST(SIPMIMEInfo, FieldParameters) {
  struct Case {
    const char* value;
    const char* name;
    bool has;
    const char* param;
  } cases[] = {
      {"<sip:a@h;expires=10>;expires=120;q=0.5", "expires", true, "120"},  // not the one inside <>
      {"<sip:a@h;expires=10>", "expires", false, ""},
      {"sip:a@h;tag=77", "tag", true, "77"},
      {"\"x;tag=no\" <sip:a@h>;TAG=yes", "tag", true, "yes"},
      {"active;expires=600;retry-after=20", "EXPIRES", true, "600"},
      {"Digest realm=\"a;b\"", "b", false, ""},
      {"<sip:a@h>;lr", "lr", true, ""},
      {"<sip:a@h>;reason=\"quoted value\"", "reason", true, "quoted value"},
      {"\"unterminated <sip:a@h>;tag=1", "tag", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bool(SIPMIMEInfo::HasFieldParameter(c.name, c.value)), c.has) << c.value;
    EXPECT_EQ(SIPMIMEInfo::GetFieldParameter(c.name, c.value).str(), c.param) << c.value;
  }

  struct SetCase {
    const char* value;
    const char* name;
    const char* newValue;
    const char* result;
  } sets[] = {
      {"<sip:a@h>", "tag", "1", "<sip:a@h>;tag=1"},
      {"<sip:a@h;tag=in>;tag=old;x=y", "tag", "new", "<sip:a@h;tag=in>;tag=new;x=y"},
      {"sip:a@h;tag=old", "tag", "new", "sip:a@h;tag=new"},
      {"<sip:a@h>;lr=1", "lr", "", "<sip:a@h>;lr"},
  };
  for (const SetCase& c : sets) {
    PString value(c.value);
    SIPMIMEInfo::SetFieldParameter(c.name, value, c.newValue);
    EXPECT_EQ(value.str(), c.result) << c.value;
  }
}

TEST(SIPMIMEInfo, AppendWritesTheBodyLength) {
  SIPMIMEInfo mime = ParseOk("Content-Length: 999\r\nX-A: 1\r\n");
  std::string out;
  mime.Append(out, 5);
  EXPECT_EQ(out, "Content-Length: 5\r\nX-A: 1\r\n");
  SIPMIMEInfo none = ParseOk("X-A: 1\r\n");
  out.clear();
  none.Append(out, 0);
  EXPECT_EQ(out, "X-A: 1\r\nContent-Length: 0\r\n");
}

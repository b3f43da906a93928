#include "engine/translator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class TranslatorTest : public ::testing::Test {
protected:
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }
  static Translator& T() { return *Singleton<Translator>::Instance(); }
};

TEST_F(TranslatorTest, LookUps) {
  struct Case {
    const char* section;
    const char* key;
    const char* shown;
  } cases[] = {
      {"Main::Status", "Ready to call", ""},
      {"Main::Status", "Registration {ERROR}", "{ERROR}"},
      {"Main::Status", "Call {ERROR}", "{ERROR}"},
      {"Main::Status", "Call time: {CALL-TIME}", "Call time with {REMOTE-PARTY}:     {CALL-TIME}"},
      {"Main::Status", "Registered", "Registered"},        // not among the entries
      {"main::status", "Ready to call", "Ready to call"},  // sections compare exactly
      {"Main::Status", "ready to call", "ready to call"},  // so do keys
      {"Call::Status", "Call {ERROR}", "Call {ERROR}"},    // another section
      {"SIP::RegistrarState", "", ""},
      {"", "Ready to call", "Ready to call"},
      {"Settings::About", "\xe9\x9b\xbb\xe8\xa9\xb1", "\xe9\x9b\xbb\xe8\xa9\xb1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(T().Translate(c.section, c.key), c.shown) << c.section << " / " << c.key;
}

TEST_F(TranslatorTest, AddingUnderAnExistingKeyReplacesTheText) {
  EXPECT_TRUE(T().AddText("Call::Status", "Ringing", "Es klingelt"));
  EXPECT_TRUE(T().AddText("Call::Status", "Ringing", "Klingelt"));
  EXPECT_EQ(T().Translate("Call::Status", "Ringing"), "Klingelt");
  EXPECT_TRUE(T().AddText("Main::Status", "Ready to call", "Bereit"));
  EXPECT_EQ(T().Translate("Main::Status", "Ready to call"), "Bereit");
}

TEST_F(TranslatorTest, NoLanguagesAndTheLanguageOperationsChangeNothing) {
  EXPECT_EQ(T().GetLanguages().GetSize(), 0);
  EXPECT_TRUE(T().SetLanguage("Deutsch"));
  EXPECT_TRUE(T().RegisterWindow(nullptr, 0));
  EXPECT_EQ(T().Translate("Main::Status", "Call {ERROR}"), "{ERROR}");
  EXPECT_EQ(T().GetLanguageChangedMessage(), WM_USER + 1381);
}

TEST_F(TranslatorTest, SecondInstanceIsRefused) {
  Translator& first = T();
  EXPECT_THROW(Translator(), std::runtime_error);
  EXPECT_EQ(&T(), &first);
}

TEST_F(TranslatorTest, LookUpsFromManyThreadsWhileTextsAreAdded) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        PString key = PString("k") + PString(t) + "-" + PString(i);
        T().AddText("Test", key, key + "!");
        EXPECT_EQ(T().Translate("Test", key), key + "!");
        EXPECT_EQ(T().Translate("Main::Status", "Ready to call"), "");
      }
    });
  for (auto& th : threads)
    th.join();
}

}  // namespace

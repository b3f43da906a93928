#include "codec/speechengines.h"

#include "codec/g711.h"
#include "codec/g726engine.h"
#include "codec/gsmengine.h"
#include "codec/ilbc/ilbcengine.h"
#include "codec/kitengine.h"

namespace {

template <typename Engine, auto... args>
std::unique_ptr<SpeechEngine> Make() {
  return std::make_unique<Engine>(args...);
}

// Every engine once, in the order in which GetSpeechEngineNames lists them.
struct EngineEntry {
  std::string_view name;
  std::unique_ptr<SpeechEngine> (*create)();
};

const EngineEntry kEngines[] = {
    {"G.711-uLaw", Make<G711Engine, G711Engine::ULaw>},
    {"G.711-ALaw", Make<G711Engine, G711Engine::ALaw>},
    {"G.726-16k", Make<G726Engine, 16000u>},
    {"G.726-24k", Make<G726Engine, 24000u>},
    {"G.726-32k", Make<G726Engine, 32000u>},
    {"G.726-40k", Make<G726Engine, 40000u>},
    {"GSM-06.10", Make<Gsm0610Engine>},
    {"G.729A", Make<KitSpeechEngine, KitSpeechEngine::G729A>},
    {"G.723.1", Make<KitSpeechEngine, KitSpeechEngine::G7231>},
    {"iLBC-13k3", Make<ILBCEngine, 30>},
    {"iLBC-15k2", Make<ILBCEngine, 20>},
};

}  // namespace

std::vector<std::string_view> GetSpeechEngineNames() {
  std::vector<std::string_view> names;
  for (const EngineEntry& e : kEngines)
    names.push_back(e.name);
  return names;
}

std::unique_ptr<SpeechEngine> CreateSpeechEngine(std::string_view name) {
  for (const EngineEntry& e : kEngines)
    if (e.name == name)
      return e.create();
  return nullptr;
}

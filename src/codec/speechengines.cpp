#include "codec/speechengines.h"

#include "codec/g711.h"
#include "codec/ilbc/ilbcengine.h"
#include "codec/g726engine.h"
#include "codec/gsmengine.h"
#include "codec/kitengine.h"

std::vector<std::string_view> GetSpeechEngineNames() {
  return {"G.711-uLaw", "G.711-ALaw", "G.726-16k", "G.726-24k", "G.726-32k",
          "G.726-40k",  "GSM-06.10",  "G.729A",    "G.723.1",   "iLBC-13k3", "iLBC-15k2"};
}

std::unique_ptr<SpeechEngine> CreateSpeechEngine(std::string_view name) {
  if (name == "G.711-uLaw")
    return std::make_unique<G711Engine>(G711Engine::ULaw);
  if (name == "G.711-ALaw")
    return std::make_unique<G711Engine>(G711Engine::ALaw);
  if (name == "G.726-16k")
    return std::make_unique<G726Engine>(16000);
  if (name == "G.726-24k")
    return std::make_unique<G726Engine>(24000);
  if (name == "G.726-32k")
    return std::make_unique<G726Engine>(32000);
  if (name == "G.726-40k")
    return std::make_unique<G726Engine>(40000);
  if (name == "GSM-06.10")
    return std::make_unique<Gsm0610Engine>();
  if (name == "G.729A")
    return std::make_unique<KitSpeechEngine>(KitSpeechEngine::G729A);
  if (name == "G.723.1")
    return std::make_unique<KitSpeechEngine>(KitSpeechEngine::G7231);
  if (name == "iLBC-13k3")
    return std::make_unique<ILBCEngine>(30);
  if (name == "iLBC-15k2")
    return std::make_unique<ILBCEngine>(20);
  return nullptr;
}

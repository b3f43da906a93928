// The speech engines by name: "G.711-uLaw", "G.711-ALaw", "G.726-16k", "G.726-24k",
// "G.726-32k", "G.726-40k", "GSM-06.10", "G.729A", "G.723.1", "iLBC-13k3", "iLBC-15k2".
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "codec/speechengine.h"

std::unique_ptr<SpeechEngine> CreateSpeechEngine(std::string_view name);
std::vector<std::string_view> GetSpeechEngineNames();

// Echo-canceller kit: one synchronous call per 10 ms pair of near-end (microphone) and far-end
// (loudspeaker) frames of 16-bit mono PCM at 8000 or 16000 Hz, with a 200 ms echo tail.
// The interface follows the speech-codec kit's: query, ask for memory, initialise, process,
// release; every function returns a status code of codeckit::Status (0 for success).
//
// Engines: "speex" (speexdsp's multi-delay block filter with its residual-echo suppressor) and
// "webrtc" (webrtc-audio-processing 0.3's AEC). "IPP_EC_FP" names the default engine.
#pragma once

namespace echokit {

struct Options {
  int algorithm;      // 0
  int sampleRate;     // 8000 or 16000
  int bitsPerSample;  // 16
  int echoTailMs;     // 1 .. 200
  int modes[6];       // engine-defined switches; the engines here ignore them
  int channels;       // 1
};

struct Info {
  const char* name;
  Options defaults;
};

struct MemBank {
  void* mem;
  int bytes;  // filled by MemAlloc
};

using Handle = void*;

struct EchoFxns {
  // handle nullptr: the engine's name and default options; else also the options in use.
  int (*GetInfo)(Handle handle, Info* info);
  int (*NumAlloc)(const Options* options, int* banks);
  int (*MemAlloc)(const Options* options, MemBank* banks);
  int (*Init)(const Options* options, const MemBank* banks, Handle* handle);
  // One frame (sampleRate / 100 samples) each: near with the echo, far as played, out the
  // near frame with the echo removed. out may equal near.
  int (*CancelEcho)(Handle handle, const short* near, const short* far, short* out);
  int (*Release)(Handle handle);
};

// The table of an engine by name ("speex", "webrtc", "IPP_EC_FP"), or nullptr.
const EchoFxns* GetEchoFxns(const char* name);

// The name of the engine that "IPP_EC_FP" stands for.
const char* DefaultEchoEngine();

}  // namespace echokit

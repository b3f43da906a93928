// Speech-codec kit: a unified interface over the G.729 Annex A and G.723.1 (6.3 kbit/s) coders.
// Each codec is a table of functions: query its information, ask how much memory it needs,
// initialise it in that memory, encode or decode one frame, release it. Every function
// returns a status code, 0 for success.
//
//   "IPP_G729A_FP" : 80 samples (10 ms) <-> 10-byte frames; the decoder also takes the 2-byte
//                    silence description of G.729 Annex B (frame type 1).
//   "IPP_G723.1"   : 240 samples (30 ms) <-> 24-byte frames at 6.3 kbit/s; the decoder takes
//                    24, 20, 4 and 1-byte frames as the first byte's two low bits say.
//
// PCM is 8000 Hz, 16-bit, mono, host byte order.
#pragma once

#include <cstddef>
#include <string>

namespace codeckit {

enum Status {
  NoError = 0,
  StateNotChanged = 1,
  BadDataPointer = -1,
  UnsupportedVADType = -2,
  UnsupportedFrameType = -3,
  UnsupportedBitRate = -4,
  UnsupportedPCMType = -5,
  NoOperation = -6,
  InvalidHandler = -7,
  NotInitialized = -8,
  UnsupportedEchoTail = -9,
};

// "NoError", "BadDataPointer" ... ; "UnknownError" for any other code.
const char* GetStatusName(int status);

enum Direction { Encode = 0, Decode = 1 };

// Frame types carried with each bit-stream frame.
enum FrameType {
  FrameUntransmitted = 0,  // nothing sent (G.729: also used to ask for concealment)
  FrameSID = 1,            // G.729 Annex B silence description, 2 bytes
  FrameSpeech = 3,         // a full G.729 speech frame, 10 bytes
};

struct PCMType {
  int sampleRate;
  int bitsPerSample;
  int channels;
};

struct Options {
  int direction;  // Encode or Decode
  int law;        // 0: linear PCM (the only one)
  int bitRate;    // bit/s, an entry of the rate table
  int vad;        // voice-activity detection: 0 off, 1 on (G.729 only)
};

struct CodecInfo {
  const char* name;
  int maxBitstreamBytes;  // largest encoded frame
  int framePcmBytes;      // PCM bytes of one frame
  const PCMType* pcmTypes;
  int pcmTypeCount;
  const int* rates;
  int rateCount;
  Options defaults;
};

struct MemBank {
  void* mem;
  int bytes;  // filled by MemAlloc
};

struct PCMStream {
  char* buffer;
  int bytes;
  PCMType type;
  int bitRate;
};

struct Bitstream {
  char* buffer;
  int bytes;
  int frameType;
  int bitRate;
};

using Handle = void*;

struct CodecFxns {
  int (*GetInfo)(Handle handle, CodecInfo* info);
  int (*NumAlloc)(const Options* options, int* banks);
  int (*MemAlloc)(const Options* options, MemBank* banks);
  int (*Init)(const Options* options, const MemBank* banks, Handle* handle);
  int (*GetOutStreamSize)(const Options* options, int bitRate, int inBytes, int* outBytes);
  // One frame. On success in.bytes holds the bytes consumed and out.bytes the bytes produced.
  // Encode: in = PCM of at least one frame; out needs room for maxBitstreamBytes.
  int (*Encode)(Handle handle, PCMStream* in, Bitstream* out);
  // Decode: in = one frame of the sizes above (buffer nullptr asks for a concealment frame);
  // out needs room for framePcmBytes.
  int (*Decode)(Handle handle, Bitstream* in, PCMStream* out);
  // Ends the coder that Init set up; its banks may then be freed.
  int (*Release)(Handle handle);
};

// The kit's table for a codec name, or nullptr.
const CodecFxns* GetCodecFxns(const char* name);

// Whether Init of the named codec could succeed, as far as can be told without loading a library
// or making a coder: NoError, the status SetInitFailure set, NotInitialized when G.723.1's
// library is missing; InvalidHandler for a name the kit does not know.
int Probe(const char* name);
// Why Probe's answer for the named codec is not NoError, in words ("libavcodec.so.59 was not
// found"; the status's name where there are no better words); empty when it is NoError.
std::string ProbeReason(const char* name);

// For tests of what callers do when a coder cannot be set up: every later Init of the named
// codec answers `status` without setting anything up; NoError ends that.
void SetInitFailure(const char* name, int status);

// For tests of a machine without libavcodec: the file G.723.1's coders open in its place (a
// name or a path), heeded only before the first G.723.1 coder.
void SetG7231Library(const char* avcodecFile);

}  // namespace codeckit

// Media streams: the ends of a media patch. A connection makes one per session and direction;
// the patch thread reads its source stream and writes its sink streams.
//
//   OpalMediaStream       the base: format, timestamp, marker, its patch; the sound-card write
//                         path's gap fill and timestamp stepping
//   OpalRTPMediaStream    the network end over an RTP_Session, with drift correction
//   OpalRawMediaStream    a byte channel: concealment and the played-audio chain on writes,
//                         the signal level
//   OpalAudioMediaStream  a raw stream over a PSoundChannel (paced by the device)
//   OpalNullMediaStream   reads nothing, drops what is written
//
// Timestamps are clock units of the stream's format. The sound-card path works in 10 ms blocks
// (160 bytes at 8000 Hz). A read or write that does not move the timestamp itself steps it by
// the bytes it carried:
//   M = "Max Frame Size", F = "Frame Time", T = units in 10 ms
//   M = 0: F;   T >= F: F x ceil(n / M);   else B10 = M / (F / T) bytes per 10 ms and
//   T x ceil(n / B10)  (B10 = 0, a format whose frame holds fewer bytes than 10 ms periods:
//   F x ceil(n / M))
// so 160 bytes of PCM-16 step 80 units and 24 bytes of G.723.1 step 240.
//
// Gap fill (sink writes, OpalMediaStream::WritePacket): when a frame's timestamp is ahead of
// where the stream stands by less than 8000 units, and a packet with audio was written before,
// the gap is played as 10 ms silence requests (concealed audio on the sound card at 8000 Hz),
// less one packet span per jitter-buffer overrun of the patch's source not yet discounted (an
// overrun drops a packet that never was a gap). Bigger jumps and timestamps that go backwards
// are written without fill.
//
// Payload types: a sink drops frames of a type other than its format's, nine in a row (each
// traced at level 2); from the tenth on it takes them (a peer that insists), until a matching
// one resets the count. Format payload type 127 (no type) takes everything.
//
// Drift correction (RTP sink, OpalRTPMediaStream::WritePacket): the sound card's clock is not
// the wall clock. From the 51st packet on, the packet's timestamp advance since a reference
// packet (plus the offset so far) is compared with the elapsed process tick, U = units per ms:
//   more than 2000 ms apart either way  -> new reference, offset 0
//   more than 50 ms ahead               -> offset -= 10 ms, the packet is not sent
//   more than 50 ms behind              -> offset += 10 ms
// and every packet goes out with timestamp + offset. Telephone events (payload type 101) are
// never judged, but carry the offset.
//
// Locks: the stream lock guards the patch reference only; the patch is never called while it
// is held (the patch thread holds the patch lock while the gap fill takes the stream lock). A raw
// stream's channel lock is held for a whole channel read or write.
#pragma once

#include <atomic>
#include <vector>

#include "codec/g711plc.h"
#include "opal/mediafmt.h"
#include "opal/transcoders.h"
#include "ptlib/channel.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/ptime.h"
#include "ptlib/safecoll.h"

class OpalMediaPatch;
class PSoundChannel;
class RTP_Session;

class OpalMediaStream : public PSafeObject {
  PCLASSINFO(OpalMediaStream, PSafeObject);

public:
  // Created closed; the data size comes from the format (see DefaultDataSize).
  OpalMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, BOOL isSource);
  ~OpalMediaStream() override;

  // "<class>-Source-<format>" or "<class>-Sink-<format>".
  void PrintOn(std::ostream& strm) const override;

  virtual OpalMediaFormat GetMediaFormat() const;
  // Through the patch (towards the source for a sink, the sinks for a source); FALSE without one.
  virtual BOOL UpdateMediaFormat(const OpalMediaFormat& mediaFormat);
  virtual BOOL ExecuteCommand(const OpalMediaCommand& command);
  virtual void SetCommandNotifier(const PNotifier& notifier);

  virtual BOOL Open();
  // Opens the stream and starts its patch's thread. A stream closed once stays closed: FALSE and
  // nothing started (its connection was released while the call patched it, and nothing would
  // close it again).
  virtual BOOL Start();
  // FALSE when not open. Detaches the stream from its patch: a sink leaves it, a source closes
  // it (and its thread ends).
  virtual BOOL Close();

  virtual BOOL WritePackets(RTP_DataFrameList& packets);
  virtual BOOL ReadPacket(RTP_DataFrame& packet);
  virtual BOOL WritePacket(RTP_DataFrame& packet);
  // Reads at most `size` bytes into `data` (length: how many).
  virtual BOOL ReadData(BYTE* data, PINDEX size, PINDEX& length);
  // Writes `length` bytes; a null `data` asks for 10 ms of silence (written: how much was
  // played for it).
  virtual BOOL WriteData(const BYTE* data, PINDEX length, PINDEX& written);
  // FALSE for a size of 0 or less.
  virtual BOOL SetDataSize(PINDEX dataSize);
  PINDEX GetDataSize() const { return defaultDataSize.load(); }

  // Whether something paces this stream (a device); a patch with a synchronous end waits on it
  // instead of pausing.
  virtual BOOL IsSynchronous() const = 0;
  virtual BOOL RequiresPatchThread() const { return TRUE; }
  virtual void EnableJitterBuffer() const {}
  virtual unsigned GetJitterBufferOverruns() const { return 0; }

  // Called by the patch.
  void SetPatch(OpalMediaPatch* patch);
  PSafePtr<OpalMediaPatch> GetPatch() const;
  // A direct sink's own part of a format update: takes the format when it has this stream's
  // name (a negotiated payload type, changed options). FALSE for another format.
  BOOL TakeMediaFormat(const OpalMediaFormat& mediaFormat);

  BOOL IsSource() const { return isSource; }
  BOOL IsSink() const { return !isSource; }
  BOOL IsOpen() const { return isOpen.load(); }
  BOOL IsStarted() const { return started.load(); }
  unsigned GetSessionID() const { return sessionID; }
  BOOL IsPaused() const { return paused.load(); }
  void SetPaused(BOOL pause) { paused = pause != FALSE; }
  DWORD GetTimestamp() const { return timestamp.load(); }
  void SetTimestamp(DWORD ts) { timestamp = ts; }
  BOOL GetMarker() const { return marker.load(); }
  void SetMarker(BOOL m) { marker = m != FALSE; }

  // Bytes per read or write of the format: the whole frames that cover 50 ms at 8000 Hz, else
  // one frame.
  static PINDEX DefaultDataSize(const OpalMediaFormat& mediaFormat);
  // Units that `bytes` of the format span (see the top of this file).
  static DWORD TimestampStep(const OpalMediaFormat& mediaFormat, PINDEX bytes);

protected:
  DWORD StepFor(PINDEX bytes) const { return TimestampStep(mediaFormat, bytes); }
  // Writes one block of silence (WriteData with no data); step is the timestamp units it
  // stands for.
  BOOL WriteSilence(DWORD& step);
  // The part of WritePacket that plays the gap before a frame.
  BOOL FillGap(DWORD oldTimestamp, DWORD newTimestamp);
  // The payload-type check of WritePacket; FALSE when the frame is to be dropped.
  BOOL AcceptPayloadType(const RTP_DataFrame& packet);

  // Written under formatMutex; read without it on the patch thread only for sinks, whose only
  // writer (the patch, TakeMediaFormat) holds the patch lock that the patch thread holds too.
  OpalMediaFormat mediaFormat;
  mutable PCriticalSection formatMutex;
  const unsigned sessionID;
  const BOOL isSource;
  std::atomic<bool> paused{false};
  std::atomic<bool> isOpen{false};
  std::atomic<bool> closed{false};  // Close has closed it once
  std::atomic<bool> started{false};
  std::atomic<PINDEX> defaultDataSize{0};
  std::atomic<DWORD> timestamp{0};
  std::atomic<bool> marker{true};

  // The sink's write path (patch thread only).
  unsigned mismatchedPayloadTypes = 0;
  G711Concealment concealment;
  unsigned overrunsConsumed = 0;
  int lastPacketSpan = 0;
  bool firstPacketWritten = false;
  RTP_DataFrame readFrame{0};  // ReadData's frame, kept for its buffer

  mutable PCriticalSection streamMutex;  // the patch reference
  PSafePtr<OpalMediaPatch> mediaPatch;
  PNotifier commandNotifier;
};

class OpalRTPMediaStream : public OpalMediaStream {
  PCLASSINFO(OpalRTPMediaStream, OpalMediaStream);

public:
  // Jitter delays in milliseconds (the manager's GetMin/MaxAudioJitterDelay).
  OpalRTPMediaStream(const OpalMediaFormat& mediaFormat, BOOL isSource, RTP_Session& rtpSession,
                     unsigned minAudioJitterDelay, unsigned maxAudioJitterDelay);

  BOOL Open() override;
  BOOL Close() override;
  BOOL ReadPacket(RTP_DataFrame& packet) override;
  BOOL WritePacket(RTP_DataFrame& packet) override;
  // A source always reads up to 1444 bytes; a sink takes the size asked for, at most 1444.
  BOOL SetDataSize(PINDEX dataSize) override;
  BOOL IsSynchronous() const override { return FALSE; }
  void EnableJitterBuffer() const override;
  unsigned GetJitterBufferOverruns() const override;
  virtual PSafePtr<RTP_Session> GetRtpSession() const { return rtpSession; }

  enum { MaxRTPDataSize = 1444 };

protected:
  // FALSE when the packet is to be dropped (the sound card ran ahead).
  BOOL CorrectDrift(RTP_DataFrame& packet);

  const PSafePtr<RTP_Session> rtpSession;
  const unsigned minAudioJitterDelay;
  const unsigned maxAudioJitterDelay;

  // Drift correction (the writing thread only).
  unsigned packetsWritten = 0;
  PInt64 referenceTick = 0;
  DWORD referenceTimestamp = 0;
  int32_t timestampOffset = 0;
};

class OpalRawMediaStream : public OpalMediaStream {
  PCLASSINFO(OpalRawMediaStream, OpalMediaStream);

public:
  // Holds the channel by a safe reference; with autoDelete the channel deletes itself once no
  // safe reference holds it any more.
  OpalRawMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, BOOL isSource,
                     PChannel* channel, BOOL autoDelete = TRUE);
  ~OpalRawMediaStream() override;

  BOOL Close() override;
  BOOL ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  BOOL WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;

  // Fills the whole buffer from the channel (a read of 0 bytes is a failure).
  virtual BOOL ReadChannelData(PChannel* channel, BYTE* data, PINDEX size, PINDEX& length);
  // Writes the bytes, or 10 ms of silence for null data: at 8000 Hz through the concealment, and
  // every block written through the patch's played-audio chain.
  virtual BOOL WriteChannelData(PChannel* channel, const BYTE* data, PINDEX length,
                                PINDEX& written);
  // The mean absolute sample value since the last call (which counts as one sample of the
  // next); 0xffffffff when nothing was measured.
  virtual unsigned GetAverageSignalLevel();

  PSafePtr<PChannel> GetChannel() const;

protected:
  void AddLevel(const BYTE* data, PINDEX bytes);

  mutable PCriticalSection channelMutex;  // the channel, its operations and the level sums
  PSafePtr<PChannel> channel;
  PUInt64 levelSum = 0;
  int levelSamples = 0;
  std::vector<BYTE> workBuffer;  // the block being written (write path only)
  RTP_DataFrame playedFrame{0};  // what the played-audio chain sees
};

class OpalAudioMediaStream : public OpalRawMediaStream {
  PCLASSINFO(OpalAudioMediaStream, OpalRawMediaStream);

public:
  // `buffers`: how many device buffers of the data size the channel keeps.
  OpalAudioMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, BOOL isSource,
                       PINDEX buffers, PSoundChannel* channel, BOOL autoDelete = TRUE);

  // Sizes the device's buffers to the data size first.
  BOOL SetDataSize(PINDEX dataSize) override;
  BOOL IsSynchronous() const override { return TRUE; }

protected:
  PINDEX soundChannelBuffers;
};

class OpalNullMediaStream : public OpalMediaStream {
  PCLASSINFO(OpalNullMediaStream, OpalMediaStream);

public:
  OpalNullMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID, BOOL isSource);

  BOOL ReadData(BYTE* data, PINDEX size, PINDEX& length) override;
  BOOL WriteData(const BYTE* data, PINDEX length, PINDEX& written) override;
  BOOL IsSynchronous() const override { return FALSE; }
  BOOL RequiresPatchThread() const override { return FALSE; }
};

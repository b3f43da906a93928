// A connection's media streams, and the call's patching of them.
#include <climits>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/manager.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/transcoders.h"
#include "ptlib/ptrace.h"

namespace {

// Whether frames of `from` can become frames of `to`: the same format, one transcoder, or two
// through an intermediate format.
bool Reaches(const OpalMediaFormat& from, const OpalMediaFormat& to) {
  if (from == to)
    return true;
  if (OpalTranscoderFactory::IsRegistered(OpalMediaFormatPair(from, to)) &&
      OpalTranscoder::IsAvailable(from) && OpalTranscoder::IsAvailable(to))
    return true;
  OpalMediaFormat intermediate;
  return OpalTranscoder::FindIntermediateFormat(from, to, intermediate);
}

}  // namespace

OpalMediaFormatList OpalConnection::GetMediaFormats() const {
  return OpalMediaFormatList();
}

void OpalConnection::AdjustMediaFormats(OpalMediaFormatList& mediaFormats) const {
  endpoint.GetManager().AdjustMediaFormats(*this, mediaFormats);
}

OpalMediaStream* OpalConnection::CreateMediaStream(const OpalMediaFormat&, unsigned, BOOL) {
  return nullptr;
}

OpalRTPPayloadMap OpalConnection::GetRTPPayloadMap() const {
  return OpalRTPPayloadMap();
}

void OpalConnection::OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) {
  PTRACE(3, "OpalCon\tNew patch created " << (isSource ? "source " : "sink ") << patch);
}

void OpalConnection::AttachRFC2833HandlerToPatch(BOOL isSource, OpalMediaPatch& patch) {
  if (isSource) {
    PSafePtr<OpalMediaStream> source = patch.GetSource();
    if (source.IsNULL()) {
      PTRACE(3, "OpalCon\tFail to add RFC2833 receive handler: Source MediaStream is NULL.");
      return;
    }
    PTRACE(3, "OpalCon\tAdding RFC2833 receive handler");
    AddPatchFilter(patch, rfc2833Handler->GetReceiveHandler(), source->GetMediaFormat());
  } else {
    PTRACE(3, "OpalCOn\tAdding RFC2833 transmit handler");
    AddPatchFilter(patch, rfc2833Handler->GetTransmitHandler(), patch.GetSinkFormat());
  }
}

void OpalConnection::AddPatchFilter(OpalMediaPatch& patch, const PNotifier& filter,
                                    const OpalMediaFormat& stage, bool played) {
  // Under the list's lock, so that a release taking the filters off meanwhile either finds this
  // one or keeps it from being added.
  PWaitAndSignal lock(patchFiltersMutex);
  if (patchFiltersRemoved) {
    PTRACE(3, "OpalCon\tNo filter added to " << patch << ": " << *this << " is released");
    return;
  }
  // A patch with no sink left has ended: its entries go, so a long call's media remakes do not
  // pile up. Without waiting on those patches: this runs while a call patches its streams, and
  // another patch's thread may hold its patch in a read that waits for this one to run (a
  // deadlock seen with two sound channels sharing one clock). One still held is tried again at
  // the next filter, or taken off at the release.
  std::erase_if(patchFilters, [&](const PatchFilter& f) {
    return f.patch != &patch && f.patch->RemoveFilterIfEnded(f.filter);
  });
  if (played)
    patch.AddPlayedFilter(filter, stage);
  else
    patch.AddFilter(filter, stage);
  patchFilters.push_back({PSafePtr<OpalMediaPatch>(&patch), filter});
}

void OpalConnection::RemovePatchFilters() {
  std::vector<PatchFilter> added;
  {
    PWaitAndSignal lock(patchFiltersMutex);
    patchFiltersRemoved = true;
    added.swap(patchFilters);
  }
  for (PatchFilter& f : added)
    f.patch->RemoveFilter(f.filter);
}

BOOL OpalConnection::SetAudioVolume(BOOL, unsigned) {
  return FALSE;
}

unsigned OpalConnection::GetAudioSignalLevel(BOOL) {
  return UINT_MAX;
}

PSafePtr<OpalMediaStream> OpalConnection::GetMediaStream(unsigned sessionID, BOOL source) const {
  for (auto it = mediaStreams.begin(); it != mediaStreams.end(); ++it) {
    PSafePtr<OpalMediaStream> stream = *it;
    if (stream->GetSessionID() == sessionID && stream->IsSource() == source)
      return stream;
  }
  return PSafePtr<OpalMediaStream>();
}

BOOL OpalConnection::OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats,
                                           unsigned sessionID) {
  const OpalMediaFormatList own = GetMediaFormats();
  OpalMediaFormat sourceFormat;
  for (const OpalMediaFormat& wanted : mediaFormats) {
    for (const OpalMediaFormat& candidate : own) {
      if (Reaches(candidate, wanted)) {
        sourceFormat = candidate;
        break;
      }
    }
    if (!sourceFormat.IsEmpty())
      break;
  }
  if (sourceFormat.IsEmpty()) {
    PTRACE(2, "OpalCon\tNo format of " << *this << " reaches " << mediaFormats << " for session "
                                       << sessionID);
    return FALSE;
  }

  OpalMediaStream* created = CreateMediaStream(sourceFormat, sessionID, TRUE);
  if (created == nullptr) {
    PTRACE(2, "OpalCon\tNo " << sourceFormat << " source stream on " << *this);
    return FALSE;
  }
  PSafePtr<OpalMediaStream> stream(created);
  if (!created->Open() || mediaStreams.Append(created) == P_MAX_INDEX) {
    PTRACE(2, "OpalCon\tSource stream " << *created << " did not open on " << *this);
    created->safeAutoDelete = TRUE;
    return FALSE;
  }
  if (!ownerCall.PatchMediaStreams(*this, *stream)) {
    PTRACE(2, "OpalCon\tNo sink for source stream " << *stream << " of " << *this);
    RemoveMediaStream(*stream);
    return FALSE;
  }
  return TRUE;
}

PSafePtr<OpalMediaStream> OpalConnection::OpenSinkMediaStream(OpalMediaStream& source) {
  const OpalMediaFormatList own = GetMediaFormats();
  const OpalMediaFormat sourceFormat = source.GetMediaFormat();
  OpalMediaFormat sinkFormat;
  PINDEX same = own.FindFormat(sourceFormat.GetName());
  if (same != P_MAX_INDEX && own[same] == sourceFormat) {
    sinkFormat = own[same];
  } else {
    for (const OpalMediaFormat& candidate : own) {
      if (Reaches(sourceFormat, candidate)) {
        sinkFormat = candidate;
        break;
      }
    }
  }
  if (sinkFormat.IsEmpty()) {
    PTRACE(2, "OpalCon\tNo format of " << *this << " is reached from " << sourceFormat);
    return PSafePtr<OpalMediaStream>();
  }

  OpalMediaStream* created = CreateMediaStream(sinkFormat, source.GetSessionID(), FALSE);
  if (created == nullptr) {
    PTRACE(2, "OpalCon\tNo " << sinkFormat << " sink stream on " << *this);
    return PSafePtr<OpalMediaStream>();
  }
  PSafePtr<OpalMediaStream> stream(created);
  if (!created->Open() || mediaStreams.Append(created) == P_MAX_INDEX) {
    PTRACE(2, "OpalCon\tSink stream " << *created << " did not open on " << *this);
    created->safeAutoDelete = TRUE;
    return PSafePtr<OpalMediaStream>();
  }
  return stream;
}

void OpalConnection::StartMediaStreams() {
  for (auto it = mediaStreams.begin(); it != mediaStreams.end(); ++it) {
    PSafePtr<OpalMediaStream> stream = *it;
    if (!stream->IsStarted())
      stream->Start();
  }
}

// Streams are closed outside the list's lock: a source's Close waits for its patch thread.
static std::vector<PSafePtr<OpalMediaStream>> ListedStreams(const PSafeList<OpalMediaStream>& l) {
  std::vector<PSafePtr<OpalMediaStream>> streams;
  for (auto it = l.begin(); it != l.end(); ++it)
    streams.push_back(*it);
  return streams;
}

void OpalConnection::CloseMediaStreams() {
  for (auto& stream : ListedStreams(mediaStreams))
    stream->Close();
}

BOOL OpalConnection::RemoveMediaStream(OpalMediaStream& stream) {
  PSafePtr<OpalMediaStream> hold(&stream);
  // The streams of a released connection were closed at its release already.
  if (stream.IsOpen())
    stream.Close();
  return mediaStreams.Remove(&stream);
}

void OpalConnection::RemoveMediaStreams() {
  for (auto& stream : ListedStreams(mediaStreams))
    RemoveMediaStream(*stream);
}

void OpalConnection::PauseMediaStreams(BOOL paused) {
  for (auto it = mediaStreams.begin(); it != mediaStreams.end(); ++it)
    (*it)->SetPaused(paused);
}

// ---------------------------------------------------------------------------------------------

BOOL OpalCall::OpenSourceMediaStreams(const OpalConnection& connection,
                                      const OpalMediaFormatList& mediaFormats, unsigned sessionID) {
  BOOL opened = FALSE;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> other = GetConnection(i, PSafeReference);
    if (other.IsNULL())
      break;
    if (other != &connection && other->OpenSourceMediaStream(mediaFormats, sessionID))
      opened = TRUE;
  }
  return opened;
}

BOOL OpalCall::PatchMediaStreams(const OpalConnection& sourceConnection, OpalMediaStream& source) {
  OpalMediaPatch* created = manager.CreateMediaPatch(source);
  if (created == nullptr)
    return FALSE;
  created->safeAutoDelete = TRUE;  // the streams' references hold it from here
  PSafePtr<OpalMediaPatch> patch(created);

  std::vector<PSafePtr<OpalConnection>> connections;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> c = GetConnection(i, PSafeReference);
    if (c.IsNULL())
      break;
    connections.push_back(c);
  }

  struct Sink {
    PSafePtr<OpalConnection> owner;
    PSafePtr<OpalMediaStream> stream;
  };
  std::vector<Sink> sinks;
  for (auto& other : connections) {
    if (other == &sourceConnection)
      continue;
    PSafePtr<OpalMediaStream> sink = other->OpenSinkMediaStream(source);
    if (sink.IsNULL())
      continue;
    if (patch->AddSink(sink, other->GetRTPPayloadMap()))
      sinks.push_back({other, sink});
    else
      other->RemoveMediaStream(*sink);
  }
  if (sinks.empty()) {
    PTRACE(2, "Call\tNo sink for " << source << " on " << *this);
    source.Close();
    return FALSE;
  }

  for (auto& c : connections)
    c->OnPatchMediaStream(c == &sourceConnection, *patch);

  // A release that closed a stream before the patch held it found no patch to close or leave:
  // such a stream is not started, and the patch lets go of it here, or its thread would run on
  // with nobody to stop it.
  if (!source.Start()) {
    PTRACE(2, "Call\tSource " << source << " closed while it was patched on " << *this);
    patch->Close();
    for (auto& sink : sinks)
      sink.owner->RemoveMediaStream(*sink.stream);
    return FALSE;
  }
  for (auto& sink : sinks) {
    if (!sink.stream->Start()) {
      patch->RemoveSink(sink.stream);
      sink.owner->RemoveMediaStream(*sink.stream);
    }
  }
  return TRUE;
}

void OpalCall::RemoveMediaStreams() {
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> c = GetConnection(i, PSafeReference);
    if (c.IsNULL())
      break;
    c->RemoveMediaStreams();
  }
}

OpalMediaFormatList OpalCall::GetMediaFormats(const OpalConnection& connection,
                                              BOOL includeSpecifiedConnection) const {
  OpalMediaFormatList formats;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> c = GetConnection(i, PSafeReference);
    if (c.IsNULL())
      break;
    if (c != &connection || includeSpecifiedConnection)
      formats += c->GetMediaFormats();
  }
  return formats;
}

BOOL OpalCall::IsMediaBypassPossible(unsigned) const {
  return FALSE;
}

OpalMediaPatch* OpalManager::CreateMediaPatch(OpalMediaStream& source) {
  return new OpalMediaPatch(source);
}

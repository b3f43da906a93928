// The figures of the whole program beside baresip 1.0.0: the talvox of this build (offscreen, on
// the fake WAV devices, settings at their defaults but for the account and the devices) and
// baresip (aufile source, sndfile recorder), both registered with kamailio.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Figures of one kind, one value a run for each program; empty with `error` set when a program
// or a peer could not be started or a run did not complete.
struct PairFigures {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::string error;
};

// Mouth to ear, in ms: two instances of each program registered with kamailio, the caller
// dialling the callee, which answers by itself. The caller's microphone file holds five clicks a
// second apart. A click leaves when the caller's source has played its file up to it: the
// moment the caller opened the file (seen through inotify) plus the click's place in the file.
// It arrives when it is written into the callee's speaker file (ours: the fake speaker's file;
// baresip: sndfile's recording of what it decodes), seen through inotify as the file grows. One
// figure a run: the median of its clicks.
//
// What the figures hold (a packet capture on loopback splits ours at the wire), in the run of
// the README's Benchmarks table:
// - ours, about 86 ms: 23 ms to the wire (the 20 ms units the channel takes from the microphone
//   ring once the device has moved past them, the fake device's 10 ms steps, the codec); 35 ms
//   from the wire until the speaker ring plays the click, less the ring's lead (the jitter
//   buffer's floor of one packet, 20 ms, on loopback, the speaker patch's wait for its turn, the
//   codec; the share that moves most between runs: 35 ms in all three this time, 34 to 55 ms
//   in an earlier one); the speaker ring's lead, 19 ms
//   (the writer keeps at most two 20 ms units ahead of the play cursor until the device starves:
//   ptlib/dsound.h); and 9 ms in the fake speaker, which writes each 10 ms step once played.
// - baresip, about 104 ms: aufile reads its whole file at once and sends each 20 ms frame as
//   the frame begins (a microphone could give it only at its end), so a click is on the wire as
//   its frame begins; the rest is its jitter buffer, as sndfile records what is decoded before it
//   goes into the player's own buffer.
PairFigures MouthToEar(int runs);
// Where our mouth to ear went, over the runs of MouthToEar so far (the medians of each run's
// clicks, median over the runs):
//   m2e_ms_ours mouth_to_wire <ms> jitter <ms> ring_lead <ms> device <ms>
// mouth to wire: from the click's place in the caller's file to its packet on loopback (a
// packet capture; the packet found by its RTP timestamp); jitter: from the wire to the moment
// the speaker ring plays the click, less the ring's lead (the jitter buffer, the reader's wait
// for its turn, the codec); ring lead: how far ahead of the play cursor the callee's speaker
// channel put its units, on average (its trace); device: from the moment the device plays the
// click to its coming out in the file (the fake device writes each 10 ms step once played; the
// sound after the click in the file when it was seen). "" when no run could be split.
std::string OurMouthToEarBreakdown();

// The click run of ours alone, `runs` times: how many runs heard every click (each run's delays
// are printed). With `keep`, each run's traces go to <keep>/run<n>/.
int OurClickRuns(int runs, const std::string& keep);

// Resident memory in KiB of an idle program 5 s after its start, registered (ours: the whole
// program with its window, offscreen).
PairFigures IdleResidentKb(int runs);

// Our half of IdleResidentKb: one run's figure, -1 with `error` set when it failed.
double OurIdleResidentKb(std::string& error);
// VmRSS of a process in KiB, -1 when it cannot be read.
long ResidentKb(int pid);
// Runs both programs turn about, so that both meet the same load of the machine; `reference`
// names the second in an error.
PairFigures TurnAbout(int runs, double (*ours)(std::string&), double (*theirs)(std::string&),
                      const char* reference = "baresip");

}  // namespace bench

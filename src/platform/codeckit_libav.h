// libavcodec and libavutil as the G.723.1 coder of the speech-codec kit uses them, opened with
// dlopen on first use instead of linked. The files are those of the major versions the kit was
// built against ("libavcodec.so.<major>"), so the headers' layouts hold for them.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace codeckit {

struct Libav {
  decltype(&avcodec_find_encoder) findEncoder;
  decltype(&avcodec_find_decoder) findDecoder;
  decltype(&avcodec_alloc_context3) allocContext;
  decltype(&avcodec_free_context) freeContext;
  decltype(&avcodec_open2) open;
  decltype(&avcodec_send_frame) sendFrame;
  decltype(&avcodec_receive_packet) receivePacket;
  decltype(&avcodec_send_packet) sendPacket;
  decltype(&avcodec_receive_frame) receiveFrame;
  decltype(&av_packet_alloc) packetAlloc;
  decltype(&av_packet_free) packetFree;
  decltype(&av_packet_unref) packetUnref;
  decltype(&av_frame_alloc) frameAlloc;
  decltype(&av_frame_free) frameFree;
  decltype(&av_frame_get_buffer) frameGetBuffer;
  decltype(&av_frame_make_writable) frameMakeWritable;
  decltype(&av_frame_unref) frameUnref;
  decltype(&av_channel_layout_copy) channelLayoutCopy;
};

// Opens both libraries once per process and quiets libav's own log; nullptr, every time, when
// either cannot be opened or lacks a function.
const Libav* LoadLibav();

// Whether the libraries are open or their files lie where the dynamic linker looks (the
// folders of LD_LIBRARY_PATH, the one the kit was built against, the system's), without loading
// them.
bool LibavFound();

// Why the libraries cannot be used, in words: the files that were not found ("libavcodec.so.59
// was not found"), or once an opening failed, the dynamic linker's reason; empty when LibavFound.
std::string LibavProblem();

}  // namespace codeckit

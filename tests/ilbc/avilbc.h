// libavcodec's native iLBC decoder, driven through its public API, as an independent
// reference decoder for our bitstreams.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace ilbctest {

class AvIlbcDecoder {
public:
  explicit AvIlbcDecoder(int bytesPerFrame) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
    if (!codec)
      return;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = 8000;
    ctx_->block_align = bytesPerFrame;
#if LIBAVCODEC_VERSION_MAJOR >= 60
    av_channel_layout_default(&ctx_->ch_layout, 1);
#else
    ctx_->ch_layout.order = AV_CHANNEL_ORDER_NATIVE;
    ctx_->ch_layout.nb_channels = 1;
    ctx_->ch_layout.u.mask = AV_CH_LAYOUT_MONO;
#endif
    if (avcodec_open2(ctx_, codec, nullptr) < 0)
      avcodec_free_context(&ctx_);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvIlbcDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  AvIlbcDecoder(const AvIlbcDecoder&) = delete;
  AvIlbcDecoder& operator=(const AvIlbcDecoder&) = delete;

  bool Ok() const {
    return ctx_ != nullptr;
  }

  // Appends the decoded samples of one frame to out; false on a decoder error.
  bool Decode(const uint8_t* data, int size, std::vector<int16_t>& out) {
    if (!ctx_ || av_new_packet(packet_, size) < 0)
      return false;
    std::memcpy(packet_->data, data, size);
    int r = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    if (r < 0)
      return false;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (frame_->format != AV_SAMPLE_FMT_S16)
        return false;
      const int16_t* s = reinterpret_cast<const int16_t*>(frame_->data[0]);
      out.insert(out.end(), s, s + frame_->nb_samples);
    }
    return true;
  }

private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace ilbctest
